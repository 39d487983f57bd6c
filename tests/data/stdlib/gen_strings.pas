{ gen_strings.pas - writes strings.txt, what Free Pascal 3.2 in Delphi mode returns from
  the string routines the standard library names after it (SysUtils, StrUtils, System),
  over a sweep of arguments: empty strings, control bytes, bytes above 127, UTF-8 text,
  counts below zero, at zero, inside and past the length.
  Regenerate with:  fpc -Mdelphi gen_strings.pas && ./gen_strings > strings.txt
  Each line: the function's name, its arguments, "=", the result, tab-separated. A string
  is written s: followed by its bytes, each byte outside ! to ~ and the backslash as \xHH;
  an integer i: and its decimal text; a boolean b:TRUE or b:FALSE. }
program gen_strings;

uses SysUtils, StrUtils;

function Esc(const s: string): string;
var
  i: Integer;
begin
  Result := 's:';
  for i := 1 to Length(s) do
    if (s[i] > ' ') and (s[i] < #127) and (s[i] <> '\') then Result := Result + s[i]
    else Result := Result + '\x' + IntToHex(Ord(s[i]), 2);
end;

function Int(i: Integer): string;
begin
  Result := 'i:' + IntToStr(i);
end;

function Bool(b: Boolean): string;
begin
  if b then Result := 'b:TRUE' else Result := 'b:FALSE';
end;

procedure Row(const name: string; const args: array of string; const res: string);
var
  i: Integer;
  line: string;
begin
  line := name;
  for i := 0 to High(args) do line := line + #9 + args[i];
  WriteLn(line, #9'=', #9, res);
end;

const
  Texts: array[0..13] of string = ('', ' ', '  a  ', #0'a'#0, #9#10#13'x y'#32, 'abc',
    #127'a'#127, #200'a'#200, '   ', #1#31#32#33, 'caf'#195#169, #32#0#32, 'a'#0'b', 'ab'#226#130#172);
  Pairs: array[0..11, 0..1] of string = (('', ''), ('', 'abc'), ('abc', ''), ('ab', 'abc'),
    ('bc', 'abc'), ('AB', 'abc'), ('abcd', 'abc'), ('b', 'abc'), ('abc', 'abc'),
    (#195#169, 'caf'#195#169), (#0, 'a'#0), ('a', 'A'));
  Replaces: array[0..13, 0..2] of string = (('aaa', 'a', 'b'), ('aaa', 'aa', 'b'),
    ('abcABC', 'b', 'X'), ('hello', '', 'x'), ('', 'a', 'b'), ('abc', 'abc', ''),
    ('xAx', 'a', 'aa'), ('aaaa', 'aa', 'a'), ('Caf'#195#169' CAF'#195#137, #195#169, 'e'),
    ('abab', 'AB', '-'), ('a.b.c', '.', '::'), ('ABC', 'abc', 'x'), ('aXbXc', 'x', ''),
    ('z'#0'z', #0, '0'));
  Flags: array[0..3] of string = ('', 'a', 'i', 'ai');
  Counts: array[0..7] of Integer = (-5, -1, 0, 1, 2, 3, 6, 7);
  Codes: array[0..7] of Integer = (0, 1, 32, 65, 126, 127, 128, 255);

var
  i, j, k: Integer;
  f: TReplaceFlags;
begin
  for i := 0 to High(Texts) do
  begin
    Row('Trim', [Esc(Texts[i])], Esc(Trim(Texts[i])));
    Row('TrimLeft', [Esc(Texts[i])], Esc(TrimLeft(Texts[i])));
    Row('TrimRight', [Esc(Texts[i])], Esc(TrimRight(Texts[i])));
    Row('ReverseString', [Esc(Texts[i])], Esc(ReverseString(Texts[i])));
    for j := 0 to High(Counts) do
    begin
      Row('LeftStr', [Esc(Texts[i]), Int(Counts[j])], Esc(LeftStr(Texts[i], Counts[j])));
      Row('RightStr', [Esc(Texts[i]), Int(Counts[j])], Esc(RightStr(Texts[i], Counts[j])));
      Row('PadLeft', [Esc(Texts[i]), Int(Counts[j])], Esc(PadLeft(Texts[i], Counts[j])));
      Row('PadRight', [Esc(Texts[i]), Int(Counts[j])], Esc(PadRight(Texts[i], Counts[j])));
      Row('DupeString', [Esc(Texts[i]), Int(Counts[j])], Esc(DupeString(Texts[i], Counts[j])));
    end;
  end;
  for i := 0 to High(Pairs) do
  begin
    Row('StartsStr', [Esc(Pairs[i, 0]), Esc(Pairs[i, 1])], Bool(StartsStr(Pairs[i, 0], Pairs[i, 1])));
    Row('EndsStr', [Esc(Pairs[i, 0]), Esc(Pairs[i, 1])], Bool(EndsStr(Pairs[i, 0], Pairs[i, 1])));
    Row('ContainsStr', [Esc(Pairs[i, 0]), Esc(Pairs[i, 1])], Bool(ContainsStr(Pairs[i, 0], Pairs[i, 1])));
    Row('ContainsStr', [Esc(Pairs[i, 1]), Esc(Pairs[i, 0])], Bool(ContainsStr(Pairs[i, 1], Pairs[i, 0])));
  end;
  for i := 0 to High(Replaces) do
    for k := 0 to High(Flags) do
    begin
      f := [];
      if Pos('a', Flags[k]) > 0 then Include(f, rfReplaceAll);
      if Pos('i', Flags[k]) > 0 then Include(f, rfIgnoreCase);
      if Flags[k] = '' then
        Row('StringReplace', [Esc(Replaces[i, 0]), Esc(Replaces[i, 1]), Esc(Replaces[i, 2])],
          Esc(StringReplace(Replaces[i, 0], Replaces[i, 1], Replaces[i, 2], f)));
      Row('StringReplace', [Esc(Replaces[i, 0]), Esc(Replaces[i, 1]), Esc(Replaces[i, 2]), Esc(Flags[k])],
        Esc(StringReplace(Replaces[i, 0], Replaces[i, 1], Replaces[i, 2], f)));
    end;
  for i := 0 to High(Codes) do
  begin
    Row('Chr', [Int(Codes[i])], Esc(Chr(Codes[i])));
    Row('Ord', [Esc(Chr(Codes[i]))], Int(Ord(Chr(Codes[i]))));
  end;
end.
