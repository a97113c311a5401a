#!/bin/sh
# clang-tidy, with the checks of .clang-tidy, over every translation unit of
# src/, tools/, tests/ and bench/ in BUILD/compile_commands.json (BUILD
# defaults to build; `make tidy` configures it first). Prints each finding
# once (a header's finding shows up in every file that includes it), a count
# per check, and exits 1 when there is one. JOBS (default 8) files at a time.
#
# The compile commands are g++'s: the ones clang-tidy reads are a copy under
# BUILD/tidy without the -include of CMake's precompiled header (its .gch is
# g++'s and clang refuses it; every file includes what it uses anyway), and
# clang is told to pass over the g++ warning options it does not know.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JOBS=${JOBS:-8}
TIDY=${CLANG_TIDY:-clang-tidy-14}
if ! command -v "$TIDY" >/dev/null 2>&1; then
  echo "tidy.sh: $TIDY is not installed (scripts/setup.sh installs it with QV_SETUP_TIDY=1)" >&2
  exit 2
fi
if [ ! -f "$BUILD/compile_commands.json" ]; then
  echo "tidy.sh: no $BUILD/compile_commands.json; configure first (make tidy does)" >&2
  exit 2
fi
python3 - "$BUILD" "$JOBS" "$TIDY" <<'PY'
import collections, concurrent.futures, json, os, re, shlex, subprocess, sys

build, jobs, tidy = sys.argv[1], int(sys.argv[2]), sys.argv[3]
root = os.getcwd()
dirs = tuple(os.path.join(root, d) + os.sep for d in ("src", "tools", "tests", "bench"))

entries = []
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if not path.startswith(dirs):
        continue
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    kept = []
    i = 0
    while i < len(args):
        if args[i] == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            i += 2
            continue
        if args[i] != "-Winvalid-pch":
            kept.append(args[i])
        i += 1
    entries.append({"directory": e["directory"], "file": path, "arguments": kept})
if not entries:
    print(f"tidy.sh: no source file of src/, tools/, tests/ or bench/ in {build}/compile_commands.json")
    sys.exit(2)
db = os.path.join(build, "tidy")
os.makedirs(db, exist_ok=True)
with open(os.path.join(db, "compile_commands.json"), "w") as f:
    json.dump(entries, f, indent=1)

def run(path):
    p = subprocess.run([tidy, "-p", db, "--quiet", "--extra-arg=-Wno-unknown-warning-option", path],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return path, p.returncode, p.stdout, p.stderr

# A diagnostic is its "file:line:col: warning|error: text [check]" line and
# the lines under it (the source excerpt, its notes); one in a header comes
# once from every file that includes it, and is printed once.
head = re.compile(r"^(?:(/[^:]+):(\d+):(\d+): )?(?:warning|error): .*?(?: \[([^\]]+)\])?$")
tail = re.compile(r"^\d+ (?:warning|error)s? generated\.$")
findings = {}
failed = []
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for path, rc, out, err in pool.map(run, sorted({e["file"] for e in entries})):
        blocks = []
        for line in out.splitlines():
            m = head.match(line)
            if m:
                where = (os.path.relpath(m[1], root), int(m[2]), int(m[3])) if m[1] else (path, 0, 0)
                blocks.append((where, m[4], [line]))
            elif blocks and not tail.match(line):
                blocks[-1][2].append(line)
        for where, check, lines in blocks:
            findings.setdefault((where, "\n".join(lines)), check or "clang-diagnostic-error")
        if rc != 0 and not blocks:
            failed.append((path, err))

per_check = collections.Counter()
for key in sorted(findings):
    per_check[findings[key]] += 1
    print(key[1])
for path, err in failed:
    print(f"{os.path.relpath(path, root)}: clang-tidy failed without a diagnostic:\n{err}")
files = len({e["file"] for e in entries})
if findings or failed:
    print(f"{sum(per_check.values())} finding(s) in {files} files:")
    for check, n in per_check.most_common():
        print(f"  {n:5d} {check}")
    sys.exit(1)
print(f"clang-tidy: no finding in {files} files")
PY
