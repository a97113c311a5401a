#!/bin/sh
# Builds and runs every libFuzzer target of tests/fuzz for SECONDS each.
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS] [JOBS] [TARGET...]
# The seed corpus of a target is tests/fuzz/corpus/<target>; inputs the run
# finds interesting go to BUILD_DIR/fuzz/corpus/<target> (the repository's
# seeds are never changed), a crash to BUILD_DIR/fuzz/crash-* with the
# failing input, which then becomes a unit test.
set -eu
build=$1
seconds=${2:-600}
jobs=${3:-2}
shift $(( $# < 3 ? $# : 3 ))
root=$(cd "$(dirname "$0")/.." && pwd)
targets="$*"
if [ -z "$targets" ]; then
  targets=$(cd "$root/tests/fuzz" && ls *.cpp | sed 's/\.cpp$//')
fi
cmake --build "$build" -j "$jobs" --target $targets
status=0
for t in $targets; do
  work="$build/fuzz/corpus/$t"
  mkdir -p "$work"
  echo "== $t: $seconds s" >&2
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz/" "$work" "$root/tests/fuzz/corpus/$t"; then
    echo "== $t: FINDING (see $build/fuzz/)" >&2
    status=1
  fi
done
exit $status
