#!/bin/sh
# Installs the Debian packages one use of the tree needs, chosen by
# QV_SETUP_PROFILE:
#   build  what configuring and building the client, its manual pages and
#          the stand-in take (`make install`);
#   demo   that plus curl, which "Try it locally" in README.md uses to read
#          the stand-in's sign-in page (`make demo`);
#   test   everything the tests need as well, the default (`make test`, CI):
#          GoogleTest; chromium, as the login test signs in through a real
#          browser; man-db, dpkg-dev and file, as the install and package tests
#          render the manual pages and build the Debian package with its
#          library dependencies; bash-completion, as the completion test runs
#          the bash script with it loaded; lintian, as the package test checks
#          the Debian package with it; Node.js and npm, with the MCP clients
#          the mcp tests drive the server with (tests/mcp/node_modules, as
#          tests/mcp/package-lock.json pins them).
# Idempotent; runs `apt-get update` only when a package is missing, and
# `npm ci` only when the lockfile changed since the last install. Works as
# root or through sudo.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
MCP_CLIENTS=0
PACKAGES="g++ cmake make pkg-config git nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libcurl4
libssl-dev zlib1g-dev ca-certificates"
case "${QV_SETUP_PROFILE:-test}" in
  build) ;;
  demo) PACKAGES="$PACKAGES curl" ;;
  test)
    PACKAGES="$PACKAGES curl libgtest-dev chromium man-db dpkg-dev file bash-completion lintian"
    MCP_CLIENTS=1
    ;;
  *) echo "setup.sh: QV_SETUP_PROFILE is build, demo or test, not \"$QV_SETUP_PROFILE\"" >&2; exit 2 ;;
esac
if [ "${QV_SETUP_BENCH:-0}" = "1" ]; then
  PACKAGES="$PACKAGES golang-go golang-github-spf13-cobra-dev hyperfine time python3"
fi
if [ "${QV_SETUP_TIDY:-0}" = "1" ]; then
  # clang-tidy, for `make tidy` (scripts/tidy.sh runs clang-tidy-14).
  PACKAGES="$PACKAGES clang-tidy-14"
fi
if [ "${QV_SETUP_FUZZ:-0}" = "1" ]; then
  # clang with libFuzzer and its sanitizer runtimes, for `make fuzz`.
  PACKAGES="$PACKAGES clang libclang-rt-14-dev"
fi
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# Any node and npm on PATH will do (some Node.js packages bring their own
# npm); Debian's are installed only where there is none.
if [ "$MCP_CLIENTS" = "1" ]; then
  command -v node >/dev/null 2>&1 || missing="$missing nodejs"
  command -v npm >/dev/null 2>&1 || missing="$missing npm"
fi
if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  echo "installing:$missing" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
# The MCP clients, exactly as the lockfile pins them. node_modules keeps a
# copy of the lockfile it was installed from, so an unchanged lockfile with
# its modules in place costs nothing.
if [ "$MCP_CLIENTS" = "1" ]; then
  MCP_DIR="$ROOT/tests/mcp"
  if ! cmp -s "$MCP_DIR/package-lock.json" "$MCP_DIR/node_modules/.installed-lock.json"; then
    echo "installing the MCP test clients: npm ci in tests/mcp" >&2
    npm ci --prefix "$MCP_DIR" --no-audit --no-fund --loglevel=error >&2
    cp "$MCP_DIR/package-lock.json" "$MCP_DIR/node_modules/.installed-lock.json"
  fi
fi
