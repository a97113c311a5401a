#!/bin/bash
# check_install.sh BUILD_DIR: installs the build with `cmake --install` under
# a prefix inside a temporary DESTDIR and checks the installed tree (binary,
# manual pages, completion scripts).
set -u
build=${1:?usage: check_install.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CACHE_HOME=$work/cache LC_ALL=C.UTF-8
mkdir -p "$HOME"
. "$(dirname "$0")/lib.sh"

prefix=/opt/quorvel-test
if ! DESTDIR="$work/root" cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install failed"
  exit 1
fi
check_tree "$work/root" "$prefix"
[ "$failures" -eq 0 ] || exit 1
echo "install tree OK"
