#!/bin/sh
# The main job: the whole road of a generation against the local stand-in
# service. Starts the stand-in on a free port (jobs take a few seconds),
# points the client at it from a private home directory, starts a picture
# with `quorvel image`, waits for it with `quorvel job wait`, downloads it
# with `quorvel job download` and shows the PNG that landed; then the same
# for a short video; then inspects the demo canvas and downloads one of its
# objects by pasting the command `canvas inspect` printed for it. Then the
# agent's reference workflow: `quorvel scrape --download` saves a product
# page's pictures, `quorvel image --ref` composes with one of them, and
# `quorvel layers` splits the result into transparent layers. The stand-in is
# stopped however the script ends.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
QV="$ROOT/$BUILD/quorvel"
STANDIN="$ROOT/$BUILD/quorvel-standin"

# A fresh machine: install the packages and build once.
if [ ! -x "$QV" ] || [ ! -x "$STANDIN" ]; then
  QV_SETUP_PROFILE=demo ./scripts/setup.sh
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target quorvel quorvel-standin
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-demo.XXXXXX")
STANDIN_PID=""
cleanup() {
  if [ -n "$STANDIN_PID" ]; then
    kill "$STANDIN_PID" 2>/dev/null || true
    wait "$STANDIN_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' HUP INT PIPE TERM

step() { printf '\n==> %s\n' "$*"; }
# Shows a command, runs it, keeps its standard output in $OUT.
run() {
  line='$'
  for arg in "$@"; do
    case "$arg" in
      *[[:space:]]*) line="$line \"$arg\"" ;;
      *) line="$line $arg" ;;
    esac
  done
  printf '%s\n' "$line"
  OUT=$("$@")
  printf '%s\n' "$OUT"
}
# The value of a top-level key of the JSON document in $OUT.
field() {
  printf '%s\n' "$OUT" | sed -n "s/^  \"$1\": \"\{0,1\}\([^\"]*\)\"\{0,1\},\{0,1\}\$/\1/p" | head -n 1
}
# Unsigned big-endian 32-bit integer at byte offset $2 of file $1.
u32be() {
  od -An -tu1 -j "$2" -N 4 "$1" | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }'
}

step "Starting the local stand-in service"
"$STANDIN" --port 0 --job-seconds 3 >"$WORK/standin.out" 2>"$WORK/standin.err" &
STANDIN_PID=$!
i=0
until [ -s "$WORK/standin.out" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$STANDIN_PID" 2>/dev/null; then
    echo "the stand-in did not start:" >&2
    cat "$WORK/standin.err" >&2
    exit 1
  fi
  sleep 0.05
done
API_URL=$(head -n 1 "$WORK/standin.out")
echo "stand-in listening on $API_URL (jobs take 3 seconds)"

# A private home: no configuration, history or cache of the user is touched.
export HOME="$WORK/home"
export XDG_CACHE_HOME="$HOME/.cache" TMPDIR="$WORK/tmp"
mkdir -p "$HOME" "$TMPDIR"
export QUORVEL_API_URL="$API_URL" QUORVEL_TOKEN=qv-demo-token QUORVEL_WORKSPACE=ws-demo
export QUORVEL_OUTPUT_MANIFEST="$WORK/output-manifest.jsonl"
export QUORVEL_CANVAS_CONTEXT_FILE="$WORK/no-canvas-context.json"
export PATH="$ROOT/$BUILD:$PATH"
OUTDIR="$WORK/out"
mkdir -p "$OUTDIR"
cd "$WORK"

step "1. Start a picture (returns at once with the job ID)"
run quorvel image "A lighthouse on a cliff at golden hour, cinematic" --aspect 16:9
IMAGE_JOB=$(field job_id)

step "2. Wait for it"
run quorvel job wait "$IMAGE_JOB" --poll-interval 1s

step "3. Download it"
run quorvel job download "$IMAGE_JOB" -o "$OUTDIR/lighthouse.png"
PNG=$(field file)

step "The picture on disk"
echo "file:       $PNG"
echo "size:       $(wc -c <"$PNG") bytes"
if [ "$(od -An -c -j 1 -N 3 "$PNG" | tr -d ' ')" = "PNG" ]; then
  echo "format:     PNG image data, $(u32be "$PNG" 16) x $(u32be "$PNG" 20) (from the IHDR chunk)"
else
  echo "format:     not a PNG" >&2
  exit 1
fi

step "4. Start a short video, wait for it and download it"
run quorvel video "Waves rolling onto the rocks below the lighthouse" --duration 4 --aspect 16:9
VIDEO_JOB=$(field job_id)
run quorvel job wait "$VIDEO_JOB" --poll-interval 1s
run quorvel job download "$VIDEO_JOB" -o "$OUTDIR/waves.mp4"
MP4=$(field file)

step "The video on disk"
echo "file:       $MP4"
echo "size:       $(wc -c <"$MP4") bytes"
if [ "$(od -An -c -j 4 -N 4 "$MP4" | tr -d ' ')" = "ftyp" ]; then
  echo "format:     ISO media (MP4), brand $(od -An -c -j 8 -N 4 "$MP4" | tr -d ' ')"
else
  echo "format:     not an MP4" >&2
  exit 1
fi

step "5. Bring the local history up to date with the service"
run quorvel history pending --sync

step "6. Inspect the canvas of an agent turn (the runtime sets QUORVEL_CANVAS_ID)"
export QUORVEL_CANVAS_ID=cv-demo
run quorvel canvas inspect
# Each object comes with a ready-made command line; paste the hero's.
HERO_CMD=$(printf '%s\n' "$OUT" |
  sed -n 's/^ *"download_command": "\(quorvel canvas download obj-hero .*\)",\{0,1\}$/\1/p' | head -n 1)
[ -n "$HERO_CMD" ] || { echo "no download command for obj-hero" >&2; exit 1; }

step "7. Download one of its objects with the printed command"
cd "$OUTDIR"
printf '$ %s\n' "$HERO_CMD"
OUT=$(eval "$HERO_CMD")
printf '%s\n' "$OUT"
HERO="$OUTDIR/$(field file)"
echo "file:       $HERO"
echo "size:       $(wc -c <"$HERO") bytes"
echo "format:     PNG image data, $(u32be "$HERO" 16) x $(u32be "$HERO" 20)"
cd "$WORK"

# The agent runtime names the turn's output directory; scrape saves into its
# "scrape" folder unless -o says otherwise.
export QUORVEL_OUTPUT_DIR="$OUTDIR"

step "8. Scrape a product page and download its pictures"
run quorvel scrape "$API_URL/shop/products/aurora-desk-lamp" --download --max-images 4
REF="$OUTDIR/scrape/img_1.png"
[ -s "$REF" ] || { echo "the scraped picture $REF is missing" >&2; exit 1; }

step "9. Compose a new picture with a scraped one as reference"
run quorvel image "The desk lamp on a walnut desk in a sunlit studio, product photo" --ref "$REF" --aspect 1:1
POSTER_JOB=$(field job_id)
run quorvel job wait "$POSTER_JOB" --poll-interval 1s
run quorvel job download "$POSTER_JOB" -o "$OUTDIR/lamp-studio.png"
POSTER=$(field file)

step "10. Split the result into transparent layers (waits for the job)"
run quorvel layers "$POSTER" --count 4 -o "$OUTDIR/layers"
for f in "$OUTDIR"/layers/layer_*.png; do
  colour=$(od -An -tu1 -j 25 -N 1 "$f" | tr -d ' ')
  [ "$colour" = 6 ] && kind="RGBA" || kind="PNG colour type $colour"
  echo "layer:      $f ($(wc -c <"$f") bytes, $(u32be "$f" 16) x $(u32be "$f" 20), $kind)"
done

echo
echo "Done. Everything of this run is under $WORK"
