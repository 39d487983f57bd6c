#!/usr/bin/env bash
# callgrind_loops.sh - instructions (callgrind's Ir) per round of the innermost loop of
# the loop_arith, sieve, sort and matrix benchmark programs, as a table.
#
#   bench/callgrind_loops.sh [TSS [PROGRAMS]]
#
# TSS       the tss runner (default build/bin/tss, relative to the current folder, as bench/run)
# PROGRAMS  the folder holding NAME/main.tss (default the programs/ folder beside this script)
#
# Each program runs twice under valgrind --tool=callgrind, from a temporary copy whose CONST
# sizes are cut down (a run takes seconds, not minutes, under callgrind). The start-up, the
# compile and everything that does not grow with the sizes then cancel out of
#   Ir per round = (Ir(big) - Ir(small)) / (rounds(big) - rounds(small)).
# What counts as a round, per program:
#   loop_arith  one round of the inner FOR (j), body included; n1 is held at 10 and only n2
#               grows, so the outer loop's own cost stays the same in both runs.
#               rounds = n1 * n2.
#   sieve       one whole pass of the outer loop (filling, scanning and marking) divided by n:
#               n (and limit with it) is held, only reps grows, so the array's allocation
#               cancels. rounds = reps * n.
#   sort        one round of the shifting WHILE (its compare, and the shift or the store),
#               the rounds counted exactly by a third, untimed run of the big and the small
#               copy under --trace (the calls of the loop's body statement). n grows, so the
#               share that grows with n but is not the WHILE (filling, the FOR over i at each
#               gap, the order check) is spread over the rounds: the figure is an upper bound
#               of the WHILE round's own cost (at these sizes there are 3 to 3.6 WHILE rounds
#               per FOR round, so each carries about a third of one FOR round's own work).
#   hostcall    one round of a FOR whose body calls a host function (the demo library's
#               dmoInc, which is not marked RunsNoHostCode) once, beside one assignment;
#               the script is written here, not taken from programs/ (it has no
#               counterparts in the other runtimes). rounds = n.
#   hostmix     the same with four assignments, a condition and the host call.
#   matrix      one round of the k loop (s := s + a[i, k] * b[k, j]); n grows, and the work
#               that grows with n * n (filling, the j loop, the total) is spread over the
#               n^3 rounds, a few per cent at these sizes. rounds = n^3.
# Ir counts are exact and do not depend on the machine's load; wall time is not measured.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
tss=${1:-build/bin/tss}
programs=${2:-$here/programs}
case $tss in /*) ;; *) tss=$PWD/$tss ;; esac
command -v valgrind >/dev/null 2>&1 || { echo "callgrind_loops: valgrind is not installed" >&2; exit 2; }
[ -x "$tss" ] || { echo "callgrind_loops: no runner at $tss" >&2; exit 2; }
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT

# Writes $2, a copy of program $1 with each NAME=VALUE of the remaining arguments set as
# "CONST NAME = VALUE;". Fails when a CONST is missing, so a changed program is not
# measured at its full size by mistake.
sized() {
  local src=$programs/$1/main.tss out=$2 kv name value
  shift 2
  [ -f "$src" ] || { echo "callgrind_loops: no $src" >&2; return 1; }
  cp "$src" "$out"
  for kv in "$@"; do
    name=${kv%%=*} value=${kv#*=}
    grep -Eq "^CONST $name = [^;]*;" "$out" ||
      { echo "callgrind_loops: $src has no line CONST $name = ...;" >&2; return 1; }
    sed -i -E "s/^CONST $name = [^;]*;/CONST $name = $value;/" "$out"
  done
}

# Prints the Ir of one run of script $1 under callgrind.
ir_of() {
  local out=$tmp/callgrind.out
  if ! valgrind --tool=callgrind --callgrind-out-file="$out" "$tss" run "$1" >"$tmp/run.txt" 2>"$tmp/valgrind.txt"; then
    echo "callgrind_loops: $1 failed under callgrind:" >&2
    tail -n 20 "$tmp/valgrind.txt" "$tmp/run.txt" >&2
    return 1
  fi
  awk '/^summary:/ { print $2; found = 1 } END { exit !found }' "$out" ||
    { echo "callgrind_loops: no summary in the callgrind output of $1" >&2; return 1; }
}

# Prints how often the statement that starts right after the first match of the extended
# regular expression $2 in script $1 is called, from the runner's --trace. The trace names
# a position as line:column the way the tokenizer counts them: a line ends at CR LF, a
# lone LF or a lone CR.
calls_after() {
  local pos
  pos=$(awk -v re="$2" '
    { text = text $0 "\n" }
    END {
      if (!match(text, re)) exit 1
      before = substr(text, 1, RSTART + RLENGTH - 1)
      line = 1; col = 1
      for (i = 1; i <= length(before); i++) {
        c = substr(before, i, 1)
        if (c == "\r" || (c == "\n" && (i == 1 || substr(before, i - 1, 1) != "\r"))) { line++; col = 1 }
        else if (c != "\n") col++
      }
      print line ":" col
    }' "$1") || { echo "callgrind_loops: no match of /$2/ in $1" >&2; return 1; }
  "$tss" run --trace /dev/fd/3 "$1" 3>&1 >/dev/null |
    awk -v p="$pos" '$1 == p { n++ } END { if (!n) exit 1; print n }' ||
    { echo "callgrind_loops: no call at $pos in the trace of $1" >&2; return 1; }
}

# The largest i with i * i < $1, the sieve's limit for size $1.
sieve_limit() { awk -v n="$1" 'BEGIN { l = int(sqrt(n)); while (l * l >= n) l--; while ((l + 1) * (l + 1) < n) l++; print l }'; }

# Measures program $1 at the small and the big copy ($tmp/$1.small.tss, $tmp/$1.big.tss) with
# $2 and $3 rounds, and prints its table row with the round's description $4.
row() {
  local small big
  small=$(ir_of "$tmp/$1.small.tss") && big=$(ir_of "$tmp/$1.big.tss") || return 1
  awk -v p="$1" -v u="$4" -v s="$small" -v b="$big" -v rs="$2" -v rb="$3" \
    'BEGIN { printf "%-11s %-34s %12d %12d %9.1f\n", p, u, rs, rb, (b - s) / (rb - rs) }'
}

printf '%-11s %-34s %12s %12s %9s\n' program "innermost round" "rounds small" "rounds big" "Ir/round"
status=0

sized loop_arith "$tmp/loop_arith.small.tss" n1=10 n2=50000 &&
  sized loop_arith "$tmp/loop_arith.big.tss" n1=10 n2=150000 &&
  row loop_arith $((10 * 50000)) $((10 * 150000)) "inner FOR (j) round" || status=1

n=100000 l=$(sieve_limit 100000)
sized sieve "$tmp/sieve.small.tss" n=$n limit="$l" reps=1 &&
  sized sieve "$tmp/sieve.big.tss" n=$n limit="$l" reps=4 &&
  row sieve $((1 * n)) $((4 * n)) "one pass / n" || status=1

shift_loop='while j >= h do[[:space:]]+'
sized sort "$tmp/sort.small.tss" n=10000 &&
  sized sort "$tmp/sort.big.tss" n=30000 &&
  rs=$(calls_after "$tmp/sort.small.tss" "$shift_loop") &&
  rb=$(calls_after "$tmp/sort.big.tss" "$shift_loop") &&
  row sort "$rs" "$rb" "shifting WHILE round (traced)" || status=1

sized matrix "$tmp/matrix.small.tss" n=50 &&
  sized matrix "$tmp/matrix.big.tss" n=100 &&
  row matrix $((50 ** 3)) $((100 ** 3)) "k loop round" || status=1

# Writes $1, a host-call loop of $2 rounds; $3 "mix" adds the further statements.
hostloop() {
  local body="  s := (s + i * 2) mod 1000003;"
  [ "$3" = mix ] && body="$body
  t := t + i mod 7;
  x := x * 0.5 + 1.0;
  if s > t then u := u + 1;"
  printf 'CONST n = %s;\r\no := dmoCreate();\r\ns := 0; t := 0; u := 0; x := 0.0;\r\nfor i := 1 to n do begin\r\n%s\r\n  dmoInc(o);\r\nend;\r\nSendLn(s, t, u, x, dmoValue(o));\r\n' \
    "$2" "$(printf '%s' "$body" | sed 's/$/\r/' | sed '$ s/\r$//')" >"$1"
}
for kind in one mix; do
  name=hostcall; [ $kind = mix ] && name=hostmix
  hostloop "$tmp/$name.small.tss" 100000 $kind && hostloop "$tmp/$name.big.tss" 300000 $kind &&
    row $name 100000 300000 "FOR round with one host call" || status=1
done

exit $status
