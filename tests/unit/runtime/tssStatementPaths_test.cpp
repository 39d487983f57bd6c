// tssStatementPaths_test.cpp - the lowered form of whole statement lists against the
// checked tree: the same scripts run with a debug handler (every call checked) and
// without one (lowered from the first statement, host calls included) give the same
// output, error, position and assignment events, for every statement shape.
#include <gtest/gtest.h>

#include <string>

#include "engine/tssEngine.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

using namespace tss::test;

std::string Text(const Variant& v) {
  if (v.IsEmpty()) return "-";
  if (v.IsArray()) return "array";
  return v.AsString();
}

struct TRun {
  bool ok = false;
  std::string output, message, events;
  int line = 0, col = 0;
};

// Runs text twice on one engine (the second run meets the call caches the first one
// filled), optionally watching assignments; events logs them as NAME:old>new.
TRun RunText(const std::string& text, bool watched, bool watchVars) {
  TTessera e;
  e.Blocking = true;
  int calls = 0;
  e.AddFunction(new THostFunc("Host", atINTEGER, {atINTEGER}, [&calls](int, TArgs a, Variant& r) {
    ++calls;
    r = Variant(int32_t(a[0]->Eval().AsInteger() * 2));
  }));
  if (watched) e.OnDebug = [](TTessera*, TExpr*) {};
  TRun o;
  if (watchVars)
    e.OnVarChange = [&o](TTessera*, TDataItem* item, const Variant& oldval, const Variant& newval) {
      o.events += item->Name + ":" + Text(oldval) + ">" + Text(newval) + " ";
    };
  e.SetText(text);
  ExecuteTwice(e, o);
  o.output += std::to_string(calls);
  return o;
}

TEST(StatementPaths, AgreeWithTheCheckedPath) {
  const char* scripts[] = {
      // FOR: bounds, a body that moves the variable, continue, break, exit, empty ranges.
      "FOR i := 1 TO 5 DO BEGIN IF i = 2 THEN continue; IF i = 4 THEN break; Send(i) END; SendLn(i)",
      "FOR i := 5 DOWNTO 1 DO Send(i); SendLn(i); FOR j := 5 TO 1 DO Send(j); SendLn(j)",
      "FOR i := 1 TO 10 DO BEGIN Send(i); IF i = 3 THEN i := -5 END",
      "FOR i := 1 TO 10 DO BEGIN Send(i); IF i = 3 THEN i := 20 END; SendLn(i)",
      "FOR i := 2147483646 TO 2147483647 DO Send(i, ' '); SendLn(i)",
      "FOR i := 1 TO 3 DO FOR j := 1 TO 3 DO BEGIN IF j = 2 THEN exit; Send(i, j) END",
      "n := 3; FOR i := 1 TO n DO BEGIN n := 10; Send(i) END",
      "FOR i := 1 TO 3 DO BEGIN x := i * 1.5; Send(x, ' ') END; FOR i := 1 TO 3 DO x := i",
      // WHILE and REPEAT with known operators, elements and host calls in the condition.
      "i := 0; WHILE i < 5 DO BEGIN i := i + 1; IF i = 2 THEN continue; Send(i) END",
      "i := 0; WHILE Host(i) < 10 DO BEGIN inc(i); IF i = 4 THEN break END; Send(i)",
      "SetArray(a, 4, 5); i := 0; WHILE a[i] = 0 DO BEGIN a[i] := i; i := i + 1; IF i > 4 THEN break END; Send(a[3])",
      "i := 0; REPEAT i := i + 2 UNTIL i >= 7; Send(i)",
      // Assignments: operators on constants, variables and calls, elements, type changes.
      "a := 1; b := 2; FOR i := 1 TO 4 DO BEGIN a := a + b * i; b := a - b; c := a mod 7 END; Send(a, b, c)",
      "s := ''; FOR i := 1 TO 4 DO s := s + 'x'; Send(s, length(s))",
      "x := 1; FOR i := 1 TO 3 DO BEGIN x := x * 2147483; END; Send(x)",
      "x := 1; FOR i := 1 TO 3 DO x := 'a'",
      "SetArray(a, 8, 3, 3); FOR i := 0 TO 2 DO FOR j := 0 TO 2 DO a[i, j] := i / (j + 1); Send(a[2, 2], a[1, 0])",
      "SetArray(a, 4, 3); FOR i := 0 TO 3 DO a[i] := i",
      "SetArray(a, 4, 3); FOR i := 0 TO 2 DO a[i] := 'x'",
      "SetArray(a, 2, 2); a[0] := true; FOR i := 0 TO 1 DO IF a[i] = true THEN Send('t') ELSE Send('f')",
      "FOR i := 1 TO 3 DO y := y + 1",
      "x := 0; FOR i := 1 TO 3 DO x := x + Host(i); Send(x)",
      // Conditionals with every condition form, and comparisons of mixed numbers.
      "x := 2; y := 2.0; FOR i := 1 TO 3 DO BEGIN IF x = y THEN Send('e'); IF i <> x THEN Send('n') ELSE Send('q') END",
      "b := true; FOR i := 1 TO 3 DO BEGIN IF b THEN Send(i); b := not b END",
      "FOR i := 1 TO 3 DO IF 'b' > 'a' THEN Send(i)",
      "FOR i := 1 TO 3 DO BEGIN x := i div (i - 2); Send(x) END",
      "FOR i := 1 TO 3 DO BEGIN x := (i - 1) / (i - 1); Send(x) END",
  };
  for (const char* text : scripts) {
    for (const bool watchVars : {false, true}) {
      const TRun checked = RunText(text, true, watchVars);
      const TRun fast = RunText(text, false, watchVars);
      EXPECT_EQ(fast.ok, checked.ok) << text;
      EXPECT_EQ(fast.output, checked.output) << text;
      EXPECT_EQ(fast.message, checked.message) << text;
      EXPECT_EQ(fast.line, checked.line) << text;
      EXPECT_EQ(fast.col, checked.col) << text;
      EXPECT_EQ(fast.events, checked.events) << text;
    }
  }
}

// A stop requested by a host call inside a specialised loop ends the run at the next
// call, the assignment after it, with the checked path's error and position.
TEST(StatementPaths, StopFromInsideALoopEndsBothPathsAlike) {
  const std::string text = "x := 0; FOR i := 1 TO 100 DO BEGIN Halt(i); x := x + i; Send(x, ' ') END";
  const int assignCol = int(text.find(":= x + i")) + 1;
  for (const bool watched : {false, true}) {
    TTessera e;
    e.Blocking = true;
    e.AddFunction(new THostFunc("Halt", atVOID, {atINTEGER}, [&e](int, TArgs a, Variant&) {
      if (a[0]->Eval().AsInteger() == 3) e.Stop();
    }));
    if (watched) e.OnDebug = [](TTessera*, TExpr*) {};
    e.SetText(text);
    try {
      e.Execute();
      ADD_FAILURE() << "the run was not stopped";
    } catch (const EScriptError& x) {
      EXPECT_NE(x.Message.find("Script stopped."), std::string::npos) << x.Message;
      EXPECT_EQ(x.ErrorPos.Col, assignCol) << watched;
    }
    EXPECT_EQ(e.Output, "1 3 ") << watched;
  }
}

}  // namespace
}  // namespace tss
