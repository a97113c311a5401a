#!/bin/sh
# Start-up and one-request benchmark of the api module, in one hyperfine run:
#   quorvel version          a local command: libcurl must not be loaded
#   qv_api_bench get /ping   one JSON GET through api::Client, printed as an
#                            envelope (the shape of a one-request command)
# against the Go cobra reference program (bench/go-cobra): its `version` and
# its `get <url>`, all against the same loopback server. Targets: local
# command <= 0.5x Go's version, one request <= 1.0x Go's get.
#
# Environment: BUILD (default build), RUNS (default 200), WARMUP (default 20).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
runs="${RUNS:-200}"
warmup="${WARMUP:-20}"

quorvel="$build/quorvel"
helper="$build/bench/qv_api_bench"
gobench="$build/bench/go-cobra-bench"
if [ ! -x "$quorvel" ]; then
  echo "request: $quorvel not found; run 'make build' first" >&2
  exit 1
fi
cmake --build "$build" -j2 --target qv_api_bench qv_bench_server >/dev/null
have_go=0
if [ -x "$root/bench/go-cobra/build.sh" ]; then
  "$root/bench/go-cobra/build.sh" "$gobench" && have_go=1
else
  echo "request: bench/go-cobra is missing; timing quorvel alone" >&2
fi

scratch="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
"$build/bench/qv_bench_server" 0 >"$scratch/url" &
server=$!
for _ in $(seq 100); do [ -s "$scratch/url" ] && break; sleep 0.05; done
url="$(head -n 1 "$scratch/url")"

# Commands that make no request must not load libcurl.
if HOME="$scratch" LD_DEBUG=files "$quorvel" version 2>&1 >/dev/null | grep -q 'libcurl'; then
  curl_loaded="yes (FAULT)"
else
  curl_loaded="no"
fi

export HOME="$scratch" QUORVEL_API_URL="$url"
csv="$scratch/request.csv"
if [ "$have_go" = 1 ]; then
  hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-csv "$csv" \
    -n "quorvel version" "$quorvel version" \
    -n "api get" "$helper get /ping" \
    -n "go version" "$gobench version" \
    -n "go get" "$gobench get $url/ping" >/dev/null
else
  hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-csv "$csv" \
    -n "quorvel version" "$quorvel version" \
    -n "api get" "$helper get /ping" >/dev/null
fi

echo "quorvel version loads libcurl: $curl_loaded"
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, -v have_go="$have_go" '
  NR == 1 { next }
  { mean[$1] = $2; sd[$1] = $3 }
  END {
    printf "mean wall time per run\n"
    n = split("quorvel version,api get,go version,go get", order, ",")
    for (i = 1; i <= n; i++) {
      k = order[i]
      if (k in mean) printf "  %-16s %7.3f ms  (sd %.3f)\n", k, mean[k] * 1000, sd[k] * 1000
    }
    if (have_go == 1) {
      v = mean["quorvel version"] / mean["go version"]
      g = mean["api get"] / mean["go get"]
      printf "ratios\n"
      printf "  quorvel version / go version  %5.2fx  (target <= 0.50: %s)\n", v, (v <= 0.5 ? "met" : "NOT met")
      printf "  api get / go get              %5.2fx  (target <= 1.00: %s)\n", g, (g <= 1.0 ? "met" : "NOT met")
    }
  }' "$csv"
