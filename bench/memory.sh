#!/usr/bin/env bash
# memory.sh - peak resident memory of `tss run` and `lua5.4` on each benchmark program,
# from /usr/bin/time -v ("Maximum resident set size"), as a table with the ratio.
#
#   bench/memory.sh [--tss PATH] [--only NAME]
#
# --tss   the tss runner (default build/bin/tss, relative to the current folder, as bench/run)
# --only  measure only the benchmark NAME
#
# Cells are MiB (1024 KiB) of the one run's peak RSS; "-" runtime or /usr/bin/time missing,
# FAIL the program exited non-zero. The output of each run is discarded (the page of
# `template` is large); its correctness is bench/run's business.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
tss=build/bin/tss only=
while [ $# -gt 0 ]; do
  case $1 in
    --tss) tss=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "memory.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $tss in /*) ;; *) tss=$PWD/$tss ;; esac
if [ ! -x /usr/bin/time ]; then
  echo "memory.sh: /usr/bin/time is missing (Debian package time)" >&2; exit 2
fi
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT

# Peak RSS in KiB of the command "$@", or FAIL.
peak_kib() {
  if ! /usr/bin/time -v -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err"; then
    echo "memory.sh: $*: $(head -n 1 "$tmp/err")" >&2
    echo FAIL; return
  fi
  awk -F': *' '/Maximum resident set size/ { print $2 }' "$tmp/time"
}

mib() { case $1 in FAIL|-) echo "$1" ;; *) awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }' ;; esac; }

printf '%-11s %10s %10s %11s\n' benchmark tss_MiB lua5.4_MiB tss/lua5.4
ratios= status=0
for d in "$here"/programs/*/; do
  d=${d%/}; name=${d##*/}
  [ -n "$only" ] && [ "$name" != "$only" ] && continue
  mode=normal; [ -f "$d/tss-mode" ] && mode=$(cat "$d/tss-mode")
  t=-; l=-
  [ -x "$tss" ] && t=$(peak_kib "$tss" run --mode "$mode" "$d/main.tss")
  command -v lua5.4 >/dev/null 2>&1 && l=$(peak_kib lua5.4 "$d/main.lua")
  [ "$t" = FAIL ] || [ "$l" = FAIL ] && status=1
  ratio=$(awk -v a="$t" -v b="$l" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.6g", a / b; else print "-" }')
  [ "$ratio" != - ] && ratios="$ratios $ratio"
  printf '%-11s %10s %10s %11s\n' "$name" "$(mib "$t")" "$(mib "$l")" \
    "$(awk -v r="$ratio" 'BEGIN { if (r == "-") print r; else printf "%.2f", r }')"
done
geo=$(echo "$ratios" | awk '{ for (i = 1; i <= NF; i++) s += log($i); if (NF) printf "%.2f", exp(s / NF); else print "-" }')
printf '%-11s %10s %10s %11s\n' geomean '' '' "$geo"
exit $status
