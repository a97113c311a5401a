#!/bin/sh
# `quorvel attach` against the stand-in's upload slots, compared with curl -T
# to the same kind of slot on the same stand-in.
#
# 1. One file of SIZE_MIB (default 1024): throughput of attach at least 0.9
#    times that of `curl -T`, and attach's peak RSS under 20 MiB (it streams
#    the file; nothing grows with its size).
# 2. Eight files of 64 MiB: attach's wall time at most 1.1 times that of four
#    curl processes in parallel, each carrying two of the files.
#
# Environment: BUILD (default build), SIZE_MIB (default 1024), RUNS (default 3).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-3}"
qv="$build/quorvel"
standin="$build/quorvel-standin"
for tool in curl awk python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "attach: $tool is missing" >&2; exit 1; }
done
[ -x "$qv" ] && [ -x "$standin" ] || { echo "attach: build first (make build)" >&2; exit 1; }

QV_BINARY="$qv" QV_STANDIN="$standin"
. "$root/bench/lib/standin.sh"
unset QUORVEL_ENV QUORVEL_API_BASE_URL QUORVEL_LOG_REQUESTS QUORVEL_CLI_TOKEN QUORVEL_USER_ID 2>/dev/null || true
bench_start_standin attach --job-seconds 0
export TMPDIR="$work" QUORVEL_TURN_ID=bench-turn

# Upload URLs of fresh slots for the given files (one line each), asked for
# the way attach asks.
slots() {
  files_json=$(for f in "$@"; do printf '{"name":"%s","size_bytes":%s},' "$(basename "$f")" "$(stat -c %s "$f")"; done)
  curl -sS -X POST -H "Authorization: Bearer $QUORVEL_TOKEN" -H "Content-Type: application/json" \
    -d "{\"files\":[${files_json%,}]}" "$base/workspaces/ws-demo/velder/turns/bench-turn/attachments/begin" |
    python3 -c 'import json,sys; [print(s["upload_url"]) for s in json.load(sys.stdin)["slots"]]'
}

# "seconds peak_kib" of one command.
timed() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  cat "$work/time"
}
better() { [ -z "$1" ] || awk "BEGIN{exit !($2 < $1)}"; }

# ---- one large file ----
big="$work/big.bin"
head -c $((size_mib * 1048576)) /dev/urandom >"$big"
best_curl=""; best_qv=""; mem_qv=0
for _ in $(seq "$runs"); do
  url=$(slots "$big")
  set -- $(timed curl -sS -f -T "$big" -o /dev/null "$url")
  if better "$best_curl" "$1"; then best_curl=$1; fi
  set -- $(timed "$qv" attach "$big")
  grep -q '"delivered": 1' "$work/out" || { cat "$work/out" >&2; exit 1; }
  if better "$best_qv" "$1"; then best_qv=$1; fi
  [ "$2" -gt "$mem_qv" ] && mem_qv=$2
done
rm -f "$big"

# ---- eight files of 64 MiB ----
set --
for i in 1 2 3 4 5 6 7 8; do
  head -c 67108864 /dev/urandom >"$work/f$i.bin"
  set -- "$@" "$work/f$i.bin"
done
best_par=""; best_qv8=""
for _ in $(seq "$runs"); do
  urls=$(slots "$@")
  u() { echo "$urls" | sed -n "${1}p"; }
  cat >"$work/par.sh" <<EOF
curl -sS -f -T "$work/f1.bin" "$(u 1)" -o /dev/null -T "$work/f2.bin" "$(u 2)" -o /dev/null &
curl -sS -f -T "$work/f3.bin" "$(u 3)" -o /dev/null -T "$work/f4.bin" "$(u 4)" -o /dev/null &
curl -sS -f -T "$work/f5.bin" "$(u 5)" -o /dev/null -T "$work/f6.bin" "$(u 6)" -o /dev/null &
curl -sS -f -T "$work/f7.bin" "$(u 7)" -o /dev/null -T "$work/f8.bin" "$(u 8)" -o /dev/null &
wait
EOF
  set -- $(timed sh "$work/par.sh")
  if better "$best_par" "$1"; then best_par=$1; fi
  set -- "$work"/f[1-8].bin
  set -- $(timed "$qv" attach "$@")
  grep -q '"delivered": 8' "$work/out" || { cat "$work/out" >&2; exit 1; }
  if better "$best_qv8" "$1"; then best_qv8=$1; fi
  set -- "$work"/f[1-8].bin
done

awk -v mib="$size_mib" -v c="$best_curl" -v q="$best_qv" -v mq="$mem_qv" -v p="$best_par" -v q8="$best_qv8" 'BEGIN {
  if (c <= 0) c = 0.01; if (q <= 0) q = 0.01
  tc = mib / c; tq = mib / q
  printf "attach of one %d MiB file to the stand-in (best of runs)\n", mib
  printf "  curl -T         %6.2f s  %8.1f MiB/s\n", c, tc
  printf "  quorvel attach  %6.2f s  %8.1f MiB/s  peak RSS %.1f MiB (target < 20: %s)\n", q, tq, mq / 1024, (mq / 1024 < 20 ? "met" : "NOT met")
  printf "  throughput attach / curl  %.2fx  (target >= 0.90: %s)\n", tq / tc, (tq / tc >= 0.9 ? "met" : "NOT met")
  printf "attach of eight 64 MiB files (best of runs)\n"
  printf "  4 x curl -T in parallel  %6.2f s\n", p
  printf "  quorvel attach           %6.2f s  ratio %.2fx (target <= 1.10: %s)\n", q8, q8 / p, (q8 / p <= 1.1 ? "met" : "NOT met")
}'
