# Sourced by benchmarks that need the local stand-in service.
#
#   bench_start_standin NAME [stand-in arguments...]
#
# makes a scratch directory ($work, with a private $HOME), starts the stand-in
# on a free port, sets $base to its address and points the client at it
# (QUORVEL_API_URL, QUORVEL_TOKEN, QUORVEL_WORKSPACE). Both are cleaned up
# when the script exits.
BIN=${QV_BINARY:-build/quorvel}
STANDIN=${QV_STANDIN:-build/quorvel-standin}
work=""
standin_pid=""
bench_cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  [ -n "$work" ] && rm -rf "$work"
}
bench_start_standin() {
  name=$1
  shift
  work=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-$name-XXXXXX")
  trap bench_cleanup EXIT INT TERM
  "$STANDIN" --port 0 "$@" >"$work/standin.out" 2>/dev/null &
  standin_pid=$!
  for _ in $(seq 100); do [ -s "$work/standin.out" ] && break; sleep 0.05; done
  base=$(head -n1 "$work/standin.out")
  [ -n "$base" ] || { echo "bench/$name: the stand-in did not start" >&2; exit 1; }
  mkdir -p "$work/home"
  export HOME="$work/home" QUORVEL_API_URL="$base" QUORVEL_TOKEN=qv-demo-token QUORVEL_WORKSPACE=ws-demo
}
