// tssRoutineLowered_test.cpp - routines, CASE and TRY inside loops that run lowered and
// loops inside routines, against the same scripts run with a debug handler (every call
// checked, nothing lowered): the same output, error and position, run after run.
#include <gtest/gtest.h>

#include <string>

#include "engine/tssEngine.h"
#include "tssTestHelpers.h"
#include "utilslib/tssUtilsLib.h"

namespace tss {
namespace {

struct TRun {
  bool ok = false;
  std::string output, message;
  int line = 0, col = 0;
};

TRun RunTwice(const std::string& text, bool watched) {
  TTessera e;
  e.Blocking = true;
  // Host code between a routine's calls that gives a script variable another kind.
  e.AddFunction(new test::THostFunc("retype", atVOID, {atSTRING}, [&e](int, TArgs a, Variant&) {
    e.SetVar("GV", static_cast<TConstExpr*>(a[0])->Value);
  }));
  TtssUtilsLib utils;
  utils.SetScript(&e);
  if (watched) e.OnDebug = [](TTessera*, TExpr*) {};
  e.SetText(text);
  TRun o;
  test::ExecuteTwice(e, o);
  return o;
}

TEST(RoutinesLowered, AgreeWithTheCheckedTree) {
  const char* scripts[] = {
      // A routine called in a loop, its result read by the loop's arithmetic.
      "function Mix(a, b: integer): integer; begin Result := (a * 31 + b) mod 1000003 end;"
      "h := 0; for i := 1 to 2000 do h := Mix(h, i); SendLn(h)",
      // Loops inside a routine, over its locals, and recursion from inside them.
      "function Sum(n: integer): integer; var i, s: integer; begin s := 0;"
      " for i := 1 to n do s := s + i * i; Result := s end;"
      "function Tri(n: integer): integer; var k: integer; begin Result := 0;"
      " for k := 1 to n do Result := Result + Tri(k - 1) + 1 end;"
      "t := 0; for j := 1 to 30 do t := t + Sum(j); SendLn(t, ' ', Tri(8))",
      // var parameters changing the loop's own variables.
      "procedure Bump(var x: integer; by: integer); begin x := x + by end;"
      "s := 0; i := 0; while i < 50 do begin Bump(s, i); Bump(i, 1) end; SendLn(s, ' ', i)",
      // A routine changing a script variable's type under a loop that reads it.
      "procedure Re(k: integer); begin if k = 3 then v := 'text' end;"
      "v := 0; for i := 1 to 5 do begin Re(i); v := v + 1; Send(v, ' ') end",
      // exit inside a loop inside a routine; break and continue around routine calls.
      "function First(n: integer): integer; var i: integer; begin Result := -1;"
      " for i := 1 to 1000 do if i * i > n then begin Result := i; exit end end;"
      "for j := 1 to 20 do begin if j mod 3 = 0 then continue; if j > 16 then break;"
      " Send(First(j * 100), ' ') end",
      // CASE and TRY inside lowered loops.
      "s := 0; for i := 1 to 300 do case i mod 5 of 0: s := s + 1; 1, 2: s := s + i; else s := s - 1 end; SendLn(s)",
      "z := 0; n := 0; for i := 1 to 100 do try if i mod 7 = 0 then n := n + 10 div z; n := n + 1"
      " except n := n + 100 end; SendLn(n)",
      "n := 0; for i := 1 to 50 do try if i = 40 then break; n := n + i finally n := n + 1 end; SendLn(n)",
      "c := ''; for i := 1 to 6 do try if i = 3 then raise 'r' + IntToStr(i); c := c + 'x'"
      " except c := c + ExceptionMessage end; SendLn(c)",
      // Errors from inside a routine called in a loop, with their positions.
      "function Inv(k: integer): integer; begin Result := 100 div k end;"
      "s := 0; for i := 5 downto -1 do s := s + Inv(i); SendLn(s)",
      "function Deep(n: integer): integer; begin Result := Deep(n + 1) end; for i := 1 to 3 do x := Deep(i)",
      "function F(n: integer): integer; begin if n > 3 then Result := n end; for i := 1 to 5 do Send(F(6 - i))",
      // Routine bodies lowered whole: recursion, its errors and their positions.
      "function Fib(n: integer): integer; begin if n < 2 then Result := n else Result := Fib(n - 1) + Fib(n - 2) end;"
      " SendLn(Fib(18))",
      "function P(n: integer): integer; begin if n = 0 then Result := 1 else Result := P(n - 1) * 3 end;"
      " SendLn(P(19)); SendLn(P(25))",
      "function D(n: integer): integer; begin Result := D(n + 1) + 1 end; x := D(0)",
      "function E(n: integer): integer; begin Result := n; if n > 5 then exit; Result := E(n + 1) * 2 end;"
      " SendLn(E(0)); for i := 1 to 3 do Send(E(i), ' ')",
      // Mutual recursion, booleans, strings and floats in and out.
      "function IsEven(n: integer): boolean; begin if n = 0 then Result := true else Result := IsOdd(n - 1) end;"
      " function IsOdd(n: integer): boolean; begin if n = 0 then Result := false else Result := IsEven(n - 1) end;"
      " c := 0; for i := 0 to 30 do if IsEven(i) then c := c + 1; SendLn(c)",
      "function Twice(s: string): string; begin Result := s + s end;"
      " t := ''; for i := 1 to 5 do t := Twice(IntToStr(i)) + t; SendLn(t, Twice('ab'))",
      "function H(x: float): float; begin Result := x / 2 end; f := 1.0; for i := 1 to 10 do f := H(f) + 1.0; SendLn(f)",
      // The script's variables: read by a routine, an array's elements stored into, a
      // scalar stored into (that routine runs on the checked tree).
      "gv := 5; function G(n: integer): integer; begin Result := n * gv end; s := 0;"
      " for i := 1 to 10 do s := s + G(i); SendLn(s, ' ', G(2))",
      "SetArray(a, INTEGER, 10); procedure Put(i: integer); begin a[i] := i * i end;"
      " for i := 0 to 9 do Put(i); SendLn(a[3], a[9]); Put(10)",
      "procedure W(k: integer); begin total := total + k end; total := 0; for i := 1 to 10 do W(i); SendLn(total)",
      "procedure Def(k: integer); begin if k = 2 then fresh := 'x' end; for i := 1 to 3 do begin Def(i);"
      " if i = 3 then SendLn(fresh) end",
      // A call whose result type is wider than the parameter's brings another kind.
      "function Q(n: integer): integer; begin Result := n + 1 end; SendLn(Q(Abs(-3))); for i := 1 to 2 do"
      " Send(Q(i)); SendLn(Q(Abs(-2.5)))",
      // A routine's lowered body reading a variable that host code gave another kind.
      "gv := 2; function G(n: integer): integer; begin Result := n * gv end; s := 0;"
      " for i := 1 to 6 do begin s := s + G(i); if i = 3 then retype('x') end; SendLn(s)",
      "gv := 2; function G(n: integer): string; begin Result := n + gv end; SendLn(G(1)); retype('7');"
      " SendLn(G(1)); gv := '3'; SendLn(G(1)); for i := 1 to 3 do Send(G(i))",
      // Bodies over plain slots: floats, booleans, mixed operands, their errors.
      "function Sq(x: float): float; begin Result := x * x end; f := 2.0; for i := 1 to 12 do f := Sq(f); SendLn(f)",
      "function M(a: integer; b: float): float; begin Result := a / b + a * b - a end;"
      " s := 0.0; for i := 1 to 9 do s := s + M(i, i / 4); SendLn(s, ' ', M(3, 0.0))",
      "function B(a, b: boolean): boolean; begin Result := (a and not b) or (a xor b) end;"
      " c := 0; for i := 0 to 9 do if B(i mod 2 = 0, i mod 3 = 0) then c := c + 1; SendLn(c)",
      "function Ng(n: integer): integer; begin Result := -n end; t := 0; for i := 1 to 5 do t := t + Ng(i);"
      " SendLn(t); SendLn(Ng(-2147483647 - 1))",
      "function Lt(a: integer; b: float): boolean; begin Result := a < b end; k := 0;"
      " for i := 1 to 10 do if Lt(i, 5.5) then k := k + 1; SendLn(k)",
      "fv := 1.5; function Sc(n: integer): float; begin Result := n * fv end; s := 0.0;"
      " for i := 1 to 4 do begin s := s + Sc(i); fv := fv + 1.0 end; SendLn(s)",
      "function Dv(a, b: integer): integer; begin Result := a div b + a mod b end; s := 0;"
      " for i := 3 downto -1 do s := s + Dv(100, i); SendLn(s)",
      "function Ack(m, n: integer): integer; begin if m = 0 then Result := n + 1 else if n = 0 then"
      " Result := Ack(m - 1, 1) else Result := Ack(m - 1, Ack(m, n - 1)) end; SendLn(Ack(2, 3))",
      // A float computed where an integer parameter is declared, inside a lowered body.
      "g := 3; function W(n: integer): integer; begin Result := n * g; if n > 1 then exit;"
      " Result := W(n + 2. - 1) end; for i := 0 to 2 do Send(W(i)); SendLn(W(-21 * 7483647))",
      "function V(n: integer): integer; begin if n > 2 then Result := n else Result := V(n + 0.5) end;"
      " for i := 1 to 3 do Send(V(i))",
      // A routine without parameters, and one with a loop and locals, called from a loop.
      "function Seven: integer; begin Result := 7 end; s := 0; for i := 1 to 4 do s := s + Seven; SendLn(s)",
      "function Cnt(n: integer): integer; var k, c: integer; begin c := 0; k := n; while k > 1 do begin"
      " if k mod 2 = 0 then k := k div 2 else k := 3 * k + 1; c := c + 1 end; Result := c end;"
      " m := 0; for i := 1 to 200 do if Cnt(i) > m then m := Cnt(i); SendLn(m)",
  };
  for (const char* text : scripts) {
    const TRun lowered = RunTwice(text, false), checked = RunTwice(text, true);
    EXPECT_EQ(lowered.output, checked.output) << text;
    EXPECT_EQ(lowered.message, checked.message) << text;
    EXPECT_EQ(lowered.line, checked.line) << text;
    EXPECT_EQ(lowered.col, checked.col) << text;
  }
}

}  // namespace
}  // namespace tss
