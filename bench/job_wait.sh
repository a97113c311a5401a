#!/bin/sh
# CPU time of `job wait` on a job that never finishes: a 10-second wait at a
# 100 ms interval (about 100 status requests) should cost almost nothing
# between polls.
set -eu
cd "$(dirname "$0")/.."
. bench/lib/standin.sh
bench_start_standin job_wait --job-seconds 0
curl -fsS -X POST "$base/__control/jobs" -H 'Content-Type: application/json' \
  -d '{"id":"bench-wait","status":"running"}' >/dev/null

status=0
/usr/bin/time -f "%e %U %S" -o "$work/time" "$BIN" job wait bench-wait --poll-interval 100ms --timeout 10s \
  >/dev/null 2>&1 || status=$?
[ "$status" = 5 ] || { echo "expected exit status 5 (timeout), got $status" >&2; exit 1; }
requests=$(curl -fsS "$base/__control/requests?path=/workspaces/ws-demo/multimedia/generations/bench-wait" |
  grep -o '"seq"' | wc -l)
read -r wall user sys <<EOT
$(tail -n 1 "$work/time")
EOT
printf 'job wait, 10s at 100ms: wall %ss, user %ss, sys %ss, user+sys %.2fs, %d status requests\n' \
  "$wall" "$user" "$sys" "$(awk "BEGIN { print $user + $sys }")" "$requests"
