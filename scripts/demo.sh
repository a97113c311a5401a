#!/bin/sh
# The main job: shows the client's version and help (later extended to a whole
# generation against the local stand-in service).
set -eu
cd "$(dirname "$0")/.."
./build/quorvel version
./build/quorvel --help
