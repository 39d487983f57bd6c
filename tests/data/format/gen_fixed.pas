{ gen_fixed.pas - writes fixed.txt, the fixed-point texts Free Pascal 3.2 makes of a sweep of
  values: FloatToStrF of a Double in formats ffFixed, ffNumber and ffCurrency, and Format's
  %f, %n and %m of the same Double (which Format receives as an Extended).
  Regenerate with:  fpc -Mdelphi gen_fixed.pas && ./gen_fixed > fixed.txt
  Each line: the value's bits in hex, precision, digits, then the six texts, tab-separated. }
program gen_fixed;

uses SysUtils;

const
  Precisions: array[0..5] of Integer = (1, 3, 7, 15, 17, 18);

var
  Lines: Integer = 0;

procedure Emit(v: Double; digits: Integer);
var
  bits: Int64;
  prec: Integer;
  f: string;
begin
  bits := PInt64(@v)^;
  prec := Precisions[Lines mod Length(Precisions)];
  Inc(Lines);
  f := '%.' + IntToStr(digits);
  WriteLn(IntToHex(bits, 16), #9, prec, #9, digits, #9,
    FloatToStrF(v, ffFixed, prec, digits), #9,
    FloatToStrF(v, ffNumber, prec, digits), #9,
    FloatToStrF(v, ffCurrency, prec, digits), #9,
    Format(f + 'f', [v]), #9, Format(f + 'n', [v]), #9, Format(f + 'm', [v]));
end;

{ The nearest Double to a decimal text. }
function D(const s: string): Double;
var
  code: Integer;
begin
  Val(s, Result, code);
end;

procedure Both(v: Double; digits: Integer);
begin
  Emit(v, digits);
  Emit(-v, digits);
end;

var
  i, dec, e, k, digits: Integer;
  m: Int64;
  s, nines: string;
begin
  RandSeed := 20240611;
  { Halves at 1 to 6 decimals, cut exactly there and one decimal later. }
  for dec := 1 to 6 do
    for i := 1 to 80 do
    begin
      m := Random(1000000);
      if i mod 3 = 0 then m := Random(100);
      s := IntToStr(m) + '5';
      s := Copy(s, 1, Length(s) - dec) + '.' + Copy(s, Length(s) - dec + 1, dec);
      if s[1] = '.' then s := '0' + s;
      Both(D(s), dec - 1);
      if i mod 4 = 0 then Both(D(s), dec);
    end;
  { Just below and above a half: ...4999... and ...5000...1 with nines of every length. }
  for k := 2 to 16 do
  begin
    nines := StringOfChar('9', k);
    Both(D('2.674' + nines), 2);
    Both(D('0.1234' + nines + '7'), 3);
    Both(D('7.5' + StringOfChar('0', k) + '1'), 0);
    Both(D('1.00' + StringOfChar('4', 1) + nines + '8'), 2);
  end;
  { Near powers of ten: the carry into a new digit. }
  for e := -8 to 22 do
    for digits := 0 to 6 do
    begin
      s := '1E' + IntToStr(e);
      Both(D(s), digits);
      Both(D(s) * (1 - 1e-15), digits);
      if e - digits < 16 then
        Both(D('9.' + StringOfChar('9', 12) + '5E' + IntToStr(e)), digits);
    end;
  for digits := 0 to 4 do
  begin
    Both(D('0.995'), digits); Both(D('9.995'), digits); Both(D('99.995'), digits);
    Both(D('999999.995'), digits); Both(D('0.0995'), digits); Both(D('0.4995'), digits);
  end;
  { Values of every size with every digit count, the longest digit counts included. }
  for i := 1 to 450 do
  begin
    e := Random(40) - 20;
    m := Random(1000000000) + 1;
    Both(m * Exp(e * Ln(10.0)) / 1e9, Random(19));
  end;
  for i := 1 to 80 do
    Both(Random * 1000, 15 + Random(4));
  { Zeros, money amounts, huge and tiny values. }
  for digits := 0 to 18 do
  begin
    Emit(0, digits);
    Emit(-0.0, digits);
    Both(D('5E-324'), digits);
    Both(D('1.5E-7'), digits);
    Both(D('1E35'), digits);
  end;
  for digits := 0 to 3 do
    Both(D('1.7976931348623157E250'), digits * 6);
  Both(D('2.675'), 2); Both(D('1.005'), 2); Both(D('9.80645'), 4); Both(D('0.045'), 2);
  Both(D('1234567.891'), 2); Both(D('0.49999999999999994'), 0);
end.
