#!/bin/sh
# Start-up and one-request benchmark of the api module, in one hyperfine run:
#   quorvel version          a local command: libcurl must not be loaded
#   qv_api_bench get URL     one JSON GET through api::Client, printed as an
#                            envelope (the shape of a one-request command)
#   quorvel job status       the first real one-request command, against the
#                            stand-in service (when both are built)
# against the Go cobra reference program (bench/go-cobra): its `version` and
# its `get <url>` on the same servers (the stand-in answers Go's token-less
# GET with 401 and an error body, which Go prints as an error document).
# Targets: local command <= 0.5x Go's version, one request <= 1.0x Go's get.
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

# `job status` against the stand-in, when both exist.
standin_pid=""
job_cmd=""
standin=""
if [ -x "$build/quorvel-standin" ] && "$quorvel" job status --help >/dev/null 2>&1; then
  "$build/quorvel-standin" --port 0 --job-seconds 0 >"$scratch/standin" 2>/dev/null &
  standin_pid=$!
  for _ in $(seq 100); do [ -s "$scratch/standin" ] && break; sleep 0.05; done
  standin="$(head -n 1 "$scratch/standin")"
  curl -fsS -X POST "$standin/__control/jobs" -H 'Content-Type: application/json' \
    -d '{"id":"bench-job","status":"succeeded"}' >/dev/null
  job_cmd="$quorvel job status bench-job"
  job_url="$standin/workspaces/ws-demo/multimedia/generations/bench-job"
fi
cleanup_standin() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  cleanup
}
trap cleanup_standin EXIT

# Commands that make no request must not load libcurl.
if HOME="$scratch" LD_DEBUG=files "$quorvel" version 2>&1 >/dev/null | grep -q 'libcurl'; then
  curl_loaded="yes (FAULT)"
else
  curl_loaded="no"
fi

# The API base is the stand-in when there is one; `api get` names its
# server by absolute URL (no token goes there: another origin).
export HOME="$scratch" QUORVEL_API_URL="${standin:-$url}" QUORVEL_TOKEN=qv-demo-token QUORVEL_WORKSPACE=ws-demo
csv="$scratch/request.csv"
set -- -n "quorvel version" "$quorvel version" -n "api get" "$helper get $url/ping"
if [ -n "$job_cmd" ]; then
  # Checked once here, because the timed runs ignore exit statuses (Go's
  # token-less GET of the stand-in ends with status 1 by design).
  $job_cmd >/dev/null
  set -- "$@" -n "job status" "$job_cmd"
fi
if [ "$have_go" = 1 ]; then
  set -- "$@" -n "go version" "$gobench version" -n "go get" "$gobench get $url/ping"
  [ -n "$job_cmd" ] && set -- "$@" -n "go get stand-in" "$gobench get $job_url"
fi
hyperfine -N -i --style basic --warmup "$warmup" --runs "$runs" --export-csv "$csv" "$@" >/dev/null

echo "quorvel version loads libcurl: $curl_loaded"
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, -v have_go="$have_go" '
  NR == 1 { next }
  { mean[$1] = $2; sd[$1] = $3 }
  END {
    printf "mean wall time per run\n"
    n = split("quorvel version,api get,job status,go version,go get,go get stand-in", order, ",")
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
      if ("job status" in mean) {
        j = mean["job status"] / mean["go get stand-in"]
        printf "  job status / go get stand-in  %5.2fx  (target <= 1.00: %s)\n", j, (j <= 1.0 ? "met" : "NOT met")
      }
    }
  }' "$csv"
