#!/bin/sh
# `quorvel image` with one 25 MiB --ref picture against the stand-in.
#
# Memory: peak RSS (/usr/bin/time -v) above that of the idle process
# (`quorvel version`) must stay within 2.5 times the picture's size.
# Time: within 1.2 times the same request body assembled with `base64` and
# sent with `curl`, measured in the same hyperfine run against the same
# stand-in (whose parsing of the 33 MiB body both sides pay). The stand-in is
# reset before every run so its memory does not grow with the stored jobs.
#
# Environment: BUILD (default build), RUNS (default 10).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
runs="${RUNS:-10}"
qv="$build/quorvel"
standin="$build/quorvel-standin"
for tool in hyperfine curl base64 awk /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "image: $tool is missing (make bench installs it)" >&2; exit 1; }
done
[ -x "$qv" ] && [ -x "$standin" ] || { echo "image: build first (make build)" >&2; exit 1; }

QV_BINARY="$qv" QV_STANDIN="$standin"
. "$root/bench/lib/standin.sh"
unset QUORVEL_ENV QUORVEL_API_BASE_URL QUORVEL_LOG_REQUESTS QUORVEL_CLI_TOKEN QUORVEL_USER_ID \
  QUORVEL_CANVAS_ID QUORVEL_CANVAS_TURN_TOKEN QUORVEL_TURN_ID 2>/dev/null || true
bench_start_standin image --job-seconds 0
url="$base"
export XDG_CACHE_HOME="$HOME/.cache" TMPDIR="$work"
export QUORVEL_CANVAS_CONTEXT_FILE="$work/no-canvas-context.json"

size=26214400
picture="$work/reference.png"
head -c "$size" /dev/urandom >"$picture"
model=gemini-3.1-flash-image-preview
prompt="Place the product from the reference on a marble table"

# The same request body, assembled by base64 and sent by curl.
cat >"$work/curl-request.sh" <<EOF
#!/bin/sh
set -eu
{
  printf '%s' '{"model":"$model","input":{"dimension":"1344x768","images_base64":["data:image/png;base64,'
  base64 -w0 '$picture'
  printf '%s' '"],"prompt":"$prompt","seed":42}}'
} | curl -sS --fail -o /dev/null -H 'Authorization: Bearer qv-demo-token' -H 'Content-Type: application/json' \\
  --data-binary @- '$url/workspaces/ws-demo/multimedia/generate'
EOF
chmod +x "$work/curl-request.sh"
reset="curl -sS -o /dev/null -X POST $url/__control/reset"

# Warm the model cache, and check that both sides send the same body.
"$qv" image "$prompt" --ref "$picture" --aspect 16:9 --seed 42 >/dev/null
"$work/curl-request.sh"
curl -sS "$url/__control/requests?path=/workspaces/*/multimedia/generate" >"$work/requests.json"
same=$(awk 'BEGIN { RS = "\"body_bytes\":" } NR > 1 { split($0, a, /[,}]/); print a[1] }' "$work/requests.json" |
  sort -u | wc -l)
[ "$same" = "1" ] || { echo "image: the two requests differ in size" >&2; exit 1; }
$reset

# Peak memory.
rss() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'; }
idle_kb=$(rss "$qv" version)
image_kb=$(rss "$qv" image "$prompt" --ref "$picture" --aspect 16:9 --seed 42)
$reset

# Wall time, both in one run.
csv="$work/image.csv"
hyperfine -N --style basic --warmup 1 --runs "$runs" --prepare "$reset" --export-csv "$csv" \
  -n "quorvel image --ref 25MiB" "$qv image '$prompt' --ref $picture --aspect 16:9 --seed 42" \
  -n "base64 | curl" "$work/curl-request.sh"

awk -F, -v idle="$idle_kb" -v peak="$image_kb" -v size="$size" '
  NR == 1 { next }
  { mean[$1] = $2 }
  END {
    q = mean["quorvel image --ref 25MiB"]; c = mean["base64 | curl"]
    mem = (peak - idle) * 1024 / size
    printf "\nimage with a 25 MiB reference picture\n"
    printf "  peak RSS: idle %.1f MiB, image %.1f MiB, above idle %.1f MiB = %.2fx the picture (target <= 2.50: %s)\n",
      idle / 1024, peak / 1024, (peak - idle) / 1024, mem, (mem <= 2.5 ? "met" : "NOT met")
    printf "  wall time: quorvel %.1f ms, base64 | curl %.1f ms, ratio %.2fx (target <= 1.20: %s)\n",
      q * 1000, c * 1000, q / c, (q / c <= 1.2 ? "met" : "NOT met")
    if (mem > 2.5 || q / c > 1.2) exit 1
  }' "$csv"
