#!/bin/sh
# Start-up benchmark: times `quorvel version` against the cost of exec
# (/bin/true) and a minimal Go cobra program of the same shape, in one
# hyperfine run, and prints the ratios. Agents start quorvel thousands of
# times, so `quorvel version` should stay within 0.5x of the Go program's
# median and within 1.3x of /bin/true's (exec itself is the floor). The
# executable links neither libcrypto nor libcurl nor an HTTP server library:
# they are loaded when a command first needs them; libm and the C++ runtime
# are linked statically. The script checks both.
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
# Libraries loaded at exec (the lazily loaded ones must not be among them).
libs="$(ldd "$quorvel" | awk '{ print $1 }' | tr '\n' ' ')"
echo "loaded at exec: $libs"
case "$libs" in
  *libcrypto* | *libssl* | *libcurl* | *httplib*) echo "startup: a lazily loaded library is linked at exec" >&2 ;;
  *libm.so* | *libstdc++*) echo "startup: libm or the C++ runtime is loaded at exec (both are linked statically)" >&2 ;;
esac

# A private HOME: `version` must not depend on (or touch) any configuration.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
csv="$scratch/startup.csv"

HOME="$scratch" hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-csv "$csv" \
  -n "quorvel version" "$quorvel version" \
  -n "/bin/true" "/bin/true" \
  -n "go cobra version" "$gobench version" </dev/null

# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
# The verdict uses the medians and the CPU time (user+sys): on a shared
# machine the wall-clock mean follows the other processes more than the
# programs measured.
awk -F, '
  NR == 1 { next }
  { mean[$1] = $2; median[$1] = $4; cpu[$1] = $5 + $6; min[$1] = $7 }
  function row(label, k) {
    printf "  %-18s %8.3f %8.3f %8.3f %8.3f\n", label, mean[k] * 1000, median[k] * 1000, min[k] * 1000, cpu[k] * 1000
  }
  function ratio(label, a, b) {
    printf "  %-20s %6.2fx %6.2fx %6.2fx %6.2fx\n", label, mean[a] / mean[b], median[a] / median[b], min[a] / min[b],
      cpu[a] / cpu[b]
  }
  END {
    q = "quorvel version"; t = "/bin/true"; g = "go cobra version"
    printf "\nstart-up, ms per run    mean   median      min  user+sys\n"
    row(q, q); row(t, t); row("go cobra version", g)
    printf "ratios                   mean   median      min  user+sys\n"
    ratio("quorvel / true", q, t); ratio("go cobra / true", g, t); ratio("quorvel / go cobra", q, g)
    r = median[q] / median[g]; c = cpu[q] / cpu[g]
    printf "quorvel version / go cobra version, target <= 0.50: median %.2fx (%s), user+sys %.2fx (%s)\n",
      r, (r <= 0.5 ? "met" : "NOT met"), c, (c <= 0.5 ? "met" : "NOT met")
    t2 = median[q] / median[t]
    printf "quorvel version / /bin/true, target <= 1.30: median %.2fx (%s)\n", t2, (t2 <= 1.3 ? "met" : "NOT met")
  }' "$csv"
