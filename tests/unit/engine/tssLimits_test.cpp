// tssLimits_test.cpp - resource exhaustion ends a run with a clear, positioned run-time
// error: absurd arrays, strings past the engine's limit, allocation failure, nesting.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "engine/tssComp.h"
#include "utilslib/tssUtilsLib.h"

namespace tss {
namespace {

// Pushes an engine into its resource limits and compares the resulting error text in full,
// position included. ErrorOf loads a script, runs it and reduces the outcome to a string, so a
// table row needs just a script and its message. The function declared here stands in for real
// memory exhaustion: its std::bad_alloc must come out as a script error placed at the call. A
// limit is set before the run it governs.
class TThrowsBadAlloc : public TFunction {
 public:
  TThrowsBadAlloc() : TFunction("hungry", atVOID, {}) {}
  void Evaluate(int, TArgs, Variant&) override { throw std::bad_alloc(); }
};

// Catches EScriptError alone, so another kind of exception escapes and fails the test. Syntax
// errors arrive here too, because Execute reports them the same way.
std::string ErrorOf(TTessera& e, const std::string& text) {
  e.SetText(text);
  try {
    e.Execute();
    return "no error";
  } catch (const EScriptError& err) {
    return err.Message;
  }
}

TEST(Limits, ExhaustionIsAPositionedRuntimeError) {
  TTessera e;
  TtssUtilsLib utils;
  utils.SetScript(&e);
  e.AddFunction(new TThrowsBadAlloc());
  // 1 << 20 is the 1048576 of the messages; doubling 'x' passes it after 21 rounds.
  e.Limits.MaxStringLength = 1 << 20;
  const struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"SetArray(a, INTEGER, 100000, 100000);", "Runtimeerror: Array too large (10000000000 elements) [line: 1, column: 1]"},
      {"SetArray(a, INTEGER, 100000, 100000, 100000, 100000, 100000);",
       "Runtimeerror: Array too large (10000000000000000000000000 elements) [line: 1, column: 1]"},
      {"SetArray(a, STRING, 100000000);", "Runtimeerror: Array too large (100000000 elements) [line: 1, column: 1]"},
      {"SetArray(a, FLOAT, 10); SetArray(a, 200000000);", "Runtimeerror: Array too large (200000000 elements) [line: 1, column: 25]"},
      {"s := 'x'; while true do s := s + s;", "Runtimeerror: String too long (limit 1048576 bytes) [line: 1, column: 32]"},
      {"s := 'x'; while true do insert(s, s, 1);", "Runtimeerror: String too long (limit 1048576 bytes) [line: 1, column: 25]"},
      {"while true do Send('0123456789');", "Runtimeerror: String too long (limit 1048576 bytes) [line: 1, column: 15]"},
      {"s := format('%2000000d', 1);", "Runtimeerror: String too long (limit 1048576 bytes) [line: 1, column: 6]"},
      {"s := inttohex(1, 2000000);", "Runtimeerror: String too long (limit 1048576 bytes) [line: 1, column: 6]"},
      {"x := 1;\r\n  hungry;", "Runtimeerror: Out of memory [line: 2, column: 3]"},
  };
  // One engine serves the whole table, so a row also checks that the failure before it left the
  // engine usable.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(e, c.script), c.message) << c.script;
}

TEST(Limits, NestingLimitIsAHostSetting) {
  TTessera e;
  e.Limits.MaxNesting = 50;
  std::string text = "x := " + std::string(60, '(') + "1" + std::string(60, ')') + ";";
  // The first parenthesis is at column 6, so column 29 is the 24th: the limit of 50 is not a count
  // of parentheses.
  EXPECT_EQ(ErrorOf(e, text), "Syntaxerror: Nesting too deep (more than 50 levels) [line: 1, column: 29]");
  e.Limits.MaxNesting = 1000;
  EXPECT_EQ(ErrorOf(e, text), "no error");
}

}  // namespace
}  // namespace tss
