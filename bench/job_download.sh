#!/bin/sh
# `job download` of a large asset from the stand-in against `curl -o` of the
# same URL in the same run: throughput ratio (goal: at least 0.9) and peak
# memory, which must not grow with the asset's size.
#
#   bench/job_download.sh [size-in-MiB]     (default 1024)
set -eu
cd "$(dirname "$0")/.."
MIB=${1:-1024}
RUNS=${QV_BENCH_RUNS:-3}
SMALL_MIB=16
. bench/lib/standin.sh
bench_start_standin job_download --job-seconds 0

seed() {  # job ID, bytes
  curl -fsS -X POST "$base/__control/jobs" -H 'Content-Type: application/json' \
    -d "{\"id\":\"$1\",\"asset_bytes\":$2}" >/dev/null
}
seed bench-big $((MIB * 1024 * 1024))
seed bench-small $((SMALL_MIB * 1024 * 1024))
url=$(curl -fsS -H 'Authorization: Bearer qv-demo-token' \
  "$base/workspaces/ws-demo/multimedia/generations/bench-big" | sed -n 's/.*"asset_url":"\([^"]*\)".*/\1/p')
[ -n "$url" ] || { echo "no asset URL" >&2; exit 1; }

export QUORVEL_OUTPUT_MANIFEST="$work/manifest.jsonl"

now() { date +%s.%N; }
calc() { awk "BEGIN { print ($1) }"; }
best_curl=""
best_qv=""
rss_big=0
for i in $(seq "$RUNS"); do
  rm -f "$work/curl.bin"
  t0=$(now); curl -fsS -o "$work/curl.bin" "$url"; t1=$(now)
  c=$(calc "$t1 - $t0")
  rm -f "$work/qv.bin"
  t0=$(now)
  /usr/bin/time -f "%M" -o "$work/rss" "$BIN" job download bench-big -o "$work/qv.bin" >/dev/null 2>"$work/err" \
    || { cat "$work/err" >&2; exit 1; }
  t1=$(now)
  q=$(calc "$t1 - $t0")
  r=$(cat "$work/rss")
  [ "$r" -gt "$rss_big" ] && rss_big=$r
  printf 'run %d: curl %.2fs, quorvel %.2fs\n' "$i" "$c" "$q"
  if [ -z "$best_curl" ] || [ "$(calc "$c < $best_curl")" = 1 ]; then best_curl=$c; fi
  if [ -z "$best_qv" ] || [ "$(calc "$q < $best_qv")" = 1 ]; then best_qv=$q; fi
done
cmp -s "$work/curl.bin" "$work/qv.bin" || { echo "downloaded files differ" >&2; exit 1; }
rm -f "$work/curl.bin" "$work/qv.bin"

rm -f "$work/small.bin"
/usr/bin/time -f "%M" -o "$work/rss" "$BIN" job download bench-small -o "$work/small.bin" >/dev/null 2>&1
rss_small=$(cat "$work/rss")

printf 'asset: %d MiB\n' "$MIB"
printf 'curl -o:          %.0f MiB/s (best of %d)\n' "$(calc "$MIB / $best_curl")" "$RUNS"
printf 'job download:     %.0f MiB/s (best of %d)\n' "$(calc "$MIB / $best_qv")" "$RUNS"
printf 'throughput ratio: %.2f (goal >= 0.90)\n' "$(calc "$best_curl / $best_qv")"
printf 'peak RSS: %d KiB for %d MiB, %d KiB for %d MiB\n' "$rss_big" "$MIB" "$rss_small" "$SMALL_MIB"
