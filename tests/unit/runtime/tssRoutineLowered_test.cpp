// tssRoutineLowered_test.cpp - routines, CASE and TRY inside loops that run lowered and
// loops inside routines, against the same scripts run with a debug handler (every call
// checked, nothing lowered): the same output, error and position, run after run.
#include <gtest/gtest.h>

#include <string>

#include "engine/tssComp.h"
#include "utilslib/tssUtilsLib.h"

namespace tss {
namespace {

struct TRun {
  std::string output, message;
  int line = 0, col = 0;
};

TRun RunTwice(const std::string& text, bool watched) {
  TTessera e;
  e.Blocking = true;
  TtssUtilsLib utils;
  utils.SetScript(&e);
  if (watched) e.OnDebug = [](TTessera*, TExpr*) {};
  e.SetText(text);
  TRun o;
  for (int run = 0; run < 2; ++run) {
    try {
      e.Execute();
    } catch (const EScriptError& x) {
      o.message += x.Message + "|";
      o.line = x.ErrorPos.Line;
      o.col = x.ErrorPos.Col;
    }
    o.output += e.Output + "|";
  }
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
