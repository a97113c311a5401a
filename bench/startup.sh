#!/bin/sh
# Start-up benchmark: times `quorvel version` against the cost of exec
# (/bin/true) and a minimal Go cobra program of the same shape, in one
# hyperfine run, and prints the ratios. Agents start quorvel thousands of
# times, so `quorvel version` should stay within 0.5x of the Go program.
#
# Environment: BUILD (default build), RUNS (default 300), WARMUP (default 30).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
runs="${RUNS:-300}"
warmup="${WARMUP:-30}"

quorvel="$build/quorvel"
gobench="$build/bench/go-cobra-bench"
if [ ! -x "$quorvel" ]; then
  echo "startup: $quorvel not found; run 'make build' first" >&2
  exit 1
fi
"$root/bench/go-cobra/build.sh" "$gobench"

# A private HOME: `version` must not depend on (or touch) any configuration.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
csv="$scratch/startup.csv"

HOME="$scratch" hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-csv "$csv" \
  -n "quorvel version" "$quorvel version" \
  -n "/bin/true" "/bin/true" \
  -n "go cobra version" "$gobench version"

# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, '
  NR == 1 { next }
  { mean[$1] = $2; median[$1] = $4 }
  END {
    q = mean["quorvel version"]; t = mean["/bin/true"]; g = mean["go cobra version"]
    printf "\nstart-up (mean wall time per run)\n"
    printf "  quorvel version    %7.3f ms\n", q * 1000
    printf "  /bin/true          %7.3f ms\n", t * 1000
    printf "  go cobra version   %7.3f ms\n", g * 1000
    printf "ratios\n"
    printf "  quorvel / true     %6.2fx\n", q / t
    printf "  go cobra / true    %6.2fx\n", g / t
    printf "  quorvel / go cobra %6.2fx  (target <= 0.50: %s)\n", q / g, (q / g <= 0.5 ? "met" : "NOT met")
    printf "  above exec: quorvel %.3f ms, go cobra %.3f ms\n", (q - t) * 1000, (g - t) * 1000
  }' "$csv"
