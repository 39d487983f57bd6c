#!/bin/sh
# replay.sh - runs each fuzz target over its saved findings in fuzz/regressions/<target>/,
# one file at a time, so that fixed findings stay fixed; non-zero when any still fails.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tss-fuzz-replay.XXXXXX")
trap 'rm -rf "$work"' EXIT
make_scratch "$work/scratch"
cd "$work/scratch" || exit 2
fail=0
count=0
for t in $targets; do
  dir="$here/regressions/$t"
  [ -d "$dir" ] || continue
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    case $f in *.md|*.txt) continue ;; esac
    count=$((count + 1))
    if [ ! -x "$bin/$t" ]; then
      echo "replay: $bin/$t missing; build with: cmake --preset fuzz && cmake --build --preset fuzz --target $t"
      exit 2
    fi
    # A file argument makes libFuzzer run that input once; -timeout catches hangs.
    if "$bin/$t" -timeout=10 -rss_limit_mb=2048 "$f" >"$work/log" 2>&1 </dev/null; then
      echo "ok   $t/$(basename "$f")"
    else
      fail=1
      echo "FAIL $t/$(basename "$f"):"
      grep -E 'ERROR|runtime error|SUMMARY|#[0-3] ' "$work/log" | head -8 | sed 's/^/     /'
    fi
  done
done
echo "replay: $count inputs, $([ $fail -eq 0 ] && echo all pass || echo some fail)"
exit $fail
