// tssOperatorFuncs_test.cpp - the operators give the same values and errors whether a run
// is watched by a debug handler (every call checked) or not (the specialised paths),
// with the float operands that IEEE arithmetic treats specially: NaN from a host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/tssEngine.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

using namespace tss::test;

struct TOutcome {
  bool ok = false;
  std::string output;
  std::string message;
  int line = 0, col = 0;
};

// Runs text on an engine with a host function nan returning a NaN, watched or not.
TOutcome RunOnce(const std::string& text, bool watched) {
  TTessera e;
  e.Blocking = true;
  e.AddFunction(new THostFunc("nan", atFLOAT, {}, [](int, TArgs, Variant& r) {
    r = Variant(std::numeric_limits<double>::quiet_NaN());
  }));
  if (watched) e.OnDebug = [](TTessera*, TExpr*) {};
  e.SetText(text);
  TOutcome o;
  try {
    o.ok = e.Execute();
  } catch (const EScriptError& x) {
    o.message = x.Message;
    o.line = x.ErrorPos.Line;
    o.col = x.ErrorPos.Col;
  }
  o.output = e.Output;
  return o;
}

// The operator once, on operands fixed from the start, and in a loop, so that its node
// has chosen its pattern and runs the specialised path from the second round on, with
// the NaN arriving in the third. The error line is 2 and 4.
std::string Once(const std::string& expr) {
  return "z := 0.0; d := nan; one := 1.0; i := 3;\r\nSendLn(" + expr + ")";
}
std::string InLoop(const std::string& expr) {
  return "z := 1.0; d := 2.0; one := 1.0;\r\n"
         "FOR i := 1 TO 3 DO BEGIN\r\n"
         "  IF i = 3 THEN BEGIN d := nan; z := 0.0 END;\r\n"
         "  SendLn(" + expr + ")\r\n"
         "END";
}

TEST(OperatorsOnNaN, WatchedAndUnwatchedRunsAgree) {
  struct Case {
    const char* expr;
    const char* lastLine;  // the third round's output, or the error's text
  };
  const Case cases[] = {
      {"d / z", "Invalid floating point operation"},
      {"nan / 0.0", "Invalid floating point operation"},
      {"nan / z", "Invalid floating point operation"},
      {"d = d", "True"},
      {"nan = nan", "True"},
      {"d <> d", "False"},
      {"d >= one", "True"},
      {"d >= 1.0", "True"},
      {"nan >= 1.0", "True"},
      {"d <= one", "True"},
      {"d > one", "False"},
      {"d < one", "False"},
      {"d = i", "True"},
      {"d + one", "Invalid floating point operation"},
      {"d * 2", "Invalid floating point operation"},
      {"one / d", "Invalid floating point operation"},
  };
  for (const Case& c : cases) {
    for (const bool loop : {false, true}) {
      const std::string text = loop ? InLoop(c.expr) : Once(c.expr);
      const TOutcome checked = RunOnce(text, true);
      const TOutcome fast = RunOnce(text, false);
      EXPECT_EQ(fast.ok, checked.ok) << c.expr << (loop ? " in a loop" : "");
      EXPECT_EQ(fast.output, checked.output) << c.expr << (loop ? " in a loop" : "");
      EXPECT_EQ(fast.message, checked.message) << c.expr << (loop ? " in a loop" : "");
      EXPECT_EQ(fast.line, checked.line) << c.expr << (loop ? " in a loop" : "");
      EXPECT_EQ(fast.col, checked.col) << c.expr << (loop ? " in a loop" : "");
      if (checked.ok) {
        const std::string& out = checked.output;
        ASSERT_GE(out.size(), 2u) << c.expr << (loop ? " in a loop" : "");
        const size_t from = out.rfind("\r\n", out.size() - 3);
        EXPECT_EQ(out.substr(from == std::string::npos ? 0 : from + 2), std::string(c.lastLine) + "\r\n") << c.expr << (loop ? " in a loop" : "");
      } else {
        EXPECT_NE(checked.message.find(c.lastLine), std::string::npos) << c.expr << (loop ? " in a loop" : "") << ": " << checked.message;
        EXPECT_EQ(checked.line, loop ? 4 : 2) << c.expr << (loop ? " in a loop" : "");
      }
    }
  }
}

// The integer and float edges of the arithmetic, also on both paths.
TEST(OperatorEdges, WatchedAndUnwatchedRunsAgree) {
  const char* exprs[] = {
      "i * 2147483647",   "-2147483647 - i - i", "(i - 3) div (i - 3)", "i mod (i - 3)",
      "(i - 3) / (i - 3)", "i / (i - 3)",         "(0 - 2147483647 - 1 + i - 3) div (0 - 1)",
      "i mod (2 - 3)",     "i / 2",               "i * 1.5 / (3 - i)",  "1.0e308 * (i * 10)",
  };
  for (const char* expr : exprs) {
    const std::string text = InLoop(expr);
    const TOutcome checked = RunOnce(text, true);
    const TOutcome fast = RunOnce(text, false);
    EXPECT_EQ(fast.ok, checked.ok) << expr;
    EXPECT_EQ(fast.output, checked.output) << expr;
    EXPECT_EQ(fast.message, checked.message) << expr;
    EXPECT_EQ(fast.line, checked.line) << expr;
    EXPECT_EQ(fast.col, checked.col) << expr;
  }
}

}  // namespace
}  // namespace tss
