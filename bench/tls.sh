#!/bin/sh
# One-request benchmark over HTTPS: `quorvel job status` against the stand-in
# serving TLS (--tls), beside `curl -s` of the same address and, when Go is
# installed, the Go cobra reference program's GET. Every program trusts the
# stand-in's CA through one hashed directory that also holds all of the
# system's certificates (made with `openssl rehash`), so each pays for a
# realistic trust store: quorvel and curl through OpenSSL's hash lookup
# (--capath / SSL_CERT_DIR), Go by reading the directory.
# Targets: wall time <= 0.9x Go's, user+sys CPU <= 0.5x Go's; without Go the
# ratios to curl are printed.
#
# Needs hyperfine (QV_SETUP_BENCH=1 ./scripts/setup.sh installs it).
# Environment: BUILD (default build), RUNS (default 100), WARMUP (default 10).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
runs="${RUNS:-100}"
warmup="${WARMUP:-10}"
quorvel="$build/quorvel"
gobench="$build/bench/go-cobra-bench"
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "tls: hyperfine is not installed (QV_SETUP_BENCH=1 ./scripts/setup.sh)" >&2
  exit 1
fi
if [ ! -x "$quorvel" ] || [ ! -x "$build/quorvel-standin" ]; then
  echo "tls: $quorvel or the stand-in not found; run 'make build' first" >&2
  exit 1
fi
have_go=0
if command -v go >/dev/null 2>&1 && "$root/bench/go-cobra/build.sh" "$gobench"; then have_go=1; fi

export QV_BINARY="$quorvel" QV_STANDIN="$build/quorvel-standin"
. "$root/bench/lib/standin.sh"
bench_start_standin tls --tls --job-seconds 0 --no-seed
ca="$(sed -n 's/^ca: //p' "$work/standin.out")"
[ -n "$ca" ] || { echo "tls: the stand-in named no CA file" >&2; exit 1; }

# The system's certificates plus the stand-in's CA, under hash names.
certs="$work/certs"
mkdir -p "$certs"
for f in /etc/ssl/certs/*.pem; do [ -e "$f" ] && ln -s "$(readlink -f "$f")" "$certs/$(basename "$f")"; done
cp "$ca" "$certs/quorvel-standin-ca.pem"
openssl rehash "$certs" 2>/dev/null || c_rehash "$certs" >/dev/null
echo "trust store: $(ls "$certs"/*.0 | wc -l) hashed certificates"

curl -fsS --capath "$certs" -X POST "$base/__control/jobs" -H 'Content-Type: application/json' \
  -d '{"id":"bench-tls","status":"succeeded"}' >/dev/null
job_url="$base/workspaces/ws-demo/multimedia/generations/bench-tls"
SSL_CERT_DIR="$certs" "$quorvel" job status bench-tls >/dev/null  # checked once: the timed runs ignore statuses

csv="$work/tls.csv"
set -- -n "quorvel job status" "env SSL_CERT_DIR=$certs $quorvel job status bench-tls" \
  -n "curl -s" "curl -s --capath $certs -H 'Authorization: Bearer qv-demo-token' -o /dev/null $job_url"
[ "$have_go" = 1 ] && set -- "$@" -n "go get" "env SSL_CERT_FILE=/nonexistent SSL_CERT_DIR=$certs $gobench get $job_url"
hyperfine -N -i --style basic --warmup "$warmup" --runs "$runs" --export-csv "$csv" "$@" >/dev/null

# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, -v have_go="$have_go" '
  NR == 1 { next }
  { mean[$1] = $2; median[$1] = $4; cpu[$1] = $5 + $6 }
  END {
    q = "quorvel job status"
    printf "one HTTPS request, ms per run    mean   median  user+sys\n"
    n = split("quorvel job status,curl -s,go get", order, ",")
    for (i = 1; i <= n; i++) {
      k = order[i]
      if (k in mean) printf "  %-28s %7.2f %8.2f %9.2f\n", k, mean[k] * 1000, median[k] * 1000, cpu[k] * 1000
    }
    printf "  %-28s wall %.2fx, user+sys %.2fx\n", "quorvel / curl", mean[q] / mean["curl -s"], cpu[q] / cpu["curl -s"]
    if (have_go == 1) {
      w = mean[q] / mean["go get"]; c = cpu[q] / cpu["go get"]
      printf "  quorvel / go: wall %.2fx (target <= 0.90: %s), user+sys %.2fx (target <= 0.50: %s)\n",
        w, (w <= 0.9 ? "met" : "NOT met"), c, (c <= 0.5 ? "met" : "NOT met")
    }
  }' "$csv"
