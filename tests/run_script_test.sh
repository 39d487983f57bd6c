#!/bin/sh
# run_script_test.sh TSS CASE.tss [checked] - runs one script case and compares it with its
# siblings: CASE.out (stdout, byte for byte; absent means empty), CASE.err (first stderr
# line), CASE.status (exit status; default 1 with .err, else 0), CASE.args (extra
# arguments). The case runs in its own folder, so include files and chained scripts
# resolve there. With "checked" the run is traced, which takes every call through the
# checked path instead of the specialised ones; the expected results are the same.
set -u
tss=$1
case=$2
checked=${3:-}
dir=$(dirname "$case")
base=${case%.tss}
name=$(basename "$case")
args=""
[ -f "$base.args" ] && args=$(cat "$base.args")
expect_status=0
[ -f "$base.err" ] && expect_status=1
[ -f "$base.status" ] && expect_status=$(cat "$base.status")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ "$checked" = checked ] && args="--trace=$tmp/trace $args"
cd "$dir" || exit 2
# shellcheck disable=SC2086
"$tss" run $args "$name" >"$tmp/out" 2>"$tmp/err" </dev/null
status=$?
fail=0
if [ -f "$base.out" ]; then
  cmp -s "$tmp/out" "$base.out" || { echo "stdout differs:"; diff "$base.out" "$tmp/out" | head -20; od -c "$tmp/out" | head -10; fail=1; }
else
  [ -s "$tmp/out" ] && { echo "unexpected stdout:"; head -c 2000 "$tmp/out"; fail=1; }
fi
if [ -f "$base.err" ]; then
  want=$(head -n 1 "$base.err")
  got=$(head -n 1 "$tmp/err")
  [ "$want" = "$got" ] || { echo "stderr differs:"; echo " want: $want"; echo " got:  $got"; fail=1; }
fi
[ "$status" = "$expect_status" ] || { echo "exit status $status, want $expect_status"; cat "$tmp/err"; fail=1; }
exit $fail
