#!/bin/sh
# vim_check.sh - runs Vim headless over the sample files with the syntax files of
# editors/vim and compares the highlight group at each position of vim_expect.txt.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
vim=${VIM_BIN:-vim}
command -v "$vim" >/dev/null 2>&1 || { echo "SKIP: vim is not installed"; exit 77; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fails=0
grep -v '^#' "$here/vim_expect.txt" | while read -r file line col group; do
  [ -n "$file" ] || continue
  got=$("$vim" -u NONE -i NONE -N -es --cmd "set rtp^=$here/../vim" \
    -c 'syntax on' -c 'filetype on' -c "edit $here/$file" \
    -c "redir! > $out" -c "silent echo synIDattr(synID($line, $col, 0), 'name')" -c 'redir END' \
    -c 'qa!' </dev/null >/dev/null 2>&1; tr -d '\n' < "$out")
  if [ "$got" != "$group" ]; then
    echo "FAIL: $file:$line:$col is '$got', expected '$group'"
    echo x >> "$out.fail"
  fi
done
if [ -e "$out.fail" ]; then rm -f "$out.fail"; exit 1; fi
echo "vim syntax: all positions as expected"
