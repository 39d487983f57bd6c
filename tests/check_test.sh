#!/bin/sh
# check_test.sh TSS - tss check finds every syntax error it can in one pass: each case is
# a script and the exact --format=gnu report it must give (and exit status 1, or 0 when
# the report is empty).
set -eu
tss=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
fails=0
case_() {  # case_ NAME SCRIPT EXPECTED
  printf '%b' "$2" > "$1.tss"
  set +e
  got=$("$tss" check --format=gnu "$1.tss" 2>&1)
  status=$?
  set -e
  want=$(printf '%b' "$3")
  if [ -n "$want" ]; then wantstatus=1; else wantstatus=0; fi
  if [ "$got" != "$want" ] || [ $status -ne $wantstatus ]; then
    echo "FAIL: $1 (status $status)"; echo "--- expected"; echo "$want"; echo "--- got"; echo "$got"
    fails=$((fails + 1))
  fi
}
case_ clean 'a := 1;\nSendLn(a);\n' ''
# Statements on lines of their own: all three errors, with LF and with CR LF ends.
case_ three 'a := 1;\nb := (2;\nc := 3 +;\nfoo(1);\n' \
  'three.tss:2:8: ")" expected.\nthree.tss:3:9: Expression expected.\nthree.tss:4:4: Function FOO not found'
case_ three_crlf 'a := 1;\r\nb := (2;\r\nc := 3 +;\r\nfoo(1);\r\n' \
  'three_crlf.tss:2:8: ")" expected.\nthree_crlf.tss:3:9: Expression expected.\nthree_crlf.tss:4:4: Function FOO not found'
# Inside a block the statements still stand on their own lines.
case_ block 'begin\n  x := ;\n  y := 1 +;\nend;\nz := );\n' \
  'block.tss:2:8: Expression expected.\nblock.tss:3:11: Expression expected.\nblock.tss:5:6: Expression expected.'
# An error whose statement goes on to the next line: the first only, no guesses.
case_ continued 'x := foo(1,\n  2);\ny := );\n' 'continued.tss:1:9: Function FOO not found'
# A statement that fits its line goes, even an IF; a line holding a block word stops the search.
case_ if_line 'if x = 1 y := 2;\nz := );\n' 'if_line.tss:1:10: THEN expected.\nif_line.tss:2:6: Expression expected.'
case_ blockword 'begin x := );\n  y := );\nend;\n' 'blockword.tss:1:12: Expression expected.'
# At the end of the text: one error.
case_ missing_end 'begin\n  x := 1;\n' 'missing_end.tss:2:9: ";" expected.'
# --web: a page as tss serve compiles it, its functions and constants known without a
# request; without it the same page is a plain script and fails.
printf '%s\n' "<p><%= FormVar('name') %></p>" "<% x := tssUser('SID') + tsstateGLI; %>" > page.tsp
if ! out=$("$tss" check --web --format=gnu page.tsp 2>&1) || [ -n "$out" ]; then
  echo "FAIL: check --web of a page that uses the web functions: $out"; fails=$((fails + 1))
fi
printf '%s\n' "<% x := tssUser('SID'); y := foo(1); %>" > badpage.tsp
out=$("$tss" check --web --format=gnu badpage.tsp 2>&1) && status=0 || status=$?
[ "$out" = "badpage.tsp:1:33: Function FOO not found" ] && [ $status -eq 1 ] ||
  { echo "FAIL: check --web of a page with an error: $out"; fails=$((fails + 1)); }
out=$("$tss" check --mode asp --format=gnu page.tsp 2>&1) && status=0 || status=$?
[ "$out" = "page.tsp:1:15: Function FORMVAR not found" ] ||
  { echo "FAIL: check without --web knows no web function: $out"; fails=$((fails + 1)); }
[ $fails -eq 0 ] && echo "check: all cases as expected"
exit $fails
