#!/bin/bash
# run_lintian.sh PACKAGE.deb: Debian's package checker on the package. Fails
# on any error, and on any warning but those listed below, each of which
# README.md lists with the reason it stays. Informational tags are shown and
# pass. Bounded: lintian takes seconds; ten minutes means it hangs.
set -u
deb=${1:?usage: run_lintian.sh PACKAGE.deb}
if ! command -v lintian >/dev/null; then
  echo "FAIL: lintian is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
# Warnings that stay, by tag.
allowed_warnings=""
out=$(timeout 600 lintian --display-info --no-tag-display-limit "$deb" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -eq 124 ]; then
  echo "FAIL: lintian did not finish in ten minutes" >&2
  exit 1
fi
failures=0
while IFS= read -r line; do
  case $line in
    E:*)
      echo "FAIL: lintian error: $line" >&2
      failures=$((failures + 1))
      ;;
    W:*)
      tag=$(printf '%s\n' "$line" | awk '{print $3}')
      case " $allowed_warnings " in
        *" $tag "*) ;;
        *)
          echo "FAIL: lintian warning not listed in README.md: $line" >&2
          failures=$((failures + 1))
          ;;
      esac
      ;;
  esac
done <<<"$out"
# lintian's own failure (a package it cannot read) with no tag to show.
if [ "$failures" -eq 0 ] && [ "$status" -ne 0 ] && ! grep -qE '^(E|W):' <<<"$out"; then
  echo "FAIL: lintian exited with status $status" >&2
  failures=1
fi
[ "$failures" -eq 0 ] || exit 1
echo "lintian: no errors$( [ -n "$allowed_warnings" ] && echo ", only the listed warnings") on $(basename "$deb")"
