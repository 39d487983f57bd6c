// tssLimits_test.cpp - resource exhaustion ends a run with a clear, positioned run-time
// error: absurd arrays, strings past the engine's limit, allocation failure, nesting.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "engine/tssEngine.h"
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

// A run's strings and arrays are bounded together, small strings included, and what the
// run frees counts back; the engine that hit the bound serves its next run.
TEST(Limits, MemoryOfARunIsBounded) {
  TTessera e;
  TtssUtilsLib utils;
  utils.SetScript(&e);
  e.Limits.MaxMemory = 2 << 20;
  const std::string limit = "Runtimeerror: Memory limit exceeded (limit 2097152 bytes)";
  const struct {
    const char* script;
    const char* where;  // empty: no error
  } cases[] = {
      {"SetArray(a, INTEGER, 1000000);", " [line: 1, column: 1]"},
      // While compiling, too.
      {"const s = format('%3000000d', 1);", " [line: 1, column: 11]"},
      {"SetArray(a, FLOAT, 10); SetArray(a, 300000);", " [line: 1, column: 25]"},
      {"s := 'x'; while true do s := s + s;", " [line: 1, column: 32]"},
      {"SetArray(a, STRING, 60000);\r\nfor i := 0 to 59999 do a[i] := inttostr(i) + 'abcdefgh';",
       " [line: 2, column: 44]"},
      // Two arrays, each within the bound, together past it.
      {"SetArray(a, INTEGER, 300000); b := a; b[0] := 1;", " [line: 1, column: 39]"},
      // 180 MB made and dropped, never more than 1.3 MB at once.
      {"SetArray(b, STRING, 1); for i := 1 to 200 do b[0] := format('%500000d', i);"
       " SetArray(a, INTEGER, 100000); for i := 1 to 200 do begin c := a; c[0] := i; end;",
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(e, c.script), *c.where ? limit + c.where : "no error") << c.script;
    EXPECT_EQ(ErrorOf(e, "SetArray(a, INTEGER, 400000); SendLn(length(a));"), "no error") << c.script;
  }
  e.Limits.MaxMemory = SIZE_MAX;
  EXPECT_EQ(ErrorOf(e, "SetArray(a, INTEGER, 1000000);"), "no error");
}

TEST(Limits, StorageBudgetEdgesAndNesting) {
  // A block of a long string is its header, its bytes and a terminator.
  const size_t header = 13;
  const std::string text(1000, 'x');
  {
    TStorageBudget budget(1000 + header);
    EXPECT_NO_THROW(Variant v(text));
    EXPECT_THROW(Variant v(text + "y"), EMemoryLimit);
    // An inner budget cannot loosen the outer one, and the outer one holds again after it.
    {
      TStorageBudget inner(SIZE_MAX);
      EXPECT_THROW(Variant v(text + "y"), EMemoryLimit);
    }
    {
      TStorageBudget inner(500);
      EXPECT_THROW(Variant v(text), EMemoryLimit);
    }
    EXPECT_NO_THROW(Variant v(text));
  }
  EXPECT_NO_THROW(Variant v(text + "y"));
}

TEST(Limits, OutputIsBounded) {
  TTessera e;
  e.Limits.MaxOutput = 10;
  EXPECT_EQ(ErrorOf(e, "Send('0123456789');"), "no error");
  EXPECT_EQ(e.Output, "0123456789");
  EXPECT_EQ(ErrorOf(e, "Send('0123456789');\r\nSend('x');"),
            "Runtimeerror: Output too long (limit 10 bytes) [line: 2, column: 1]");
  EXPECT_EQ(e.Output, "0123456789");
  EXPECT_EQ(ErrorOf(e, "Send('01234567'); SendLn('');"), "no error");
  EXPECT_EQ(ErrorOf(e, "Send('012345678'); SendLn('');"),
            "Runtimeerror: Output too long (limit 10 bytes) [line: 1, column: 20]");
  e.Mode = TTokenizerMode::tmHtmlASP;
  EXPECT_EQ(ErrorOf(e, "0123456789<% Send('x') %>"), "Runtimeerror: Output too long (limit 10 bytes) [line: 1, column: 14]");
  // Through the engine's own Send, as a library sends.
  e.Mode = TTokenizerMode::tmNormal;
  e.Output = "012345678";
  EXPECT_NO_THROW(e.Send("9"));
  EXPECT_THROW(e.Send("x"), ERTE);
  EXPECT_EQ(e.Output, "0123456789");
}

TEST(Limits, VariablesReleaseTheirStorageWhenAsked) {
  TTessera e;
  e.SetText("SetArray(a, INTEGER, 1000); s := 'text';");
  e.Execute();
  EXPECT_EQ(e.GetVar("A")->Value.ElementCount(), 1000u);  // a host reads them after the run
  e.ReleaseVariables = true;
  e.Execute();
  EXPECT_TRUE(e.GetVar("A")->Undefined());
  EXPECT_TRUE(e.GetVar("S")->Value.IsEmpty());
  // A tree kept for later runs lets go of its variables' values.
  e.ReleaseVariables = false;
  e.Execute();
  TCompiledScript kept;
  ASSERT_TRUE(e.TakeCompiled(kept));
  ASSERT_TRUE(e.RestoreCompiled(kept));
  EXPECT_TRUE(e.GetVar("A")->Undefined());
}

}  // namespace
}  // namespace tss
