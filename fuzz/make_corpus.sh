#!/bin/sh
# make_corpus.sh [OUT] - builds the seed corpora of the fuzz targets (default OUT:
# build-fuzz/corpus) from tests/scripts/**/*.tss and examples/*.tss, plus hand-made seeds.
# Script seeds get the mode byte of their case (.args --mode asp = 1, comment = 2, else 0).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build-fuzz/corpus}
for t in fuzz_tokenizer fuzz_compiler fuzz_execute fuzz_declaration fuzz_format fuzz_request fuzz_stdlib fuzz_dbsql; do
  mkdir -p "$out/$t"
done

# put TARGET NAME MODEBYTE FILE: the file's bytes behind a one-byte prefix (octal escape).
put() {
  { printf "\\$(printf '%03o' "$3")"; cat "$4"; } >"$out/$1/$2"
}

n=0
scripts=$({ find "$root/tests/scripts" -name '*.tss'; find "$root/examples" -maxdepth 1 -name '*.tss'; } 2>/dev/null | sort)
for f in $scripts; do
  n=$((n + 1))
  base=${f%.*}
  mode=0
  if [ -f "$base.args" ]; then
    case $(cat "$base.args") in
      *"--mode asp"*) mode=1 ;;
      *"--mode comment"*) mode=2 ;;
    esac
  fi
  name=$(echo "${f#"$root"/}" | tr '/' '_')
  put fuzz_compiler "$name" "$mode" "$f"
  put fuzz_execute "$name" "$mode" "$f"
  put fuzz_execute "$name.twice" $((mode + 3)) "$f"  # run the compiled tree twice
  # The tokenizer sees every text in all three modes, and in its own mode with look-ahead.
  put fuzz_tokenizer "$name.0" 0 "$f"
  put fuzz_tokenizer "$name.1" 1 "$f"
  put fuzz_tokenizer "$name.2" 2 "$f"
  put fuzz_tokenizer "$name.la" $((mode + 3)) "$f"
done

# Scripts for the corners of the call path: in-place assignment, element stores, aliasing,
# loops without statements, string growth. One seed per line, mode byte 0 and 3 (twice).
i=0
while IFS= read -r line; do
  i=$((i + 1))
  printf '%s' "$line" >"$out/s.tmp"
  put fuzz_compiler "hand$i" 0 "$out/s.tmp"
  put fuzz_execute "hand$i" 0 "$out/s.tmp"
  put fuzz_execute "hand$i.twice" 3 "$out/s.tmp"
done <<'SCRIPTS'
SetArray(a, INTEGER, 3); a[0] := a[0]; a[1] := a[0] + a[1]; SendLn(a[1]);
SetArray(a, STRING, 3); a[0] := 'x'; a[0] := a[0] + a[0]; a[1] := a[0]; a[0] := 1;
SetArray(a, FLOAT, 3); a[0] := 1; a[1] := 1.5; a[2] := a[2] * a[1];
s := 'ab'; s := s + s; s := s; t := s; s := t + s; SendLn(s, t);
x := 1; x := x; x := 'a'; x := x + x; x := 1.5; x := x * x; x := true; x := not x;
SetArray(a, INTEGER, 2, 2); b := a; b[0, 0] := 5; SendLn(a[0, 0], b[0, 0]); a := b; a := a;
SetArray(a, INTEGER, 3); SetArray(a, 5); a[4] := 1; SetArray(a, 1); SendLn(a[0]);
SetArray(a, INTEGER, 3); for a[0] := 1 to 3 do a[0] := a[0];
SetArray(a, STRING, 2); a[0] := 'x'; for i := 0 to 20 do a[0] := a[0] + a[0];
i := 0; for i := 1 to 3 do begin i := i * 2; SetArray(i, INTEGER, 1) end;
n := dmoCreate; n.inc; n.inc; SendLn(n.Value); dmoIncByValue(n, 2147483647);
x := 'a'; insert(x, x, 2); insert(x, x, 0); delete(x, 0, 2147483647); delete(x, 2147483647, 1);
x := true; while x do ; repeat until x; for i := 1 to 0 do ;
i := 0; while true do begin i := i + 1; if i > 5 then break else continue end; SendLn(i);
SendLn(format('%*d|%-*.*s|%2:x', 5, 42, 7, 'abcdef', 255), floattostrf(1.5, 2, 4, 2));
function F(n: integer): integer; begin if n < 2 then Result := n else Result := F(n - 1) + F(n - 2) end; SendLn(F(10));
procedure P(var a: all; b: integer); var t: integer; begin t := b; a := a + t; if t > 2 then exit end; x := 1; for i := 1 to 5 do P(x, i); SendLn(x);
function G: integer; begin Result := G end; try G except SendLn(ExceptionMessage, ExceptionLine) end;
for i := 1 to 9 do case i mod 4 of 0: continue; 1, 2: Send(i); else try raise 'e' + IntToStr(i) except Send(ExceptionMessage) end end;
for i := 1 to 3 do try if i = 2 then break finally Send(i) end; try try raise 'a' except raise end except SendLn(ExceptionMessage) end;
case 'b' of 'a': SendLn(1); 'b', 'c': SendLn(2) end; procedure Q; begin SendLn(procedure, case) end; procedure := 1; case := 2; Q;
function M(a: integer; b: float): float; begin Result := a / b + a * b end; s := 0.0; for i := 1 to 9 do s := s + M(i, 0.5); SendLn(s, M(1, 0.0));
function E(n: integer): boolean; begin if n = 0 then Result := true else Result := O(n - 1) end; function O(n: integer): boolean; begin if n = 0 then Result := false else Result := E(n - 1) end; for i := 0 to 5 do Send(E(i));
g := 3; function W(n: integer): integer; begin Result := n * g; if n > 4 then exit; Result := W(n + 1) - 1 end; for i := 1 to 6 do Send(W(i)); SendLn(W(-2147483647));
d := 0; procedure P(v: all); var i: integer; begin for i := 1 to 3 do begin Send(v, i); if d = 0 then begin d := 1; P('x'); d := 0 end end end; P(1); P(2.5);
o := dmoCreate(); s := 0; for i := 1 to 5 do begin s := s + i; dmoInc(o); dmoIncByValue(o, s); if i = 3 then o := 7 end; SendLn(s);
o := dmoCreate(); s := 0; for i := 1 to 5 do begin dmoInc(o); s := dmoValue(o) * 2 + 1; t := dmoValue(o) + s; u := -dmoValue(o) mod 3 end; SendLn(s, t, u);
SCRIPTS
rm -f "$out/s.tmp"

# Declarations: the forms a host writes.
i=0
while IFS= read -r d; do
  i=$((i + 1))
  printf '%s' "$d" >"$out/fuzz_declaration/decl$i"
done <<'DECLS'
Tick
Tick : float
Larger(mult, mult) : mult
Log(all open)
Swap(var all, var all)
Find(string, string), (string, string, integer) : integer
Total(array mult) : float;
Greet(string) : string
Run(func void, integer open) : array string
Mix(boolean, add), (), (var array float) : all; trailing text
DECLS

# Format: selector, int64, double, pattern NUL string (see fuzz_format.cpp).
# fmtseed NAME SELECTOR PATTERN: int 42, double 1.5, string "abc".
fmtseed() {
  { printf "\\$(printf '%03o' "$2")"
    printf '\052\000\000\000\000\000\000\000'  # int64 42
    printf '\000\000\000\000\000\000\370\077'  # double 1.5
    printf '%s' "$3"; printf '\000abc'; } >"$out/fuzz_format/$1"
}
# Selector for Format with arguments int, float, string: s = 5 * (0 + 1*3 + 2*9) + 3 = 108.
fmtseed f_ifs $((108 * 2)) '%d %f %s'
fmtseed f_idx $((108 * 2)) '%2:s %0:d %1:.3e %-8.2n|%8.2m|%g'
fmtseed f_star $((5 * 0 + 3 << 1)) '%*d %-*.*d'   # three ints
fmtseed f_hex $((1 << 1)) '%x %.8x %u %p'
fmtseed f_pct 0 '100%% %'
fmtseed f_str $((5 * 2 + 1 << 1)) '[%10s|%-10s|%.2s]'
fmtseed f_flt $((5 * 1 + 1 << 1)) '%e %f %g %n %m %.0f %.18e'
# FormatDateTime: selector 1, date 45000.75 (2023-03-15 18:00), pattern.
dtseed() {
  { printf '\001'
    printf '\000\000\000\000\030\371\345\100'  # double 45000.75
    printf '%s' "$2"; } >"$out/fuzz_format/$1"
}
dtseed d_full 'yyyy-mm-dd hh:nn:ss.zzz'
dtseed d_names 'dddd, d mmmm yy ddd mmm'
dtseed d_formats 'c ddddd dddddd t tt'
dtseed d_ampm 'h:n am/pm a/p ampm "quoted" '"'"'q'"'"' / :'
# Requests: path, query, cookie, content type (one per line), then the body.
reqseed() { printf '%b' "$2" >"$out/fuzz_request/$1"; }
reqseed r_page '/page.tsp\na=1&b=%41+c\nx=1; y="q"\n\n'
reqseed r_dir '/dir\n\n\n\n'
reqseed r_index '/dir/\n\n\n\n'
reqseed r_up '/%2e%2e/secret.txt\n\n\n\n'
reqseed r_link '/out/secret.txt\n\n\n\n'
reqseed r_nul '/page.tsp%00.txt\n\n\n\n'
reqseed r_form '/page.tsp\n\n\napplication/x-www-form-urlencoded\nx=1&x=2&y=%zz'
reqseed r_multi '/page.tsp\n\n\nmultipart/form-data; boundary=B\n--B\r\nContent-Disposition: form-data; name="a"\r\n\r\nv\r\n--B\r\nContent-Disposition: form-data; name="f"; filename="x.txt"\r\n\r\nfile\r\n--B--\r\n'
# Requests on the wire, for the framing checks.
reqseed r_wire_get 'GET /page.tsp?a=1 HTTP/1.1\r\nHost: x\r\nCookie: a=1\r\n\r\n'
reqseed r_wire_chunked 'POST /page.tsp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n0\r\nT: v\r\n\r\n'
reqseed r_wire_both 'POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'
reqseed r_wire_smuggle 'GET / HTTP/1.1\r\nHost: x\r\n: v\r\nContent-Length : 3\r\nX: a\r\n b\r\n\r\n'
reqseed r_chunks '5\r\nhello\r\n0\r\n\r\n'
# The standard library: selector byte (0 UrlDecode, 1 Base64Decode, 2 path NUL JSON,
# 3 encoders), then the text.
stdseed() { printf '%b' "$2" >"$out/fuzz_stdlib/$1"; }
stdseed u_form '\000a+b%26c%2F%C3%A9%zz'
stdseed b_pad '\001aGVsbG8gd29ybGQ=\r\nYQ=='
stdseed j_path '\002items[1].name\000{"items":[{"name":"a"},{"name":"b","n":[1,2.5e3,-0,true,null]}],"k":"\\u00e9\\ud83d\\ude00"}'
stdseed j_quoted '\002a["b.c"][0]\000{"a":{"b.c":[{}]}}'
stdseed j_deep '\002\000[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]'
stdseed e_mixed '\003<a href="x">Tom & Jerry'"'"'s caf\303\251\001\377</a>'
# The database library: selector byte (0 the SQL helpers, 1 ParseDbUrl), then the text.
dbseed() { printf '%b' "$2" >"$out/fuzz_dbsql/$1"; }
dbseed q_insert '\000INSERT INTO t (a, b, c) VALUES (?, ?,?) RETURNING id'
dbseed q_quotes '\000SELECT \047it\047\047s ?\047, E\047\\\047 ?\047, "col?""x", ? FROM t WHERE a = ?'
dbseed q_dollar '\000SELECT $$ ? $$, $tag$ ? $x$ ; $tag$, a$b, ?'
dbseed q_comments '\000SELECT ? -- ? ;\n, /* ? /* ; */ ? */ ?; -- done\n'
dbseed q_several '\000UPDATE t SET a = ? WHERE b = ?; DELETE FROM t;'
dbseed q_tail '\000;  /* one */ -- two\r\n\t;'
dbseed q_glued '\000SELECT a FROM t WHERE x=?AND y=?1 LIMIT?'
dbseed u_pg '\001postgresql://app@db.example:6543/shop'
dbseed u_v6 '\001postgres://[::1]:5433/shop'
dbseed u_pw '\001postgresql://app:secret@h/db'
dbseed u_sqlite '\001sqlite:data/guestbook.db'
dbseed u_sqlite2 '\001sqlite:///var/lib/app.db'
echo "make_corpus: $n scripts -> $out"
