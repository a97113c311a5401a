#!/bin/bash
# package_deb.sh BUILD_DIR: builds the Debian package of the build into a
# temporary directory with CPack, checks it with check_deb.sh and, when
# lintian is installed, with lintian; then checks that those checks catch
# broken packages (mutations.sh).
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
here=$(dirname "$0")
deb=$1
"$here/check_deb.sh" "$deb" || exit 1
if command -v lintian >/dev/null; then
  "$here/run_lintian.sh" "$deb" >"$out/lintian.txt" || { cat "$out/lintian.txt"; exit 1; }
  tail -n1 "$out/lintian.txt"
else
  echo "SKIP: lintian not installed (scripts/setup.sh installs it)"
fi
"$here/mutations.sh" "$deb"
