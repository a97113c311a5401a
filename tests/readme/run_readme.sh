#!/bin/sh
# README.md's "Try it locally" walk, run as a reader pastes it, so the README
# cannot drift from the client: the blocks fenced as "sh try-it-locally" in
# order (start the stand-in, point the client at it, log in), then the Usage
# block fenced as "sh usage-walk" line by line with the two substitutions the
# README tells the reader to make (the job ID the line before printed for
# <job-id>, the stand-in's shop page for example.com), then the blocks fenced
# as "sh try-it-locally-end". Every command really runs, under /bin/sh with
# `set -eu`, in a scratch HOME and TMPDIR, with the build directory on PATH;
# the first failing command fails the test.
#
#   tests/readme/run_readme.sh SOURCE_DIR BUILD_DIR
set -eu
SRC=$(cd "$1" && pwd)
BUILD=$(cd "$2" && pwd)
README="$SRC/README.md"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-readme.XXXXXX")
GROUP=""
cleanup() {
  # The walk runs in its own process group (see below): whatever it left
  # running, the stand-in above all, ends with it.
  if [ -n "$GROUP" ]; then kill -TERM "-$GROUP" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' HUP INT TERM

# The lines of every block whose opening fence is exactly "```sh $1".
blocks() {
  awk -v open="\`\`\`sh $1" '
    $0 == open { inside = 1; n++; next }
    inside && /^```/ { inside = 0; next }
    inside { print }
    END { if (n == 0) exit 1 }' "$README"
}
blocks try-it-locally >"$WORK/start.sh" || { echo "README.md has no \`\`\`sh try-it-locally block" >&2; exit 1; }
blocks usage-walk >"$WORK/usage.txt" || { echo "README.md has no \`\`\`sh usage-walk block" >&2; exit 1; }
blocks try-it-locally-end >"$WORK/end.sh" || { echo "README.md has no \`\`\`sh try-it-locally-end block" >&2; exit 1; }

cat >"$WORK/walk.sh" <<'EOF'
set -eu
echo "== README: Try it locally"
set -x
. "$QV_README_WORK/start.sh"
set +x
echo "== README: Usage"
job=""
while IFS= read -r line; do
  case "$line" in '' | '#'*) continue ;; esac
  case "$line" in
    *'<job-id>'*) [ -n "$job" ] || { echo "no job ID printed before: $line" >&2; exit 1; } ;;
  esac
  cmd=$(printf '%s\n' "$line" | sed -e "s|<job-id>|$job|g" \
    -e "s|\"https://example.com/product\"|\"$API/shop/products/aurora-desk-lamp\"|g")
  printf '+ %s\n' "$cmd" >&2
  status=0
  out=$(eval "$cmd" </dev/null) || status=$?
  printf '%s\n' "$out"
  [ "$status" -eq 0 ] || { echo "exit status $status: $cmd" >&2; exit 1; }
  id=$(printf '%s\n' "$out" | sed -n 's/^  "job_id": "\([^"]*\)",\{0,1\}$/\1/p' | head -n 1)
  [ -z "$id" ] || job=$id
done <"$QV_README_WORK/usage.txt"
echo "== README: stopping"
set -x
. "$QV_README_WORK/end.sh"
EOF

# A reader's shell, minus anything that would steer the client elsewhere:
# no QUORVEL_* variable of the caller, no proxy for the loopback stand-in.
for v in $(env | sed -n 's/^\(QUORVEL_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done
unset SSL_CERT_FILE SSL_CERT_DIR
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
export HOME="$WORK/home" TMPDIR="$WORK/tmp" XDG_CACHE_HOME="$WORK/home/.cache"
export PATH="$BUILD:$PATH" QV_README_WORK="$WORK"
mkdir -p "$HOME" "$TMPDIR" "$WORK/checkout"

# The reader's working directory is the checkout; an empty one here, so the
# block's "$PWD/build" adds nothing and the binaries come from BUILD_DIR.
# timeout(1) puts the walk in a process group of its own and ends it after
# four minutes; the exit trap ends the group in every case.
cd "$WORK/checkout"
timeout -k 5 240 /bin/sh "$WORK/walk.sh" &
GROUP=$!
status=0
wait "$GROUP" || status=$?
if [ "$status" -ne 0 ]; then
  echo "README walk failed (exit status $status)" >&2
  exit 1
fi
# The walk's own end: the stand-in is stopped and the environment removed.
if quorvel env list 2>&1 | grep -q standin; then
  echo "the README's end block left the standin environment behind" >&2
  exit 1
fi
echo "README walk passed"
