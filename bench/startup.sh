#!/usr/bin/env bash
# startup.sh - start-up time of `tss run` on a one-line script against `lua5.4` on the
# same line, side by side with hyperfine, as the table hyperfine prints and the ratio.
#
#   bench/startup.sh [--tss PATH] [--runs N] [--rounds N]
#
# --tss     the tss runner (default build/bin/tss, relative to the current folder, as bench/run)
# --runs    timed runs per command and round, after warm-up runs (default 300)
# --rounds  rounds of both commands one after the other (default 5): on a busy machine
#           the load drifts, and the rounds show how much; the ratio is per round, and
#           the last line gives the median of the rounds' ratios of the means
#
# The script prints one line and exits; what is measured is the program's start, the
# compile of one line and its exit. No shell stands between (hyperfine -N). With
# valgrind installed, the instructions each run executes (callgrind) come first: a
# count that no load on the machine changes.
set -u
export LC_ALL=C
tss=build/bin/tss runs=300 rounds=5
while [ $# -gt 0 ]; do
  case $1 in
    --tss) tss=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "startup.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $tss in /*) ;; *) tss=$PWD/$tss ;; esac
for p in hyperfine lua5.4 python3; do
  command -v "$p" >/dev/null 2>&1 || { echo "startup.sh: $p is missing" >&2; exit 2; }
done
[ -x "$tss" ] || { echo "startup.sh: no tss at $tss" >&2; exit 2; }
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
printf "SendLn('hello');\n" > "$tmp/hello.tss"
printf "print('hello')\n" > "$tmp/hello.lua"
[ "$("$tss" run "$tmp/hello.tss" | tr -d '\r')" = hello ] || { echo "startup.sh: tss run fails" >&2; exit 1; }

echo "tss: $tss"
echo "shared libraries of tss: $(ldd "$tss" | awk '{print $1}' | grep -v -e vdso -e ld-linux | tr '\n' ' ')"
if command -v valgrind >/dev/null 2>&1; then
  count() {
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" "$@" >/dev/null 2>"$tmp/vg.log"
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$tmp/vg.log"
  }
  ti=$(count "$tss" run "$tmp/hello.tss")
  li=$(count lua5.4 "$tmp/hello.lua")
  echo "instructions: tss run $ti, lua5.4 $li, ratio $(python3 -c "print('%.2f' % ($ti / $li))")"
fi
for r in $(seq 1 "$rounds"); do
  echo
  echo "round $r"
  hyperfine -N --style basic --warmup 50 --runs "$runs" --export-json "$tmp/r.json" \
    --export-markdown "$tmp/r.md" -n "tss run" "$tss run $tmp/hello.tss" -n "lua5.4" "lua5.4 $tmp/hello.lua" \
    >/dev/null 2>&1 || { echo "startup.sh: hyperfine failed" >&2; exit 1; }
  cat "$tmp/r.md"
  python3 - "$tmp/r.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
t, l = r["tss run"], r["lua5.4"]
print("tss run / lua5.4: mean %.2fx, median %.2fx, min %.2fx" %
      (t["mean"] / l["mean"], t["median"] / l["median"], t["min"] / l["min"]))
open(sys.argv[1] + ".ratios", "a").write("%f\n" % (t["mean"] / l["mean"]))
PY
done
python3 - "$tmp/r.json.ratios" <<'PY'
import statistics, sys
r = [float(x) for x in open(sys.argv[1])]
print()
print("median over %d rounds of tss run / lua5.4 (means): %.2fx" % (len(r), statistics.median(r)))
PY
