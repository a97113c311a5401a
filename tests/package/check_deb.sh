#!/bin/bash
# check_deb.sh PACKAGE.deb: the control fields of the Debian package, then its
# files unpacked into a clean directory: the installed binary runs, its pages
# render and its completion script works from there.
set -u
deb=${1:?usage: check_deb.sh PACKAGE.deb}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CACHE_HOME=$work/cache LC_ALL=C.UTF-8
mkdir -p "$HOME"
. "$(dirname "$0")/lib.sh"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvel ] || fail "Package: $(field Package)"
version=$(field Version)
arch=$(field Architecture)
[ "$(basename "$deb")" = "quorvel_${version}_${arch}.deb" ] ||
  fail "file name $(basename "$deb") is not quorvel_${version}_${arch}.deb"
[ "$arch" = "$(dpkg --print-architecture)" ] || fail "Architecture: $arch"
for key in Maintainer Section Description; do
  [ -n "$(field "$key")" ] || fail "no $key field"
done
# The description: the synopsis on the first line, then an extended text that
# does not repeat it, each line of which starts with exactly one space (" ."
# separates paragraphs).
description=$(field Description)
synopsis=$(printf '%s\n' "$description" | head -n1)
extended=$(printf '%s\n' "$description" | sed 1d)
[ -n "$extended" ] || fail "the description has no extended text"
[ "$(printf '%s\n' "$extended" | head -n1 | sed 's/^ *//')" != "$synopsis" ] ||
  fail "the description repeats its synopsis"
while IFS= read -r line; do
  case $line in
    " "[!\ ]*) ;;
    *) fail "extended description line does not start with one space: '$line'" ;;
  esac
done <<<"$extended"
# libcurl is loaded at run time, so it must be declared by hand; the rest
# comes from the libraries the binary links.
depends=$(field Depends)
for dep in libcurl4 libc6 libssl3; do
  printf '%s\n' "$depends" | tr ',' '\n' | grep -qE "^ *$dep( |$)" || fail "Depends lacks $dep: $depends"
done

dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x failed"
check_tree "$work/root" /usr
# The package's version is the binary's own, in Debian form.
number=$(printf '%s' "$version" | grep -oE '^[0-9]+(\.[0-9]+)*')
"$work/root/usr/bin/quorvel" version | grep -qE "\"version\": \"v?$number" ||
  fail "quorvel version does not report $number"
[ "$failures" -eq 0 ] || exit 1
echo "package $(basename "$deb") OK"
