#!/bin/sh
# `quorvel image models` answered from a warm catalogue cache, against
# `quorvel version` (start-up plus one printed document). The goal: the
# listing costs at most twice `version`. The stand-in is stopped before the
# measurement, so a run that tried the network would fail the benchmark.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
QV=$(pwd)/$BUILD/quorvel
STANDIN=$(pwd)/$BUILD/quorvel-standin
LIMIT=2.0
for tool in hyperfine awk; do
  command -v $tool >/dev/null || { echo "bench/models.sh: $tool is missing (make bench installs it)" >&2; exit 1; }
done
[ -x "$QV" ] && [ -x "$STANDIN" ] || { echo "bench/models.sh: build first (make build)" >&2; exit 1; }

work=$(mktemp -d)
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/home"
export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" TMPDIR="$work"
unset QUORVEL_ENV QUORVEL_API_BASE_URL QUORVEL_LOG_REQUESTS QUORVEL_CLI_TOKEN 2>/dev/null || true

# Warm the cache through the stand-in, then stop it.
"$STANDIN" --port 0 >"$work/standin.out" 2>/dev/null &
standin_pid=$!
url=""
for _ in $(seq 100); do
  url=$(head -n 1 "$work/standin.out" | grep '^http://127.0.0.1:[0-9]*$' || true)
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || { echo "bench/models.sh: the stand-in did not start" >&2; exit 1; }
export QUORVEL_API_URL="$url" QUORVEL_TOKEN=qv-demo-token QUORVEL_WORKSPACE=ws-demo
# `image models` arrives with the image command; until then the same cached
# catalogue read is measured through `models list`.
listing="$QV image models"
if ! $listing >/dev/null 2>&1; then
  echo "bench/models.sh: no 'image models' in this build; measuring 'models list --compact' instead" >&2
  listing="$QV models list --compact"
  $listing >/dev/null
fi
kill "$standin_pid"; wait "$standin_pid" 2>/dev/null || true; standin_pid=""

hyperfine -N --warmup 20 --min-runs 300 --export-csv "$work/result.csv" \
  "$QV version" "$listing"

awk -F, -v limit="$LIMIT" '
  NR == 2 { version = $2 }
  NR == 3 { models = $2 }
  END {
    ratio = models / version
    printf "version: %.2f ms   listing (warm cache): %.2f ms   ratio: %.2f (limit %.1f)\n",
      version * 1000, models * 1000, ratio, limit
    if (ratio > limit) { print "FAIL: the listing costs more than the limit"; exit 1 }
    print "OK"
  }' "$work/result.csv"
