#!/bin/sh
# Videos that take minutes, run as tasks (2025-11-25) through `quorvel mcp` by
# the official MCP SDK client at its default options, which cut a request off
# after 60 s whatever progress arrives: bench/mcp_tasks.mjs runs one video to
# its file as one task (client.experimental.tasks polls it), cancels a second
# one's task, and leaves a third one's server mid-job, then asks a new server
# process for that task by its ID until it ends with the file. Goal: every
# request answered at once (none near 60 s), the first and third files whole,
# no file of the cancelled one.
#
# Environment: BUILD (default build), JOB_SECONDS (how long the stand-in's
# jobs take, default 180).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds="${JOB_SECONDS:-180}"
command -v node >/dev/null 2>&1 || { echo "mcp_tasks: node is missing (scripts/setup.sh)" >&2; exit 1; }
[ -f tests/mcp/node_modules/@modelcontextprotocol/sdk/package.json ] ||
  { echo "mcp_tasks: tests/mcp/node_modules is missing (scripts/setup.sh)" >&2; exit 1; }
[ -x "$build/quorvel" ] || { echo "mcp_tasks: $build/quorvel not found; run 'make build' first" >&2; exit 1; }
unset QUORVEL_ENV QUORVEL_API_BASE_URL QUORVEL_LOG_REQUESTS QUORVEL_CLI_TOKEN QUORVEL_USER_ID 2>/dev/null || true
export QV_BINARY="$build/quorvel" QV_STANDIN="$build/quorvel-standin"
. "$root/bench/lib/standin.sh"
bench_start_standin mcp_tasks --job-seconds "$seconds"
echo "mcp_tasks: $seconds s video jobs as tasks through quorvel mcp, SDK client at its defaults"
node "$root/bench/mcp_tasks.mjs" "$build/quorvel" "$work"
