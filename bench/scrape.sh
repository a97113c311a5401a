#!/bin/sh
# `scrape --download` of a page with 12 pictures of 2 MiB each against 12
# sequential `curl -o` downloads of the same addresses, in the same run.
# The scrape time includes the scrape request itself; the goal is a wall
# time of at most 1.2 times curl's.
#
#   bench/scrape.sh [pictures] [bytes-per-picture]     (default 12, 2097152)
set -eu
cd "$(dirname "$0")/.."
COUNT=${1:-12}
BYTES=${2:-2097152}
RUNS=${QV_BENCH_RUNS:-3}
. bench/lib/standin.sh
bench_start_standin scrape --job-seconds 0 --no-seed

page="$base/shop/gallery?images=$COUNT&bytes=$BYTES"
urls=$(curl -fsS -X POST "$base/workspaces/ws-demo/scrape" -H 'Authorization: Bearer qv-demo-token' \
  -H 'Content-Type: application/json' -d "{\"url\":\"$page\",\"max_images\":$COUNT}" |
  tr ',' '\n' | sed -n 's/.*"\(http[^"]*gallery\/images[^"]*\)".*/\1/p')
[ "$(echo "$urls" | wc -l)" -eq "$COUNT" ] || { echo "bench/scrape: the page did not give $COUNT pictures" >&2; exit 1; }

now() { date +%s.%N; }
calc() { awk "BEGIN { print ($1) }"; }
best_curl=""
best_qv=""
for i in $(seq "$RUNS"); do
  rm -rf "$work/curl" "$work/qv"
  mkdir -p "$work/curl"
  t0=$(now)
  n=0
  for u in $urls; do n=$((n + 1)); curl -fsS -o "$work/curl/img_$n.png" "$u"; done
  t1=$(now)
  c=$(calc "$t1 - $t0")
  t0=$(now)
  "$BIN" scrape "$page" --download -o "$work/qv" --max-images "$COUNT" >"$work/out" 2>"$work/err" ||
    { cat "$work/err" "$work/out" >&2; exit 1; }
  t1=$(now)
  q=$(calc "$t1 - $t0")
  printf 'run %d: curl %.3fs, quorvel %.3fs\n' "$i" "$c" "$q"
  if [ -z "$best_curl" ] || [ "$(calc "$c < $best_curl")" = 1 ]; then best_curl=$c; fi
  if [ -z "$best_qv" ] || [ "$(calc "$q < $best_qv")" = 1 ]; then best_qv=$q; fi
done
for n in $(seq "$COUNT"); do
  cmp -s "$work/curl/img_$n.png" "$work/qv/img_$n.png" || { echo "bench/scrape: picture $n differs" >&2; exit 1; }
done

printf 'pictures: %d of %d bytes\n' "$COUNT" "$BYTES"
printf '%d x curl -o:        %.3fs (best of %d)\n' "$COUNT" "$best_curl" "$RUNS"
printf 'scrape --download:   %.3fs (best of %d)\n' "$best_qv" "$RUNS"
printf 'wall-time ratio:     %.2f (goal <= 1.20)\n' "$(calc "$best_qv / $best_curl")"
