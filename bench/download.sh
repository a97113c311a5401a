#!/bin/sh
# Stream benchmark of the api module: a download (the GetRaw stream into a
# pending file, api::FileSink) against `curl -o` on the same body from a
# loopback server, with the peak resident memory of each. Targets: throughput
# >= 0.9x curl's, and a peak memory that does not grow with the body. Also
# times the request-log redaction of a body holding a 30 MiB data URL
# (target: well under 1 s).
#
# Environment: BUILD (default build), SIZE_MIB (default 1024), RUNS (default 3).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-3}"
helper="$build/bench/qv_api_bench"
cmake --build "$build" -j2 --target qv_api_bench qv_bench_server >/dev/null

scratch="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
bytes=$((size_mib * 1048576))
"$build/bench/qv_bench_server" "$bytes" >"$scratch/url" &
server=$!
for _ in $(seq 100); do [ -s "$scratch/url" ] && break; sleep 0.05; done
url="$(head -n 1 "$scratch/url")/blob"

# One timed run: prints "seconds peak_kib"; checks the file size.
timed() {
  out="$1"
  shift
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@"
  got=$(stat -c %s "$out")
  rm -f "$out"
  if [ "$got" != "$bytes" ]; then
    echo "download: $1 wrote $got bytes, expected $bytes" >&2
    exit 1
  fi
  cat "$scratch/time"
}

best_curl=""; best_qv=""; mem_curl=0; mem_qv=0
for _ in $(seq "$runs"); do
  set -- $(timed "$scratch/c.bin" curl -s -o "$scratch/c.bin" "$url")
  if [ -z "$best_curl" ] || awk "BEGIN{exit !($1 < $best_curl)}"; then best_curl=$1; fi
  [ "$2" -gt "$mem_curl" ] && mem_curl=$2
  set -- $(timed "$scratch/q.bin" env HOME="$scratch" "$helper" download "$url" "$scratch/q.bin")
  if [ -z "$best_qv" ] || awk "BEGIN{exit !($1 < $best_qv)}"; then best_qv=$1; fi
  [ "$2" -gt "$mem_qv" ] && mem_qv=$2
done

# The same download of a body 16 times smaller: the peak must not follow the size.
small=$((bytes / 16))
set -- $(/usr/bin/time -f "%e %M" -o /dev/stdout env HOME="$scratch" "$helper" download "$url?bytes=$small" "$scratch/s.bin")
mem_small=$2
rm -f "$scratch/s.bin"

set -- $("$helper" redact 30)
redact_ms=$1
redact_cpu=$2

awk -v mib="$size_mib" -v c="$best_curl" -v q="$best_qv" -v mc="$mem_curl" -v mq="$mem_qv" -v ms="$mem_small" -v r="$redact_ms" -v rc="$redact_cpu" 'BEGIN {
  tc = mib / c; tq = mib / q
  printf "download of %d MiB from 127.0.0.1 (best of runs)\n", mib
  printf "  curl -o        %6.2f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", c, tc, mc / 1024
  printf "  FileSink       %6.2f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", q, tq, mq / 1024
  printf "  FileSink of %d MiB: peak RSS %.1f MiB (growth with the body: %.1f MiB)\n", mib / 16, ms / 1024, (mq - ms) / 1024
  printf "  throughput FileSink / curl  %.2fx  (target >= 0.90: %s)\n", tq / tc, (tq / tc >= 0.9 ? "met" : "NOT met")
  printf "redaction of a body with a 30 MiB data URL: %s ms wall, %s ms CPU  (target < 1000: %s)\n", r, rc, (r < 1000 ? "met" : "NOT met")
}'
