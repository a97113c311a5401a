# Checks of an installed quorvel tree, shared by check_install.sh (a
# `cmake --install` into a temporary DESTDIR) and check_deb.sh (the files of
# the Debian package). Sourced by bash; each failed check is counted in
# `failures` and reported on standard error.

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Only the binary, the completion scripts and the manual pages are installed;
# nothing else of the build (the stand-in, generators, tests).
check_file_list() {
  local root=$1 prefix=$2 f rel
  while IFS= read -r f; do
    rel=${f#"$root"}
    case $rel in
      "$prefix/bin/quorvel" | "$prefix/share/bash-completion/completions/quorvel" | \
        "$prefix/share/zsh/vendor-completions/_quorvel" | \
        "$prefix/share/fish/vendor_completions.d/quorvel.fish" | "$prefix/share/man/man1/"*.1) ;;
      *) fail "unexpected installed file $rel" ;;
    esac
  done < <(find "$root" -type f -o -type l)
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

# Every page renders with man(1) without a warning and is not empty.
check_pages_render() {
  local mandir=$1 page err n=0
  for page in "$mandir"/*.1; do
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
  if [ ! -f "$mandir/$name.1" ]; then
    fail "no manual page $name.1 for 'quorvel $*'"
    return
  fi
  help=$("$bin" "$@" --help 2>&1)
  MANWIDTH=1000 man -E UTF-8 -l "$mandir/$name.1" 2>/dev/null >"$work/rendered.txt"
  for flag in $(printf '%s\n' "$help" | sed -n '/^Flags:/,/^$/p' | grep -oE -- '--[a-z][a-z0-9-]*'); do
    grep -qF -- "$flag" "$work/rendered.txt" || fail "$name.1 does not show $flag"
  done
  for sub in $(printf '%s\n' "$help" | sed -n '/^Available Commands:/,/^$/p' | sed '1d' | awk '{print $1}'); do
    [ "$sub" = help ] && continue
    check_pages_match_help "$bin" "$mandir" "$@" "$sub"
  done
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
  check_pages_render "$p/share/man/man1"
  check_pages_match_help "$bin" "$p/share/man/man1"
  check_bash_completion "$bin" "$p/share/bash-completion/completions/quorvel"
  check_other_shells "$p"
}
