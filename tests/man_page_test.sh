#!/bin/sh
# man_page_test.sh TSS MANPAGE - every command and option that `tss --help` and
# `tss serve --help` print is described in the man page, so the two cannot drift apart.
set -eu
tss=$1
man=$2
help=$( ("$tss" --help; "$tss" serve --help) 2>&1 || true)
status=0
for opt in $(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  roff=$(printf '%s' "$opt" | sed 's/-/\\\\-/g')
  grep -q -- "$roff" "$man" || { echo "FAIL: $opt is in --help but not in $man"; status=1; }
done
for cmd in $(printf '%s\n' "$help" | sed -n 's/^\(Usage:\)\{0,1\} *tss \([a-z][a-z]*\).*/\2/p' | sort -u); do
  grep -q -- "^\.B tss $cmd" "$man" || { echo "FAIL: command $cmd is not in $man"; status=1; }
done
[ $status -eq 0 ] && echo "man page covers every command and option of --help"
exit $status
