#!/bin/sh
# The main job: the road of one generation against the bundled local stand-in
# of the service, in a private home directory. A job is started on the
# service, followed with `quorvel job status` and `quorvel job wait`, and its
# picture (then a short video) is downloaded with `quorvel job download`.
set -eu
cd "$(dirname "$0")/.."
BIN=./build/quorvel
STANDIN=./build/quorvel-standin
[ -x "$BIN" ] && [ -x "$STANDIN" ] || { echo "build first: make build" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-demo.XXXXXX")
export HOME="$WORK/home" TMPDIR="$WORK/tmp" XDG_CACHE_HOME="$WORK/cache"
mkdir -p "$HOME" "$TMPDIR" "$WORK/out"
"$STANDIN" --port 0 --job-seconds 3 >"$WORK/standin.out" 2>"$WORK/standin.err" &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$WORK/home" "$WORK/tmp" "$WORK/cache"' EXIT INT TERM
i=0
while [ ! -s "$WORK/standin.out" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
URL=$(head -n 1 "$WORK/standin.out")
export QUORVEL_API_URL="$URL" QUORVEL_TOKEN=qv-demo-token QUORVEL_WORKSPACE=ws-demo
export QUORVEL_OUTPUT_MANIFEST="$WORK/manifest.jsonl"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }
run() { step "quorvel $*"; "$BIN" "$@"; }

echo "stand-in service at $URL (demo token qv-demo-token, workspace ws-demo)"
run version
run models list

start_job() { # model, input JSON: starts a generation the way `quorvel image`/`video` send it
  curl -sS -X POST "$URL/workspaces/ws-demo/multimedia/generate" \
    -H "Authorization: Bearer qv-demo-token" -H "Content-Type: application/json" \
    -d "{\"model\":\"$1\",\"input\":$2}" | sed -n 's/.*"job_id" *: *"\([^"]*\)".*/\1/p'
}

step "POST /workspaces/ws-demo/multimedia/generate  (a 16:9 picture: dimension 1344x768)"
JOB=$(start_job gemini-3.1-flash-image-preview '{"prompt":"a lighthouse at dawn","dimension":"1344x768","seed":7}')
echo "job $JOB"
run job status "$JOB"
run job wait "$JOB" --poll-interval 500ms --timeout 60s
run job download "$JOB" -o "$WORK/out/lighthouse.png"
PNG="$WORK/out/lighthouse.png"
[ -f "$PNG" ] || PNG=$(ls "$WORK"/out/lighthouse* | head -n 1)
W=$(od -An -tu1 -j16 -N4 "$PNG" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
H=$(od -An -tu1 -j20 -N4 "$PNG" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
echo "picture: $PNG ($(wc -c <"$PNG") bytes, PNG ${W}x${H})"

step "POST /workspaces/ws-demo/multimedia/generate  (a 4-second video)"
VJOB=$(start_job veo-3.1-fast-generate-preview '{"prompt":"waves rolling in","duration_seconds":4,"seed":7}')
echo "job $VJOB"
run job wait "$VJOB" --poll-interval 500ms --timeout 60s --download -o "$WORK/out/waves.mp4"
run job list --limit 5
step "files"
ls -l "$WORK/out"
echo "output manifest: $QUORVEL_OUTPUT_MANIFEST"
cat "$QUORVEL_OUTPUT_MANIFEST"
echo "downloads kept in $WORK/out"
