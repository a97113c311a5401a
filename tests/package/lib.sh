# Checks of an installed quorvel tree, shared by check_install.sh (a
# `cmake --install` into a temporary DESTDIR) and check_deb.sh (the files of
# the Debian package). Sourced by bash; each failed check is counted in
# `failures` and reported on standard error.

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Only the binary, the completion scripts, the compressed manual pages, the
# copyright file and the changelog are installed; nothing else of the build
# (the stand-in, generators, tests), and no page uncompressed.
check_file_list() {
  local root=$1 prefix=$2 f rel
  while IFS= read -r f; do
    rel=${f#"$root"}
    case $rel in
      "$prefix/bin/quorvel" | "$prefix/share/bash-completion/completions/quorvel" | \
        "$prefix/share/zsh/vendor-completions/_quorvel" | \
        "$prefix/share/fish/vendor_completions.d/quorvel.fish" | "$prefix/share/man/man1/"*.1.gz | \
        "$prefix/share/doc/quorvel/copyright" | "$prefix/share/doc/quorvel/changelog.gz") ;;
      *) fail "unexpected installed file $rel" ;;
    esac
  done < <(find "$root" -type f -o -type l)
}

# A file as `gzip -9n` writes it: deflate, no stored name, a zero time stamp
# and the "maximum compression" mark, so that it is reproducible; and it
# decompresses.
check_gzip_9n() {
  local file=$1 header
  header=$(od -An -tx1 -N10 "$file" | tr -d ' \n')
  case $header in
    1f8b0800000000000203) ;;
    1f8b*) fail "$(basename "$file") is not compressed as gzip -9n (header $header)" ;;
    *) fail "$(basename "$file") is not gzip-compressed" ;;
  esac
  gzip -t "$file" 2>/dev/null || fail "$(basename "$file") does not decompress"
}

# The installed binary answers `version` with a success document.
check_version() {
  local bin=$1 out
  if ! out=$("$bin" version 2>"$work/version.err"); then
    fail "quorvel version exited with an error: $(cat "$work/version.err")"
    return
  fi
  case $out in
    *'"success": true'*'"version": "'*) ;;
    *) fail "quorvel version printed: $out" ;;
  esac
}

# Every page is compressed as gzip -9n.
check_pages_compressed() {
  local mandir=$1 page n=0
  for page in "$mandir"/*.1.gz; do
    [ -f "$page" ] || continue
    n=$((n + 1))
    check_gzip_9n "$page"
  done
  [ "$n" -gt 0 ] || fail "no compressed manual pages in $mandir"
}

# Every page renders with man(1) without a warning and is not empty.
check_pages_render() {
  local mandir=$1 page err n=0
  for page in "$mandir"/*.1.gz; do
    [ -f "$page" ] || continue
    n=$((n + 1))
    err=$(MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" 2>&1 >"$work/page.txt")
    [ -z "$err" ] || fail "$(basename "$page") renders with warnings: $err"
    [ -s "$work/page.txt" ] || fail "$(basename "$page") renders empty"
  done
  [ "$n" -gt 0 ] || fail "no manual pages in $mandir"
}

# Walks the commands that help lists, from the root down: each has a page,
# and each flag its help shows appears in the rendered page.
check_pages_match_help() {
  local bin=$1 mandir=$2
  shift 2
  local name=quorvel word help flag sub
  for word in "$@"; do name=$name-$word; done
  if [ ! -f "$mandir/$name.1.gz" ]; then
    fail "no manual page $name.1.gz for 'quorvel $*'"
    return
  fi
  help=$("$bin" "$@" --help 2>&1)
  MANWIDTH=1000 man -E UTF-8 -l "$mandir/$name.1.gz" 2>/dev/null >"$work/rendered.txt"
  for flag in $(printf '%s\n' "$help" | sed -n '/^Flags:/,/^$/p' | grep -oE -- '--[a-z][a-z0-9-]*'); do
    grep -qF -- "$flag" "$work/rendered.txt" || fail "$name.1 does not show $flag"
  done
  for sub in $(printf '%s\n' "$help" | sed -n '/^Available Commands:/,/^$/p' | sed '1d' | awk '{print $1}'); do
    [ "$sub" = help ] && continue
    check_pages_match_help "$bin" "$mandir" "$@" "$sub"
  done
}

# quorvel(1) ends with what no command's help says: the exit statuses, the
# variables read and the files used. The hidden commands a user is pointed
# at (`env` in the README, `doctor` in error messages) have pages too.
check_root_page() {
  local bin=$1 mandir=$2 heading item
  MANWIDTH=1000 man -E UTF-8 -l "$mandir/quorvel.1.gz" 2>/dev/null >"$work/root.txt"
  for heading in "EXIT STATUS" ENVIRONMENT FILES; do
    grep -qx "$heading" "$work/root.txt" || fail "quorvel.1 has no $heading section"
  done
  for item in QUORVEL_TOKEN XDG_CACHE_HOME "~/.quorvel/config.json" "~/.quorvel/history/" CONCURRENCY_LIMIT_REACHED; do
    grep -qF -- "$item" "$work/root.txt" || fail "quorvel.1 does not mention $item"
  done
  check_pages_match_help "$bin" "$mandir" env
  check_pages_match_help "$bin" "$mandir" doctor
}

# The documentation directory: a machine-readable copyright file naming the
# license, and the changelog compressed like the pages, its first line the
# entry of a quorvel version.
check_docs() {
  local doc=$1 first
  if [ ! -f "$doc/copyright" ]; then
    fail "no copyright file $doc/copyright"
  else
    head -n1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      fail "copyright file is not in the machine-readable format"
    grep -qx 'License: Expat' "$doc/copyright" || fail "copyright file names no Expat (MIT) license"
  fi
  if [ ! -f "$doc/changelog.gz" ]; then
    fail "no changelog $doc/changelog.gz"
    return
  fi
  check_gzip_9n "$doc/changelog.gz"
  first=$(gzip -dc "$doc/changelog.gz" 2>/dev/null | head -n1)
  printf '%s\n' "$first" | grep -qE '^quorvel \([0-9][^ )]*\) [a-z]+; urgency=[a-z]+$' ||
    fail "changelog starts with: $first"
}

# The binary is hardened as Debian's are, and still needs no library at exec
# but libc: a position-independent executable, relocations read-only and
# bound at start-up, checked libc calls and a stack protector in use.
check_hardening() {
  local bin=$1 needed
  readelf -hW "$bin" | grep -qE 'Type: +DYN' || fail "quorvel is not a position-independent executable"
  readelf -dW "$bin" | grep -qE 'FLAGS_1.*PIE' || fail "quorvel has no PIE flag"
  readelf -dW "$bin" | grep -qE '\((FLAGS|FLAGS_1)\).*(BIND_NOW|NOW)' || fail "quorvel is not linked with -z now"
  readelf -lW "$bin" | grep -q GNU_RELRO || fail "quorvel has no read-only relocations (-z relro)"
  readelf --dyn-syms -W "$bin" | grep -qE ' __[a-z0-9_]+_chk@' || fail "quorvel calls no checked libc function"
  readelf --dyn-syms -W "$bin" | grep -q ' __stack_chk_fail@' || fail "quorvel has no stack protector"
  needed=$(readelf -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vxE 'libc\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+')
  [ -z "$needed" ] || fail "quorvel needs more than libc at start-up: $needed"
}

# The bash script sources in a plain bash, registers its function for
# quorvel, and completes through the installed binary.
check_bash_completion() {
  local bin=$1 script=$2 reg words want got
  if ! reg=$(bash --norc --noprofile -c '. "$1" && complete -p quorvel' _ "$script" 2>&1); then
    fail "bash completion script does not source: $reg"
    return
  fi
  case $reg in
    *"-F __start_quorvel"*quorvel) ;;
    *) fail "bash completion registers: $reg" ;;
  esac
  while IFS='|' read -r words want; do
    got=$(bash --norc --noprofile -c '
      . "$1"; bin=$2; shift 2
      COMP_WORDS=("$bin" "$@"); COMP_CWORD=$#
      __start_quorvel
      printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$bin" $words 2>&1)
    [ "$got" = "$want" ] || fail "bash completion of 'quorvel $words': got '$got', want '$want'"
  done <<'CASES'
jo|job
job st|status
completion z|zsh
models l|list
CASES
}

# zsh and fish scripts are where those shells look, define the completion,
# and pass their syntax check when the shell is installed.
check_other_shells() {
  local p=$1
  local zsh_script=$p/share/zsh/vendor-completions/_quorvel fish_script=$p/share/fish/vendor_completions.d/quorvel.fish
  grep -q '^#compdef quorvel' "$zsh_script" 2>/dev/null || fail "zsh script $zsh_script missing or without #compdef"
  grep -q "^complete -c quorvel " "$fish_script" 2>/dev/null || fail "fish script $fish_script missing or registers nothing"
  if command -v zsh >/dev/null; then zsh -n "$zsh_script" || fail "zsh script has syntax errors"; fi
  if command -v fish >/dev/null; then fish -n "$fish_script" || fail "fish script has syntax errors"; fi
}

# All of the above on the tree installed under root with the given prefix.
# QV_PACKAGE_CHECK=quick leaves out the walk that renders every page and
# compares it with help, and the shells' checks: they take most of the time,
# and the broken packages of mutations.sh break nothing they look at.
check_tree() {
  local root=$1 prefix=$2
  local p=$root$prefix
  local bin=$p/bin/quorvel
  if [ ! -x "$bin" ]; then
    fail "no executable $bin"
    return
  fi
  check_file_list "$root" "$prefix"
  check_version "$bin"
  # A sanitizer build is instrumented instead of hardened (and needs its
  # runtimes): QV_HARDENED=0 says so.
  [ "${QV_HARDENED:-1}" = 0 ] || check_hardening "$bin"
  check_pages_compressed "$p/share/man/man1"
  check_root_page "$bin" "$p/share/man/man1"
  check_docs "$p/share/doc/quorvel"
  [ "${QV_PACKAGE_CHECK:-full}" = quick ] && return
  check_pages_render "$p/share/man/man1"
  check_pages_match_help "$bin" "$p/share/man/man1"
  check_bash_completion "$bin" "$p/share/bash-completion/completions/quorvel"
  check_other_shells "$p"
}
