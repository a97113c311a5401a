#!/bin/bash
# mutations.sh PACKAGE.deb: the package checks must catch each fault a
# package can ship with. Each row breaks one thing and names the messages
# (separated by ";") check_deb.sh must fail with. Rows of one group are
# applied together to one copy of the good package, which is packed again
# and checked once (quick form): a fault cannot hide another's message, only
# make a row fail, and three checks cost far less than one per row. The last
# row expects lintian to reject a page left uncompressed.
set -u
deb=${1:?usage: mutations.sh PACKAGE.deb}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

man1=usr/share/man/man1
doc=usr/share/doc/quorvel

# The root page with one section heading removed.
drop_heading() {
  local page=$1/$man1/quorvel.1.gz
  gzip -dc "$page" | grep -vx ".SH $2" | gzip -9n >"$page.new" && mv "$page.new" "$page"
}

# A binary built without any hardening, needing libm besides libc.
unhardened_binary() {
  local cc=${CC:-cc}
  printf 'int main(void) { return 0; }\n' |
    "$cc" -x c -O0 -no-pie -fno-stack-protector -U_FORTIFY_SOURCE -o "$1/usr/bin/quorvel" - \
      -Wl,-z,norelro -Wl,-z,lazy -Wl,--no-as-needed -lm
}

mutate() {
  local dir=$1
  case $2 in
    uncompressed_page) gzip -d "$dir/$man1/quorvel-job.1.gz" ;;
    timestamped_page) gzip -d "$dir/$man1/quorvel-version.1.gz" && touch -d 2026-01-02 "$dir/$man1/quorvel-version.1" &&
      gzip -9 "$dir/$man1/quorvel-version.1" ;;
    fast_compressed_page) gzip -d "$dir/$man1/quorvel-models.1.gz" && gzip -1n "$dir/$man1/quorvel-models.1" ;;
    no_doctor_page) rm "$dir/$man1/quorvel-doctor.1.gz" ;;
    no_env_page) rm "$dir/$man1/quorvel-env.1.gz" ;;
    no_env_set_page) rm "$dir/$man1/quorvel-env-set.1.gz" ;;
    no_exit_status) drop_heading "$dir" "EXIT STATUS" ;;
    no_environment) drop_heading "$dir" ENVIRONMENT ;;
    no_files) drop_heading "$dir" FILES ;;
    no_copyright) rm "$dir/$doc/copyright" ;;
    copyright_free_form) sed -i 1d "$dir/$doc/copyright" ;;
    no_changelog) rm "$dir/$doc/changelog.gz" ;;
    synopsis_repeated) sed -i "/^Description: /{p;s/^Description:/ /}" "$dir/DEBIAN/control" ;;
    unhardened_binary) unhardened_binary "$dir" ;;
    *) echo "unknown mutation $2" >&2; return 1 ;;
  esac
}

# Unpacks the good package into dir, applies the given mutations and packs
# it again; prints the new package's path.
mutant() {
  local dir=$work/$1 name
  shift
  rm -rf "$dir" "$dir.out"
  mkdir -p "$dir.out"
  dpkg-deb -R "$deb" "$dir" || return 1
  for name in "$@"; do
    mutate "$dir" "$name" || return 1
  done
  dpkg-deb --root-owner-group -Znone -b "$dir" "$dir.out/" >/dev/null 2>"$work/pack.err" || {
    cat "$work/pack.err" >&2
    return 1
  }
  printf '%s\n' "$dir.out"/quorvel_*.deb
}

rows=$(cat <<'ROWS'
pages|uncompressed_page|unexpected installed file /usr/share/man/man1/quorvel-job.1
pages|timestamped_page|quorvel-version.1.gz is not compressed as gzip -9n
pages|fast_compressed_page|quorvel-models.1.gz is not compressed as gzip -9n
pages|no_doctor_page|no manual page quorvel-doctor.1.gz
pages|no_env_set_page|no manual page quorvel-env-set.1.gz
sections|no_env_page|no manual page quorvel-env.1.gz
sections|no_exit_status|quorvel.1 has no EXIT STATUS section
sections|no_environment|quorvel.1 has no ENVIRONMENT section
sections|no_files|quorvel.1 has no FILES section
sections|no_copyright|no copyright file
sections|no_changelog|no changelog
sections|synopsis_repeated|the description repeats its synopsis
binary|copyright_free_form|copyright file is not in the machine-readable format
binary|unhardened_binary|not a position-independent executable;not linked with -z now;no read-only relocations;calls no checked libc function;no stack protector;needs more than libc at start-up: libm.so.6
ROWS
)
if ! command -v "${CC:-cc}" >/dev/null; then
  echo "SKIP: unhardened_binary (no C compiler)"
  rows=$(grep -v '|unhardened_binary|' <<<"$rows")
fi

for group in $(cut -d'|' -f1 <<<"$rows" | uniq); do
  names=$(awk -F'|' -v g="$group" '$1 == g {print $2}' <<<"$rows")
  # shellcheck disable=SC2086  # one mutation name per word
  if ! pkg=$(mutant "$group" $names); then
    fail "$group: could not build the broken package"
    continue
  fi
  if QV_PACKAGE_CHECK=quick "$here/check_deb.sh" "$pkg" >"$work/out.txt" 2>"$work/err.txt"; then
    fail "$group: check_deb.sh accepted the broken package"
    continue
  fi
  while IFS='|' read -r _ name expect; do
    IFS=';' read -ra wants <<<"$expect"
    for want in "${wants[@]}"; do
      grep -qF -- "$want" "$work/err.txt" || fail "$name: no '$want' in: $(cat "$work/err.txt")"
    done
  done < <(awk -F'|' -v g="$group" '$1 == g' <<<"$rows")
done

if command -v lintian >/dev/null; then
  if pkg=$(mutant lintian uncompressed_page); then
    if "$here/run_lintian.sh" "$pkg" >"$work/out.txt" 2>"$work/err.txt"; then
      fail "lintian accepted a package with an uncompressed page"
    else
      grep -q 'uncompressed-manual-page' "$work/err.txt" || fail "lintian failed without uncompressed-manual-page: $(cat "$work/err.txt")"
    fi
  else
    fail "lintian: could not build the broken package"
  fi
else
  echo "SKIP: lintian row (lintian not installed)"
fi
[ "$failures" -eq 0 ] || exit 1
echo "every broken package was caught"
