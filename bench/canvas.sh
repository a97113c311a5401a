#!/bin/sh
# `quorvel canvas inspect` of a canvas with 20,000 objects (about 10 MB of
# JSON) served by the stand-in.
#
# Time: at most that of `curl -s URL | jq .` on the same address, in the same
# hyperfine run. Memory: peak RSS (/usr/bin/time -v) at most 5 times the
# document's size.
#
# Environment: BUILD (default build), RUNS (default 10), OBJECTS (default 20000).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
runs="${RUNS:-10}"
objects="${OBJECTS:-20000}"
qv="$build/quorvel"
standin="$build/quorvel-standin"
for tool in hyperfine curl jq awk /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "canvas: $tool is missing (make bench installs it)" >&2; exit 1; }
done
[ -x "$qv" ] && [ -x "$standin" ] || { echo "canvas: build first (make build)" >&2; exit 1; }

QV_BINARY="$qv" QV_STANDIN="$standin"
. "$root/bench/lib/standin.sh"
unset QUORVEL_ENV QUORVEL_API_BASE_URL QUORVEL_LOG_REQUESTS QUORVEL_CLI_TOKEN QUORVEL_USER_ID \
  QUORVEL_CANVAS_ID QUORVEL_CANVAS_TURN_TOKEN QUORVEL_TURN_ID 2>/dev/null || true
bench_start_standin canvas --no-seed
export QUORVEL_CANVAS_CONTEXT_FILE="$work/no-canvas-context.json"

# Objects in every shape the canvas holds: generated pictures with camelCase
# metadata, older ones in snake_case with numbers as strings, text objects.
awk -v n="$objects" 'BEGIN {
  printf "{\"id\":\"cv-big\",\"name\":\"Big board\",\"version\":12,\"objects\":["
  for (i = 0; i < n; i++) {
    if (i > 0) printf ","
    if (i % 3 == 0) {
      printf "{\"id\":\"obj-%06d\",\"type\":\"image\",\"status\":\"ready\",\"x\":%d,\"y\":%d,\"width\":512,\"height\":512,", i, (i * 37) % 4000, (i * 91) % 3000
      printf "\"src\":\"https://storage.example/ws-demo/gen_%06d/1.png?expires=1781690400&sig=0123456789abcdef\",", i
      printf "\"metadata\":{\"fileName\":\"render %06d.png\",\"mimeType\":\"image/png\",\"source\":\"generation\",", i
      printf "\"modelId\":\"gemini-3.1-flash-image-preview\",\"provider\":\"google\",\"generationRequestId\":\"gen_%06d\",", i
      printf "\"createdAt\":\"2026-06-%02dT%02d:%02d:%02d.123Z\",\"prompt\":\"A ceramic mug on a sunny windowsill, soft morning light, shallow depth of field\",\"assetRelativePath\":\"/workspaces/ws-demo/multimedia/generations/gen_%06d/assets/1.png\"}}", 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i
    } else if (i % 3 == 1) {
      printf "{\"id\":%d,\"type\":\"video\",\"label\":\"clip %d\",\"description\":\"Slow pan across a summer market, stalls of fruit and flowers, warm evening light\",\"x\":\"%d.5\",\"y\":\"%d\",\"width\":\"320\",\"height\":\"180\",", 100000 + i, i, i % 4000, i % 3000
      printf "\"metadata\":{\"mime_type\":\"video/mp4\",\"model_key\":\"veo-3.1-fast-generate-preview\",\"jobId\":\"gen_%06d\",", i
      printf "\"created_at\":\"2026-06-%02d %02d:%02d:%02d\",\"asset_path\":\"/workspaces/ws-demo/multimedia/generations/gen_%06d/assets/1.mp4\",\"provider\":\"google\"}}", 1 + i % 28, i % 24, i % 60, i % 60, i
    } else {
      printf "{\"id\":\"text-%06d\",\"type\":\"text\",\"name\":\"Heading %d\",\"x\":%d,\"y\":%d,\"width\":600,\"height\":80,", i, i, i % 4000, i % 3000
      printf "\"textProperties\":{\"text\":\"Summer sale, part %d: everything must go before the season ends. Visit the store for the full range of offers on furniture, lighting and decor.\",", i
      printf "\"fontSize\":48,\"fontFamily\":\"Inter\",\"fontWeight\":700,\"color\":\"#1a1a1a\",\"align\":\"left\",\"lineHeight\":1.2},\"locked\":false,\"opacity\":1}", i
    }
  }
  printf "]}"
}' >"$work/canvas.json"
curl -sS --fail -o /dev/null -H 'Content-Type: application/json' --data-binary @"$work/canvas.json" "$base/__control/canvases"
address="$base/workspaces/ws-demo/canvas/cv-big"
curl -sS --fail -H 'Authorization: Bearer qv-demo-token' -o "$work/answer.json" "$address"
size=$(wc -c <"$work/answer.json")

out=$("$qv" canvas inspect cv-big | jq '.data.object_count')
[ "$out" = "$objects" ] || { echo "canvas: inspect listed $out objects, not $objects" >&2; exit 1; }

rss() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'; }
peak_kb=$(rss "$qv" canvas inspect cv-big)

cat >"$work/curl-jq.sh" <<EOF
#!/bin/sh
curl -s -H 'Authorization: Bearer qv-demo-token' '$address' | jq . >/dev/null
EOF
chmod +x "$work/curl-jq.sh"
csv="$work/canvas.csv"
hyperfine -N --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
  -n "quorvel canvas inspect" "$qv canvas inspect cv-big" \
  -n "curl | jq ." "$work/curl-jq.sh"

awk -F, -v peak="$peak_kb" -v size="$size" -v n="$objects" '
  NR == 1 { next }
  { mean[$1] = $2 }
  END {
    q = mean["quorvel canvas inspect"]; c = mean["curl | jq ."]
    mem = peak * 1024 / size
    printf "\ncanvas inspect of %d objects (%.1f MB of JSON)\n", n, size / 1e6
    printf "  peak RSS: %.1f MiB = %.2fx the document (target <= 5.00: %s)\n", peak / 1024, mem, (mem <= 5 ? "met" : "NOT met")
    printf "  wall time: quorvel %.1f ms, curl | jq . %.1f ms, ratio %.2fx (target <= 1.00: %s)\n",
      q * 1000, c * 1000, q / c, (q / c <= 1 ? "met" : "NOT met")
    if (mem > 5 || q / c > 1) exit 1
  }' "$csv"
