#!/bin/sh
# A network that blinks. A 256 MiB `job download` whose body is cut three
# times (each repetition asks for the rest with Range) against the same
# download uncut, in the same run (goal: at most 1.3 times the uncut time),
# with the body bytes the stand-in sent; and a `job wait` on a job that takes
# 3 s with ten transient faults over its polls (503, 429 with Retry-After: 1,
# connections cut) beside the same wait without faults.
#
#   bench/network_faults.sh [size-in-MiB]     (default 256)
set -eu
cd "$(dirname "$0")/.."
MIB=${1:-256}
RUNS=${QV_BENCH_RUNS:-3}
. bench/lib/standin.sh
bench_start_standin network_faults --job-seconds 0

now() { date +%s.%N; }
calc() { awk "BEGIN { print ($1) }"; }
post() { curl -fsS -X POST "$base$1" -H 'Content-Type: application/json' -d "$2" >/dev/null; }
bytes=$((MIB * 1024 * 1024))
post /__control/jobs "{\"id\":\"bench-dl\",\"asset_bytes\":$bytes}"
cut=$((bytes / 4 + 12345))

best_plain=""
best_cut=""
sent=0
for i in $(seq "$RUNS"); do
  rm -f "$work/plain.bin" "$work/cut.bin"
  t0=$(now)
  "$BIN" job download bench-dl -o "$work/plain.bin" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  p=$(calc "$t1 - $t0")
  post /__control/faults "{\"path\":\"/storage/*\",\"drop_after_bytes\":$cut,\"count\":3}"
  curl -fsS -X DELETE "$base/__control/stats" >/dev/null
  t0=$(now)
  "$BIN" job download bench-dl -o "$work/cut.bin" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  c=$(calc "$t1 - $t0")
  sent=$(curl -fsS "$base/__control/stats" | sed -n 's/.*"file_body_bytes_sent":\([0-9]*\).*/\1/p')
  retries=$(grep -c "; retrying in " "$work/err" || true)
  [ "$retries" = 3 ] || { echo "expected 3 retries, saw $retries" >&2; cat "$work/err" >&2; exit 1; }
  cmp -s "$work/plain.bin" "$work/cut.bin" || { echo "the resumed download differs" >&2; exit 1; }
  printf 'run %d: uncut %.2fs, three cuts %.2fs, %s body bytes sent for %d\n' "$i" "$p" "$c" "$sent" "$bytes"
  if [ -z "$best_plain" ] || [ "$(calc "$p < $best_plain")" = 1 ]; then best_plain=$p; fi
  if [ -z "$best_cut" ] || [ "$(calc "$c < $best_cut")" = 1 ]; then best_cut=$c; fi
done
rm -f "$work/plain.bin" "$work/cut.bin"
printf 'download of %d MiB: uncut %.2fs, cut three times %.2fs (best of %d): ratio %.2f (goal <= 1.30); body bytes sent %.3f x the size\n' \
  "$MIB" "$best_plain" "$best_cut" "$RUNS" "$(calc "$best_cut / $best_plain")" "$(calc "$sent / $bytes")"

# The wait: a job that ends 3 s after it was made, polled every second.
wait_for() {  # job ID, with faults (1) or not (0)
  post /__control/jobs "{\"id\":\"$1\",\"job_seconds\":3}"
  path="/workspaces/*/generations/$1"
  if [ "$2" = 1 ]; then
    post /__control/faults "[{\"path\":\"$path\",\"status\":503,\"count\":4},
      {\"path\":\"$path\",\"status\":429,\"headers\":{\"Retry-After\":\"1\"},\"count\":2},
      {\"path\":\"$path\",\"drop_after_bytes\":0,\"count\":4}]"
  fi
  t0=$(now)
  "$BIN" job wait "$1" --poll-interval 1s --timeout 60s >"$work/out" 2>"$work/err" || { cat "$work/out" "$work/err" >&2; exit 1; }
  t1=$(now)
  grep -q '"status": "succeeded"' "$work/out" || { cat "$work/out" >&2; exit 1; }
  calc "$t1 - $t0"
}
clean=$(wait_for bench-wait-clean 0)
faulty=$(wait_for bench-wait-faults 1)
printf 'job wait, job of 3s at 1s polls: without faults %.2fs, with ten transient faults %.2fs (goal: within one poll interval of the job'"'"'s end, 4s)\n' \
  "$clean" "$faulty"
