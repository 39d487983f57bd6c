#!/bin/sh
# run_script_test.sh TSS CASE.tss [checked|lineends] - runs one script case and compares
# it with its siblings: CASE.out (stdout, byte for byte; absent means empty), CASE.err
# (first stderr line), CASE.status (exit status; default 1 with .err, else 0), CASE.args
# (extra arguments, before the file), CASE.params (the script's own arguments, after it),
# CASE.in (standard input; /dev/null without it), CASE.lf.err and
# CASE.cr.err (the first stderr line of the runs below, where the message names the
# line-end character itself). The case runs in its
# own folder, so include files and chained scripts resolve there.
# With "checked" the run is traced, which takes every call through the checked path
# instead of the specialised ones; the expected results are the same.
# With "lineends" the case runs twice more, from a copy of its folder, its text turned
# to LF line ends and then to lone CRs: output, message, positions and status must stay
# those of the case as written, except that the line ends of HTML passages pass through
# as written, so in the HTML modes both outputs are compared with their line ends made
# alike.
set -u
tss=$1
case=$2
variant=${3:-}
dir=$(dirname "$case")
base=${case%.tss}
name=$(basename "$case")
args=""
[ -f "$base.args" ] && args=$(cat "$base.args")
params=""
[ -f "$base.params" ] && params=$(cat "$base.params")
# For the environment cases: a variable that is set, with a value known here.
TSS_SCRIPT_TEST="set by run_script_test.sh"
export TSS_SCRIPT_TEST
input=/dev/null
[ -f "$base.in" ] && input="$base.in"
expect_status=0
[ -f "$base.err" ] && expect_status=1
[ -f "$base.status" ] && expect_status=$(cat "$base.status")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ "$variant" = checked ] && args="--trace=$tmp/trace $args"
html=0
case " $args " in *" --mode asp "* | *" --mode comment "* | *--mode=asp* | *--mode=comment*) html=1 ;; esac

# Every line end as LF (or as CR); outputs whose HTML passages keep their own line ends
# are compared as LF.
to_lf() { perl -0777 -pe 's/\r\n?/\n/g' "$1"; }
to_cr() { perl -0777 -pe 's/\r?\n/\r/g' "$1"; }

# check RUNDIR LABEL [ERRFILE]: runs the case's file in RUNDIR and compares; returns 1 on
# a difference. ERRFILE, when it exists, holds the first stderr line in place of CASE.err.
check() {
  errfile=$base.err
  [ -n "${3:-}" ] && [ -f "$3" ] && errfile=$3
  (cd "$1" && "$tss" run $args "$name" $params >"$tmp/out" 2>"$tmp/err" <"$input")
  status=$?
  bad=0
  if [ -f "$base.out" ]; then
    if [ "$html" = 1 ] && [ "$2" != as-written ]; then
      to_lf "$base.out" >"$tmp/want.out"
      to_lf "$tmp/out" >"$tmp/got.out"
    else
      cp "$base.out" "$tmp/want.out"
      cp "$tmp/out" "$tmp/got.out"
    fi
    cmp -s "$tmp/got.out" "$tmp/want.out" || { echo "$2: stdout differs:"; diff "$tmp/want.out" "$tmp/got.out" | head -20; od -c "$tmp/out" | head -10; bad=1; }
  else
    [ -s "$tmp/out" ] && { echo "$2: unexpected stdout:"; head -c 2000 "$tmp/out"; bad=1; }
  fi
  if [ -f "$errfile" ]; then
    want=$(head -n 1 "$errfile")
    got=$(head -n 1 "$tmp/err")
    [ "$want" = "$got" ] || { echo "$2: stderr differs:"; echo " want: $want"; echo " got:  $got"; bad=1; }
  fi
  [ "$status" = "$expect_status" ] || { echo "$2: exit status $status, want $expect_status"; cat "$tmp/err"; bad=1; }
  return $bad
}

case "$input" in /*) ;; *) input="$PWD/$input" ;; esac
if [ "$variant" != lineends ]; then
  # shellcheck disable=SC2086
  check "$dir" as-written
  exit $?
fi
cp -R "$dir" "$tmp/case" || exit 2
fail=0
to_lf "$case" >"$tmp/case/$name"
check "$tmp/case" "LF ends" "$base.lf.err" || fail=1
to_cr "$case" >"$tmp/case/$name"
check "$tmp/case" "CR ends" "$base.cr.err" || fail=1
exit $fail
