#!/usr/bin/env bash
# time-compile.sh - wall time of each translation unit's compile, one at a time.
#
#   scripts/time-compile.sh [BUILD_DIR [PATTERN]]
#
# BUILD_DIR  a configured build folder (default build); its compile_commands.json is read
# PATTERN    an extended regular expression the source's path must match (default /src/)
#
# Each matching compile command runs alone, as the build runs it (same flags, same
# folder), with its object written to a temporary file so the build's own objects are not
# touched. One at a time, so the figures are not inflated by the build's own parallel
# jobs (another user's load still counts: measure twice). Prints seconds and source,
# slowest first, and the sum.
set -eu
export LC_ALL=C
build=${1:-build}
pattern=${2:-/src/}
db=$build/compile_commands.json
[ -f "$db" ] || { echo "time-compile: no $db (configure first)" >&2; exit 2; }
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
python3 - "$db" "$pattern" "$tmp" <<'PY'
import json, re, shlex, subprocess, sys, time, os
db, pattern, tmp = sys.argv[1], re.compile(sys.argv[2]), sys.argv[3]
rows = []
for e in json.load(open(db)):
    src = e["file"]
    if not pattern.search(src):
        continue
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    out = os.path.join(tmp, "tu.o")
    if "-o" in args:
        i = args.index("-o")
        args = args[:i + 1] + [out] + args[i + 2:]
    # no dependency file next to the build's own
    for flag in ("-MD", "-MMD"):
        while flag in args:
            args.remove(flag)
    while "-MF" in args:
        i = args.index("-MF")
        del args[i:i + 2]
    while "-MT" in args:
        i = args.index("-MT")
        del args[i:i + 2]
    t = time.monotonic()
    r = subprocess.run(args, cwd=e["directory"])
    dt = time.monotonic() - t
    if r.returncode:
        sys.exit("time-compile: %s failed" % src)
    rows.append((dt, os.path.relpath(src)))
rows.sort(reverse=True)
for dt, src in rows:
    print("%7.2f  %s" % (dt, src))
print("%7.2f  total (%d units)" % (sum(r[0] for r in rows), len(rows)))
PY
