#!/bin/sh
# One-request benchmark: `quorvel job status` against the stand-in, beside
# `curl -s` of the same address and the Go cobra reference program's GET,
# first over plain HTTP, then over HTTPS (the stand-in's --tls).
#
# Over HTTPS every program trusts the stand-in's CA through one hashed
# directory that also holds all of the system's certificates (made with
# `openssl rehash`), so each pays for a realistic trust store: quorvel and
# curl through OpenSSL's hash lookup (SSL_CERT_DIR / --capath), Go by reading
# the directory.
# Targets over HTTPS: wall time <= 0.9x Go's, user+sys CPU <= 0.5x Go's.
# Over plain HTTP the ratio to Go is printed for reference.
#
# Needs hyperfine and Go (QV_SETUP_BENCH=1 ./scripts/setup.sh installs them);
# without Go the ratios to curl are printed.
# Environment: BUILD (default build), RUNS (default 100), WARMUP (default 10).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
runs="${RUNS:-100}"
# Each program trusts exactly what it is given below. Trust settings in the
# caller's environment (some machines export SSL_CERT_FILE to every program)
# would make quorvel read the whole system bundle instead of the directory.
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE
warmup="${WARMUP:-10}"
quorvel="$build/quorvel"
gobench="$build/bench/go-cobra-bench"
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "https: hyperfine is not installed (QV_SETUP_BENCH=1 ./scripts/setup.sh)" >&2
  exit 1
fi
if [ ! -x "$quorvel" ] || [ ! -x "$build/quorvel-standin" ]; then
  echo "https: $quorvel or the stand-in not found; run 'make build' first" >&2
  exit 1
fi
have_go=0
if command -v go >/dev/null 2>&1 && "$root/bench/go-cobra/build.sh" "$gobench"; then have_go=1; fi

export QV_BINARY="$quorvel" QV_STANDIN="$build/quorvel-standin"
. "$root/bench/lib/standin.sh"

# report TITLE CSV: the table and the ratios of one hyperfine run.
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
report() {
  awk -F, -v have_go="$have_go" -v title="$1" -v targets="$3" '
    NR == 1 { next }
    { mean[$1] = $2; median[$1] = $4; cpu[$1] = $5 + $6 }
    END {
      q = "quorvel job status"
      printf "%s, ms per run    mean   median  user+sys\n", title
      n = split("quorvel job status,curl -s,go get", order, ",")
      for (i = 1; i <= n; i++) {
        k = order[i]
        if (k in mean) printf "  %-28s %7.2f %8.2f %9.2f\n", k, mean[k] * 1000, median[k] * 1000, cpu[k] * 1000
      }
      printf "  %-28s wall %.2fx, user+sys %.2fx\n", "quorvel / curl", mean[q] / mean["curl -s"], cpu[q] / cpu["curl -s"]
      if (have_go == 1) {
        w = mean[q] / mean["go get"]; wm = median[q] / median["go get"]; c = cpu[q] / cpu["go get"]
        if (targets == 1) {
          printf "  quorvel / go: wall %.2fx (median %.2fx; target <= 0.90: %s), user+sys %.2fx (target <= 0.50: %s)\n",
            w, wm, (w <= 0.9 ? "met" : "NOT met"), c, (c <= 0.5 ? "met" : "NOT met")
        } else {
          printf "  quorvel / go: wall %.2fx (median %.2fx), user+sys %.2fx\n", w, wm, c
        }
      }
    }' "$2"
}

# measure TITLE ID TARGETS CURL_TRUST ENV: seeds a finished job ID on the
# stand-in at $base, checks the command once, then times the three programs
# in one hyperfine run and reports. CURL_TRUST goes to curl's command line,
# ENV (a list of NAME=VALUE) to quorvel's and Go's environment.
measure() {
  title=$1 id=$2 targets=$3 curl_trust=$4 vars=$5
  # shellcheck disable=SC2086
  curl -fsS $curl_trust -X POST "$base/__control/jobs" -H 'Content-Type: application/json' \
    -d "{\"id\":\"$id\",\"status\":\"succeeded\"}" >/dev/null
  job_url="$base/workspaces/ws-demo/multimedia/generations/$id"
  # shellcheck disable=SC2086
  env $vars "$quorvel" job status "$id" >/dev/null  # checked once: the timed runs ignore statuses
  csv="$work/$id.csv"
  set -- -n "quorvel job status" "env $vars $quorvel job status $id" \
    -n "curl -s" "curl -s $curl_trust -H 'Authorization: Bearer qv-demo-token' -o /dev/null $job_url"
  [ "$have_go" = 1 ] && set -- "$@" -n "go get" "env $vars SSL_CERT_FILE=/nonexistent $gobench get $job_url"
  hyperfine -N -i --style basic --warmup "$warmup" --runs "$runs" --export-csv "$csv" "$@" >/dev/null
  report "$title" "$csv" "$targets"
}

# ---- plain HTTP (in a subshell: a stand-in of its own, cleaned up on leaving)
(
  bench_start_standin http --job-seconds 0 --no-seed
  measure "one HTTP request" bench-http 0 "" ""
)

# ---- HTTPS
bench_start_standin tls --tls --job-seconds 0 --no-seed
ca="$(sed -n 's/^ca: //p' "$work/standin.out")"
[ -n "$ca" ] || { echo "https: the stand-in named no CA file" >&2; exit 1; }

# The system's certificates plus the stand-in's CA, under hash names.
certs="$work/certs"
mkdir -p "$certs"
for f in /etc/ssl/certs/*.pem; do [ -e "$f" ] && ln -s "$(readlink -f "$f")" "$certs/$(basename "$f")"; done
cp "$ca" "$certs/quorvel-standin-ca.pem"
openssl rehash "$certs" 2>/dev/null || c_rehash "$certs" >/dev/null
echo "trust store: $(ls "$certs"/*.0 | wc -l) hashed certificates"
measure "one HTTPS request" bench-tls 1 "--capath $certs" "SSL_CERT_DIR=$certs"
