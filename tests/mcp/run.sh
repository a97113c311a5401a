#!/bin/sh
# Runs one of the MCP client test files with node's test runner:
#
#   QUORVEL_BIN=... STANDIN_BIN=... tests/mcp/run.sh sdk_test.mjs
#
# The clients come from tests/mcp/node_modules, which scripts/setup.sh
# installs (its test profile runs `npm ci` there); without them the test
# fails rather than passing unseen. timeout(1) runs the file in a process
# group of its own and ends the whole group, servers and stand-ins included,
# if it has not finished in time.
set -eu
DIR=$(cd "$(dirname "$0")" && pwd)
FILE="$DIR/$1"
DEADLINE="${QV_MCP_TEST_DEADLINE:-100}"
if ! command -v node >/dev/null 2>&1; then
  echo "mcp tests: node is not installed; run scripts/setup.sh (test profile)" >&2
  exit 1
fi
for pkg in @modelcontextprotocol/sdk @modelcontextprotocol/client @modelcontextprotocol/inspector; do
  if [ ! -f "$DIR/node_modules/$pkg/package.json" ]; then
    echo "mcp tests: $DIR/node_modules has no $pkg; run scripts/setup.sh (its test profile runs npm ci in tests/mcp)" >&2
    exit 1
  fi
done
: "${QUORVEL_BIN:?QUORVEL_BIN must name the quorvel binary under test}"
: "${STANDIN_BIN:?STANDIN_BIN must name quorvel-standin}"
export QUORVEL_BIN STANDIN_BIN
status=0
timeout -k 5 "$DEADLINE" node --test "$FILE" || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "mcp tests: $1 did not finish within $DEADLINE s and was killed" >&2
fi
exit "$status"
