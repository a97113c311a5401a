#!/bin/sh
# A video that takes minutes, waited out through `quorvel mcp` by the official
# MCP SDK client at its default options, which cut a call off after 60 s
# whatever progress arrives: the agent loop of bench/mcp_long.mjs starts the
# video, makes the call each result names (job_wait with download, answered
# within the server's 45 s bound with done: false while the job runs) and ends
# with the file saved. Goal: no call cut off, every answer under 60 s, one
# file of the whole asset.
#
# Environment: BUILD (default build), JOB_SECONDS (how long the stand-in's
# jobs take, default 180).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds="${JOB_SECONDS:-180}"
command -v node >/dev/null 2>&1 || { echo "mcp_long: node is missing (scripts/setup.sh)" >&2; exit 1; }
[ -f tests/mcp/node_modules/@modelcontextprotocol/sdk/package.json ] ||
  { echo "mcp_long: tests/mcp/node_modules is missing (scripts/setup.sh)" >&2; exit 1; }
[ -x "$build/quorvel" ] || { echo "mcp_long: $build/quorvel not found; run 'make build' first" >&2; exit 1; }
unset QUORVEL_ENV QUORVEL_API_BASE_URL QUORVEL_LOG_REQUESTS QUORVEL_CLI_TOKEN QUORVEL_USER_ID 2>/dev/null || true
export QV_BINARY="$build/quorvel" QV_STANDIN="$build/quorvel-standin"
. "$root/bench/lib/standin.sh"
bench_start_standin mcp_long --job-seconds "$seconds"
echo "mcp_long: a $seconds s video job through quorvel mcp, SDK client at its defaults"
node "$root/bench/mcp_long.mjs" "$build/quorvel" "$work"
