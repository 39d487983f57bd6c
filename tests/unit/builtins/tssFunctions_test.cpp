// tssFunctions_test.cpp - the built-in function table of a new engine, and how break,
// continue and exit travel through loops, host functions and Execute.
#include "builtins/tssFunctions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/tssEngine.h"
#include "runtime/tssValues.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

using namespace tss::test;

// Position counts here as well as content: row i is compared with the function at index i, so a
// built-in added in the middle shifts every later row.
TEST(BuiltinTable, ThirtySevenFunctionsInOrder) {
  using P = std::vector<std::vector<int32_t>>;
  // Shared by the six comparison operators: three accepted argument lists, each taking two
  // operands of the same code.
  const P cmp = {{12, 12}, {16, 16}, {2, 2}};
  const P incdec = {{44}, {44, 12}};
  struct Row {
    const char* name;
    int32_t result;
    // One inner list per accepted call form, with one code per argument. {{}} is therefore a
    // single form that takes no arguments, not a function without forms.
    P patterns;
  };
  const Row rows[] = {
      {"SCRIPT", 1, {{415}}},
      {"BEGIN", 1, {{415}}},
      {"SET", 1, {{63, 31}}},
      {"SETARRAY", 1, {{33, 4, 4, 260}, {126, 4}}},
      {"TYPE", 4, {{63}}},
      {"SEND", 1, {{287}}},
      {"SENDLN", 1, {{287}}},
      {"EXIT", 1, {{}}},
      {"BREAK", 1, {{}}},
      {"CONTINUE", 1, {{}}},
      {"CALL", 1, {{16}}},
      {"IF", 1, {{2, 159}, {2}}},
      {"ELSE", 1, {{2, 159, 159}, {2, 159}}},
      {"WHILE", 1, {{130, 415}, {2, 415}}},
      {"REPEAT", 1, {{130, 415}, {2, 415}}},
      {"FOR", 1, {{37, 4, 4, 4, 415}}},
      {">", 2, cmp},
      {"<", 2, cmp},
      {"=", 2, cmp},
      {"<>", 2, cmp},
      {">=", 2, cmp},
      {"<=", 2, cmp},
      {"NOT", 2, {{2}}},
      {"AND", 2, {{2, 2}}},
      {"OR", 2, {{2, 2}}},
      {"XOR", 2, {{2, 2}}},
      {"~", 12, {{12}}},
      {"+", 28, {{12, 12}, {16, 16}}},
      {"-", 12, {{12, 12}}},
      {"*", 12, {{12, 12}}},
      {"/", 8, {{12, 12}}},
      {"DIV", 4, {{4, 4}}},
      {"MOD", 4, {{4, 4}}},
      {"INC", 1, incdec},
      {"DEC", 1, incdec},
      {"LENGTH", 4, {{94}, {16}}},
      {"COPYRIGHT", 16, {{}}},
  };
  TTessera e;
  // An ASSERT, so a table of another length ends the test before the loop pairs rows with the
  // wrong or absent functions.
  ASSERT_EQ(e.Functions().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    TFunction* f = e.GetFunctionIndex(int(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->Name, rows[i].name) << i;
    EXPECT_EQ(f->ResultType, rows[i].result) << rows[i].name;
    EXPECT_EQ(PatternCodes(f), rows[i].patterns) << rows[i].name;
    EXPECT_EQ(f->Script, &e);
    EXPECT_EQ(f->Lib, nullptr);
    // Lookup by name must give the very object found by index, which also means no earlier entry
    // may hide this one under the same name.
    EXPECT_EQ(e.GetFunction(rows[i].name), f);
  }
  // Every engine has its own objects.
  TTessera other;
  EXPECT_NE(other.GetFunction("BEGIN"), e.GetFunction("BEGIN"));
}

TEST(BuiltinTable, CopyrightReturnsTheBanner) {
  TTessera e;
  e.SetText("Send(copyright)");
  ASSERT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, CopyrightBanner());
  // Without this check an empty banner would satisfy the comparison above.
  EXPECT_FALSE(e.Output.empty());
}

// ---- signals through host functions ------------------------------------------------------

// An engine with two host functions over one unevaluated argument: Guard evaluates it
// and lets every signal go on, Swallow evaluates it and catches the signal itself.
struct SignalHost {
  TTessera e;
  // One entry per Guard a signal passes, innermost first. Nothing clears it between runs, so a
  // test that needs an exact list starts with a fresh SignalHost.
  std::vector<std::string> guardSaw;
  int swallowed = 0;
  SignalHost() {
    // The lambdas hold this, so a SignalHost has to stay at its address for as long as its engine
    // can call them.
    e.AddFunction(new THostFunc("Guard", atVOID, {atFUNC | atALL}, [this](int, TArgs a, Variant&) {
      try {
        a[0]->Eval();
      } catch (const EBreak&) {
        guardSaw.push_back("break");
        // Rethrowing is what lets the enclosing loop see the signal; without it Guard would end
        // the signal just as Swallow does.
        throw;
      } catch (const EContinue&) {
        guardSaw.push_back("continue");
        throw;
      } catch (const EExit&) {
        guardSaw.push_back("exit");
        throw;
      }
    }));
    // Has no handler at all: a signal from the argument leaves before r is assigned, so the call
    // ends without its integer result.
    e.AddFunction(new THostFunc("GuardInt", atINTEGER, {atFUNC | atALL}, [this](int, TArgs a, Variant& r) {
      a[0]->Eval();
      r = Variant(int32_t(1));
    }));
    // Only break and continue are caught; an exit in the argument still travels on to the caller.
    e.AddFunction(new THostFunc("Swallow", atVOID, {atFUNC | atALL}, [this](int, TArgs a, Variant&) {
      try {
        a[0]->Eval();
      } catch (const EBreak&) {
        ++swallowed;
      } catch (const EContinue&) {
        ++swallowed;
      }
    }));
  }
  // Returns the output of this run alone, and can be called repeatedly on one host. The checks are
  // EXPECTs, so a failed run still returns what was written.
  std::string Run(const std::string& text) {
    e.SetText(text);
    EXPECT_TRUE(e.Execute()) << text;
    EXPECT_EQ(e.PendingSignal, TSignal::None);
    return e.Output;
  }
};

// Replaces every "S(" marker in a script with the given wrapper, or drops it (and the
// matching ")") so that the signal is called directly.
std::string Wrap(std::string text, const std::string& wrapper) {
  // Each pass removes one marker and searches again from the start, so the wrapper must not
  // contain "S(" itself. The first ")" ends the marker, so the signal inside may hold no
  // parentheses. "S(break)" becomes "Guard(break)" with the wrapper "Guard", and "break" with an
  // empty one.
  for (size_t at; (at = text.find("S(")) != std::string::npos;) {
    size_t close = text.find(')', at);
    std::string inner = text.substr(at + 2, close - at - 2);
    text.replace(at, close - at + 1, wrapper.empty() ? inner : wrapper + "(" + inner + ")");
  }
  return text;
}

// In the third script i = 2 is skipped and i = 4 breaks, giving "13", and the loop variable still
// reads 4 afterwards. In the nested loops break ends only the inner one, so each outer round sends
// its pair for j = 1: "11", then "21".
TEST(Signals, HostFunctionLettingSignalsGoBehavesLikeTheBuiltins) {
  struct {
    const char* script;  // S(x): the signal x, directly or through Guard
    const char* output;
    std::vector<std::string> seen;
  } cases[] = {
      {"i := 0; while i < 5 do begin i := i + 1; if i = 3 then S(break); Send(i) end; Send(' end ', i)",
       "12 end 3", {"break"}},
      {"i := 0; while i < 5 do begin i := i + 1; if i = 3 then S(continue); Send(i) end; Send(' end ', i)",
       "1245 end 5", {"continue"}},
      {"for i := 1 to 5 do begin if i = 2 then S(continue); if i = 4 then S(break); Send(i) end; Send(' ', i)",
       "13 4", {"continue", "break"}},
      {"i := 0; repeat i := i + 1; if i = 2 then S(break); Send(i) until i = 5; Send(' ', i)", "1 2", {"break"}},
      {"for i := 1 to 2 do for j := 1 to 3 do begin if j = 2 then S(break); Send(i, j) end", "1121",
       {"break", "break"}},
      {"for i := 1 to 3 do begin Send(i); while true do S(exit) end; Send('x')", "1", {"exit"}},
      {"while true do begin Send('a'); begin if true then begin S(break) end end; Send('b') end; Send('c')", "ac",
       {"break"}},
  };
  for (auto& c : cases) {
    // New hosts for each case keep guardSaw down to the signals of this script.
    SignalHost direct, guarded;
    EXPECT_EQ(direct.Run(Wrap(c.script, "")), c.output) << c.script;
    EXPECT_EQ(guarded.Run(Wrap(c.script, "Guard")), c.output) << c.script;
    EXPECT_EQ(guarded.guardSaw, c.seen) << c.script;
  }
}

TEST(Signals, NestedHostFunctionsPassTheSignalOn) {
  SignalHost h;
  // Send comes before the test, so 2 is still written. The innermost Guard catches break first and
  // rethrows it to the next, which leaves three entries for one signal.
  EXPECT_EQ(h.Run("for i := 1 to 5 do begin Send(i); if i = 2 then Guard(Guard(Guard(break))) end"), "12");
  EXPECT_EQ(h.guardSaw, (std::vector<std::string>{"break", "break", "break"}));
}

TEST(Signals, HostFunctionThatCatchesTheSignalKeepsTheLoopGoing) {
  SignalHost h;
  EXPECT_EQ(h.Run("i := 0; while i < 3 do begin i := i + 1; Swallow(break); Swallow(continue); Send(i) end"),
            "123");
  // Three rounds with two swallowed signals each; neither cuts a round short, so every i is sent.
  EXPECT_EQ(h.swallowed, 6);
  // A signal swallowed inside Guard's argument never reaches Guard.
  EXPECT_EQ(h.Run("for i := 1 to 2 do Guard(Swallow(break)); Send('done')"), "done");
  EXPECT_TRUE(h.guardSaw.empty());
}

TEST(Signals, SignalThroughAValueReturningHostFunctionSkipsTheResultCheck) {
  SignalHost h;
  // The break leaves before the assignment takes place, so x keeps its 0.
  EXPECT_EQ(h.Run("x := 0; while true do x := GuardInt(break); Send(x, ' ', Type(x))"), "0 36");
  // Every round is cut off before its Send, and the loop then runs out normally, leaving i one
  // past the bound: 4.
  EXPECT_EQ(h.Run("for i := 1 to 3 do Send(i + GuardInt(continue)); Send(i)"), "4");
}

TEST(Signals, SignalInsideAnArrayIndexBecomesARunTimeErrorAtTheElement) {
  // The element node turns every error that is not a run-time error into one.
  for (const char* index : {"break", "GuardInt(break)", "GuardInt(exit)"}) {
    SignalHost h;
    h.e.SetText(std::string("SetArray(a, 4, 3);\r\nwhile true do Send(a[") + index + "])");
    try {
      h.e.Execute();
      // Reached if the signal worked as usual, with break ending the loop or exit ending the run,
      // instead of turning into an error.
      ADD_FAILURE() << index;
    } catch (const ERuntimeError& err) {
      EXPECT_EQ(err.ErrorText, "") << index;
      EXPECT_EQ(err.ErrorPos.Line, 2) << index;
      EXPECT_EQ(err.ErrorPos.Col, 20) << index;
    }
    EXPECT_EQ(h.e.PendingSignal, TSignal::None);
  }
}

TEST(Signals, ExitEndsTheRunAsASuccess) {
  SignalHost h;
  EXPECT_EQ(h.Run("Send('a'); exit; Send('b')"), "a");
  EXPECT_EQ(h.Run("Send('a'); Guard(exit); Send('b')"), "a");
  // Exit leaves all three loops at once, so neither a second i nor the 'z' is sent, where a break
  // would end just the innermost loop.
  EXPECT_EQ(h.Run("for i := 1 to 3 do repeat while true do begin Send(i); exit end until true; Send('z')"), "1");
}

TEST(Signals, BreakOrContinueOutsideEveryLoopReachesTheHost) {
  // The Exceptions setting must make no difference: the signal leaves Execute as a C++ exception
  // in both cases, and no error box is shown.
  for (bool exceptions : {true, false}) {
    for (const char* script : {"Send('a'); break; Send('b')", "Send('a'); if true then continue; Send('b')",
                               "Send('a'); Guard(break); Send('b')", "Send('a'); begin Guard(continue) end"}) {
      SignalHost h;
      h.e.Exceptions = exceptions;
      int boxes = 0;
      h.e.OnErrorBox = [&](const std::string&, const std::string&) { ++boxes; };
      h.e.SetText(script);
      bool reached = false;
      try {
        h.e.Execute();
      } catch (const EBreak&) {
        // Counts only if the exception type matches the signal named in the script, so a break
        // arriving as a continue fails.
        reached = std::string(script).find("break") != std::string::npos;
      } catch (const EContinue&) {
        reached = std::string(script).find("continue") != std::string::npos;
      }
      EXPECT_TRUE(reached) << script;
      EXPECT_EQ(boxes, 0) << script;
      EXPECT_EQ(h.e.Output, "a") << script;
      // Execute was left by an exception here, so its running state and pending signal have to be
      // reset on that path too.
      EXPECT_FALSE(h.e.Running);
      EXPECT_EQ(h.e.PendingSignal, TSignal::None);
      // The engine is usable again.
      h.e.SetText("Send('ok')");
      EXPECT_TRUE(h.e.Execute());
      EXPECT_EQ(h.e.Output, "ok");
    }
  }
}

}  // namespace
}  // namespace tss
