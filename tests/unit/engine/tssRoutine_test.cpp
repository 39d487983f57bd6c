// tssRoutine_test.cpp - script routines seen from the host: the recursion bound at its
// edge and on a small thread stack, Call, the debug hook, the tree diagnostics, kept
// trees, and what TRY does not catch (a stop request).
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/tssEngine.h"
#include "runtime/tssRoutine.h"
#include "tssTestHelpers.h"
#include "utilslib/tssUtilsLib.h"

namespace tss {
namespace {

std::string RunText(TTessera& e, const std::string& text) {
  e.SetText(text);
  try {
    e.Execute();
    return e.Output;
  } catch (const EScriptError& err) {
    return e.Output + err.ErrorText;
  }
}

// A body with some weight per level: a loop, nested expressions, a string.
const char* kDeep =
    "function D(n: integer): integer;\r\n"
    "var i, s: integer; t: string;\r\n"
    "begin\r\n"
    "  s := 0;\r\n"
    "  for i := 1 to 2 do s := s + ((i * 3 + 1) mod 7 - (i + (s * 2)) div 3);\r\n"
    "  t := IntToStr(n) + ':';\r\n"
    "  if n > 1 then Result := D(n - 1) + 1 else Result := length(t)\r\n"
    "end;\r\n";

std::string DeepTo(int n) { return std::string(kDeep) + "SendLn(D(" + std::to_string(n) + "));"; }

TEST(Routines, RecursionBoundAtTheLimitAndOnePast) {
  TTessera e;
  TtssUtilsLib utils;
  utils.SetScript(&e);
  e.Limits.MaxCallDepth = 40;
  EXPECT_EQ(RunText(e, DeepTo(40)), "41\r\n");  // 39 + length('1:')
  EXPECT_EQ(RunText(e, DeepTo(41)), "Stack overflow in D");
  // The engine is usable at once, and its counts start from nothing again.
  EXPECT_EQ(RunText(e, DeepTo(40)), "41\r\n");
}

// Runs fn on a thread with a stack of the given size.
void OnSmallStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  auto* f = new std::function<void()>(fn);
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* g = static_cast<std::function<void()>*>(p);
                  (*g)();
                  delete g;
                  return nullptr;
                },
                f),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Routines, DefaultBoundFitsAOneMiBThreadStack) {
  std::string atLimit, past, unbounded;
  OnSmallStack(1 << 20, [&] {
    TTessera e;
    TtssUtilsLib utils;
    utils.SetScript(&e);
    const int limit = e.Limits.MaxCallDepth;
    atLimit = RunText(e, DeepTo(limit));
    past = RunText(e, DeepTo(limit + 1));
    // Past any bound, the stack guard ends the run cleanly instead of the stack.
    e.Limits.MaxCallDepth = 1 << 30;
    unbounded = RunText(e, DeepTo(1 << 29));
    atLimit += "/" + std::to_string(limit);
  });
  TTessera probe;
  // The thread sanitizer's frames are several times larger than even the address
  // sanitizer's: there the guard may end the run first, and only that it ends cleanly
  // is asked.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(atLimit, std::to_string(probe.Limits.MaxCallDepth + 1) + "\r\n/" +
                         std::to_string(probe.Limits.MaxCallDepth));
#else
  EXPECT_TRUE(atLimit == std::to_string(probe.Limits.MaxCallDepth + 1) + "\r\n/" +
                             std::to_string(probe.Limits.MaxCallDepth) ||
              atLimit == "Stack overflow in D/" + std::to_string(probe.Limits.MaxCallDepth))
      << atLimit;
#endif
  EXPECT_EQ(past, "Stack overflow in D");
  EXPECT_EQ(unbounded, "Stack overflow in D");
}

TEST(Routines, HostCallsARoutineByName) {
  TTessera e;
  e.SetText(
      "function Plus(a, b: integer): integer; begin Result := a + b end;\r\n"
      "procedure Note(s: string); begin SendLn('note ', s) end;\r\n"
      "function Fails: integer; begin raise 'from the script' end;");
  EXPECT_EQ(e.Call("plus", std::vector<Variant>{Variant(2), Variant(40)}).AsInteger(), 42);
  e.Call("Note", std::vector<Variant>{Variant("x")});
  EXPECT_EQ(e.Output, "note x\r\n");
  EXPECT_THROW(e.Call("Plus", std::vector<Variant>{Variant(1)}), Exception);
  EXPECT_THROW(e.Call("Plus", std::vector<Variant>{Variant("a"), Variant(1)}), Exception);
  EXPECT_THROW(e.Call("Missing"), Exception);
  try {
    e.Call("Fails");
    ADD_FAILURE() << "no error";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.ErrorText, "from the script");
    EXPECT_EQ(err.ErrorPos.Line, 3);
  }
  EXPECT_FALSE(e.Running);

  // From inside a run, through a host function.
  e.AddFunction(new test::THostFunc("Twice", atINTEGER, {atINTEGER}, [&](int, TArgs args, Variant& r) {
    r = e.Call("Plus", std::vector<Variant>{*&static_cast<TConstExpr*>(args[0])->Value,
                                            static_cast<TConstExpr*>(args[0])->Value});
  }));
  EXPECT_EQ(RunText(e, "function Plus(a, b: integer): integer; begin Result := a + b end; SendLn(Twice(21));"),
            "42\r\n");
}

TEST(Routines, DebugHookSeesRoutineCallsAndBodies) {
  TTessera e;
  std::vector<std::string> seen;
  e.OnDebug = [&](TTessera*, TExpr* x) { seen.push_back(x->Name); };
  EXPECT_EQ(RunText(e, "function F(n: integer): integer; begin Result := n * 2 end; x := F(4); SendLn(x);"), "8\r\n");
  const std::vector<std::string> want = {"SCRIPT", "SET", "F", "SET", "*", "SENDLN"};
  EXPECT_EQ(seen, want);
}

class TLines : public ITreeView {
 public:
  void Clear() override { lines.clear(); }
  void* AddChild(void* parent, const std::string& text, TExpr*) override {
    const int depth = parent ? *static_cast<int*>(parent) + 1 : 0;
    lines.push_back(std::string(size_t(depth) * 2, ' ') + text);
    depths.push_back(std::make_unique<int>(depth));
    return depths.back().get();
  }
  void ExpandAll() override {}
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<int>> depths;
};

TEST(Routines, TreeListsRoutinesAfterTheScript) {
  TTessera e;
  e.SetText("procedure P(var a: integer; s: string); begin a := 1 end;\r\nfunction F: float; begin Result := 1.5 end;");
  ASSERT_TRUE(e.Compile());
  TLines view;
  e.ShowTree(view);
  const std::vector<std::string> want = {
      "func SCRIPT :  void",
      "procedure P(var A: integer; S: string)",
      "  func BEGIN :  void",
      "    func SET :  void",
      "      var A :  var void",
      "      const 1 :  integer",
      "function F: float",
      "  func BEGIN :  void",
      "    func SET :  void",
      "      var RESULT :  var void",
      "      const 1.5 :  float",
  };
  EXPECT_EQ(view.lines, want);
}

TEST(Routines, KeptTreeTakesItsRoutinesAlong) {
  TTessera e;
  e.SetText("function F: string; begin Result := 'first' end; SendLn(F);");
  ASSERT_TRUE(e.Execute());
  TCompiledScript kept;
  ASSERT_TRUE(e.TakeCompiled(kept));
  EXPECT_EQ(e.GetFunction("F"), nullptr);
  // Another text may declare the same name meanwhile.
  EXPECT_EQ(RunText(e, "function F: string; begin Result := 'second' end; SendLn(F);"), "second\r\n");
  ASSERT_TRUE(e.RestoreCompiled(kept));
  ASSERT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "first\r\n");
  EXPECT_EQ(e.Call("f").AsString(), "first");
  EXPECT_FALSE(e.DeleteFunction(e.GetFunction("F")));
  // A compile of a text without routines leaves none behind.
  EXPECT_EQ(RunText(e, "SendLn(1);"), "1\r\n");
  EXPECT_EQ(e.GetFunction("F"), nullptr);
  // Nor does a failed one, whose routines were registered ahead of its error.
  EXPECT_EQ(RunText(e, "function G: integer; begin Result := 1 end; x := ;"), "Expression expected.");
  EXPECT_EQ(e.GetFunction("G"), nullptr);
}

TEST(Routines, ExceptCatchesHostErrorsButNotAStop) {
  TTessera e;
  e.AddFunction(new test::THostFunc("HostFails", atVOID, {}, [](int, TArgs, Variant&) {
    RaiseRTEText("host said no");
  }));
  EXPECT_EQ(RunText(e, "try HostFails except SendLn(ExceptionMessage) end;"), "host said no\r\n");
  int calls = 0;
  e.OnDebug = [&](TTessera* scr, TExpr*) {
    if (++calls == 50) scr->Stop();
  };
  EXPECT_EQ(RunText(e, "i := 0; try while true do inc(i) except SendLn('caught') end;"), "Script stopped.");
  calls = 0;
  EXPECT_EQ(RunText(e, "i := 0; try while true do inc(i) finally SendLn('finally') end;"), "Script stopped.");
}

}  // namespace
}  // namespace tss
