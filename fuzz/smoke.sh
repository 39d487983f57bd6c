#!/bin/sh
# smoke.sh - CI smoke test of the fuzz targets: builds the fuzz preset, makes the seed
# corpora and runs every target for about 60 s (in parallel); non-zero on any finding.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
secs=${TSS_FUZZ_SECONDS:-60}

cd "$root" || exit 2
cmake --preset fuzz >/dev/null || exit 2
# The targets by name: the build preset's own list may lag behind the targets here.
cmake --build --preset fuzz --target $targets || exit 2
"$here/make_corpus.sh" "$corpus_root" || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/tss-fuzz-smoke.XXXXXX")
pids=""
for t in $targets; do
  d="$work/$t"
  mkdir -p "$d/corpus" "$d/art"
  make_scratch "$d/scratch"
  # Each target runs in its own scratch folder: includes resolve there. The per-input
  # timeout is generous because all the fuzzers share a small CI machine.
  (cd "$d/scratch" && exec "$bin/$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 \
     -max_len=4096 -dict="$(dict_of "$t")" -artifact_prefix="$d/art/" -print_final_stats=1 \
     "$d/corpus" "$corpus_root/$t" >"$d/log.txt" 2>&1 </dev/null) &
  pids="$pids $!"
done
status=0
set -- $pids
for t in $targets; do
  wait "$1"; rc=$?; shift
  d="$work/$t"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$d/log.txt" | grep -o '[0-9]*$')
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$d/art")" ]; then
    status=1
    echo "FAIL $t (exit $rc); artifacts in $d/art, log $d/log.txt:"
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$d/log.txt" | head -20
  else
    echo "ok   $t: ${execs:-?} runs in ${secs}s"
  fi
done
if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "smoke: findings kept in $work"; fi
exit $status
