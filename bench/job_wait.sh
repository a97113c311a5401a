#!/bin/sh
# CPU time of `job wait` on a job that never finishes: a 10-second wait at a
# 100 ms interval (about 100 status requests) should cost almost nothing
# between polls.
set -eu
cd "$(dirname "$0")/.."
BIN=${QV_BINARY:-build/quorvel}
STANDIN=${QV_STANDIN:-build/quorvel-standin}

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-wait-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$STANDIN" --port 0 --job-seconds 0 >"$work/standin.out" 2>/dev/null &
pid=$!
for _ in $(seq 100); do [ -s "$work/standin.out" ] && break; sleep 0.05; done
base=$(head -n1 "$work/standin.out")
[ -n "$base" ] || { echo "stand-in did not start" >&2; exit 1; }
curl -fsS -X POST "$base/__control/jobs" -H 'Content-Type: application/json' \
  -d '{"id":"bench-wait","status":"running"}' >/dev/null

export QUORVEL_API_URL="$base" QUORVEL_TOKEN=qv-demo-token QUORVEL_WORKSPACE=ws-demo HOME="$work/home"
mkdir -p "$HOME"
status=0
/usr/bin/time -f "%e %U %S" -o "$work/time" "$BIN" job wait bench-wait --poll-interval 100ms --timeout 10s \
  >/dev/null 2>&1 || status=$?
[ "$status" = 5 ] || { echo "expected exit status 5 (timeout), got $status" >&2; exit 1; }
requests=$(curl -fsS "$base/__control/requests?path=/workspaces/ws-demo/multimedia/generations/bench-wait" |
  grep -o '"seq"' | wc -l)
read -r wall user sys <"$work/time"
printf 'job wait, 10s at 100ms: wall %ss, user %ss, sys %ss, user+sys %.2fs, %d status requests\n' \
  "$wall" "$user" "$sys" "$(awk "BEGIN { print $user + $sys }")" "$requests"
