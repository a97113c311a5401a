#!/bin/sh
# Runs every benchmark script in bench/ (each prints its own ratios).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
status=0
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = "run.sh" ] && continue
  echo "== $(basename "$script")"
  "$script" || status=1
done
exit $status
