#!/bin/sh
# The layout rules every C++ file of the repository keeps: no line longer
# than 120 columns (counted in characters), no tab, no trailing blank, a
# newline at the end. Prints each offending line as FILE:LINE: what, and
# exits 1 when there is one. Run from anywhere: scripts/check-format.sh
# (optionally with the files to check; default: every tracked C++ source).
# clang-format (.clang-format) lays out new code the same way.
set -eu
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then
  set -- $(git ls-files '*.cpp' '*.h' '*.h.in')
fi
python3 - "$@" <<'PY'
import sys
bad = 0
for path in sys.argv[1:]:
    try:
        text = open(path, encoding="utf-8").read()
    except (OSError, UnicodeDecodeError) as e:
        print(f"{path}: cannot read as UTF-8: {e}")
        bad += 1
        continue
    lines = text.split("\n")
    if text and not text.endswith("\n"):
        print(f"{path}:{len(lines)}: no newline at the end of the file")
        bad += 1
    for n, line in enumerate(lines, 1):
        if len(line) > 120:
            print(f"{path}:{n}: {len(line)} columns (at most 120)")
            bad += 1
        if "\t" in line:
            print(f"{path}:{n}: a tab")
            bad += 1
        if line != line.rstrip():
            print(f"{path}:{n}: trailing blanks")
            bad += 1
if bad:
    print(f"{bad} layout problem(s)")
    sys.exit(1)
PY
