#!/bin/bash
# package_deb.sh BUILD_DIR: builds the Debian package of the build into a
# temporary directory with CPack and checks it with check_deb.sh.
set -u
build=${1:?usage: package_deb.sh BUILD_DIR}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  echo "FAIL: cpack failed" >&2
  exit 1
fi
set -- "$out"/quorvel_*.deb
if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then
  echo "FAIL: cpack made no single quorvel_*.deb: $(ls "$out")" >&2
  exit 1
fi
"$(dirname "$0")/check_deb.sh" "$1"
