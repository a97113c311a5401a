#!/bin/sh
# Where the start of the first request goes on plain HTTP: loading Debian's
# libcurl (about 30 shared libraries: TLS, SSH, LDAP, Kerberos, IDN, RTMP...)
# with dlopen, and its global initialisation, in one hyperfine run:
#   exec only                        the floor (a program that loads nothing)
#   libcurl, RTLD_LAZY               how src/api loads it
#   libcurl, RTLD_NOW                every symbol bound at load (LD_BIND_NOW)
#   libcurl, RTLD_LAZY + global_init what the first request pays before sending
#   libcurl-gnutls, lazy + init      Debian's other flavour, for comparison
#   libssl alone                     the TLS stack by itself
# Prints milliseconds (median) and user+sys CPU per run.
#
# Environment: BUILD (default build), RUNS (default 200), WARMUP (default 20).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
runs="${RUNS:-200}"
warmup="${WARMUP:-20}"
if ! command -v hyperfine >/dev/null 2>&1; then
  echo "curl_load: hyperfine is not installed (QV_SETUP_BENCH=1 ./scripts/setup.sh)" >&2
  exit 1
fi
cmake --build "$build" --target qv_dlopen_bench >/dev/null
b="$build/bench/qv_dlopen_bench"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
csv="$scratch/load.csv"
echo "libcurl.so.4 needs $(ldd /usr/lib/x86_64-linux-gnu/libcurl.so.4 2>/dev/null | grep -c '=>') shared libraries"
set -- -n "exec only" "$b none" \
  -n "libcurl lazy" "$b libcurl.so.4 lazy" \
  -n "libcurl now" "$b libcurl.so.4 now" \
  -n "libcurl lazy + init" "$b libcurl.so.4 lazy init"
[ -e /usr/lib/x86_64-linux-gnu/libcurl-gnutls.so.4 ] &&
  set -- "$@" -n "libcurl-gnutls lazy + init" "$b libcurl-gnutls.so.4 lazy init"
set -- "$@" -n "libssl alone" "$b libssl.so.3 lazy"
hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-csv "$csv" "$@" >/dev/null
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, '
  NR == 1 { next }
  { printf "  %-28s median %6.2f ms  min %6.2f ms  user+sys %6.2f ms\n", $1, $4 * 1000, $7 * 1000, ($5 + $6) * 1000 }
' "$csv"
