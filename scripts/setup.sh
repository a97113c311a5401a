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
#          the Debian package with it.
# Idempotent; runs `apt-get update` only when a package is missing. Works as
# root or through sudo.
set -eu
PACKAGES="g++ cmake make pkg-config git nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libcurl4
libssl-dev zlib1g-dev ca-certificates"
case "${QV_SETUP_PROFILE:-test}" in
  build) ;;
  demo) PACKAGES="$PACKAGES curl" ;;
  test) PACKAGES="$PACKAGES curl libgtest-dev chromium man-db dpkg-dev file bash-completion lintian" ;;
  *) echo "setup.sh: QV_SETUP_PROFILE is build, demo or test, not \"$QV_SETUP_PROFILE\"" >&2; exit 2 ;;
esac
if [ "${QV_SETUP_BENCH:-0}" = "1" ]; then
  PACKAGES="$PACKAGES golang-go golang-github-spf13-cobra-dev hyperfine time python3"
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
if [ -z "$missing" ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
echo "installing:$missing" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
