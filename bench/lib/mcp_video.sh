# Sourced by the benchmarks that wait out videos of minutes through
# `quorvel mcp` with the official SDK client (bench/mcp_long.sh,
# bench/mcp_tasks.sh): checks what they need, starts the stand-in with jobs of
# JOB_SECONDS (default 180) and runs the scenario's Node script.
#
# bench_mcp_video NAME SCRIPT.mjs WHAT: WHAT is printed, its %s replaced by the job length.
# Environment: BUILD (default build), JOB_SECONDS.
bench_mcp_video() {
  name=$1 script=$2 what=$3
  root="$(cd "$(dirname "$0")/.." && pwd)"
  cd "$root"
  build="${BUILD:-build}"
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  seconds="${JOB_SECONDS:-180}"
  command -v node >/dev/null 2>&1 || { echo "$name: node is missing (scripts/setup.sh)" >&2; exit 1; }
  [ -f tests/mcp/node_modules/@modelcontextprotocol/sdk/package.json ] ||
    { echo "$name: tests/mcp/node_modules is missing (scripts/setup.sh)" >&2; exit 1; }
  [ -x "$build/quorvel" ] || { echo "$name: $build/quorvel not found; run 'make build' first" >&2; exit 1; }
  unset QUORVEL_ENV QUORVEL_API_BASE_URL QUORVEL_LOG_REQUESTS QUORVEL_CLI_TOKEN QUORVEL_USER_ID 2>/dev/null || true
  export QV_BINARY="$build/quorvel" QV_STANDIN="$build/quorvel-standin"
  . "$root/bench/lib/standin.sh"
  bench_start_standin "$name" --job-seconds "$seconds"
  # shellcheck disable=SC2059 # the format is the caller's own text
  printf "$name: $what through quorvel mcp, SDK client at its defaults\n" "$seconds"
  node "$root/bench/$script" "$build/quorvel" "$work"
}
