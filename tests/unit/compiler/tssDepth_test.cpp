// tssDepth_test.cpp - every way a script's tree gets deep stops at the nesting limit
// with the same syntax error, and a tree at the limit compiles, runs and is freed on a
// worker thread's 1 MiB stack as well as on the main stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/tssEngine.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

// Runs f on a thread with a stack of the given size, as a server's worker has.
void OnStack(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A small worker's stack. Sanitizer and unoptimised builds make every frame several times
// as large, so there it is a default one. (Nesting deeper than the lowered form takes
// runs on the checked tree, whose depth per level is the smallest.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr size_t kWorkerStack = size_t(8) << 20;
#else
constexpr size_t kWorkerStack = size_t(1) << 20;
#endif

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

std::string Chain(const std::string& term, const std::string& op, int n) {
  std::string r = term;
  for (int i = 1; i < n; ++i) r += op + term;
  return r;
}

struct TRun {
  std::string error;  // empty: compiled and ran
  std::string output;
};

// traced: every call through the debug handler, which takes the unspecialised paths.
TRun RunScript(const std::string& text, const std::string& includePath = {}, bool traced = false) {
  TRun r;
  TTessera e;
  if (traced) e.OnDebug = [](TTessera*, TExpr*) {};
  e.AddFunction(new test::THostFunc("ID", atINTEGER, {atINTEGER},
                                    [](int, TArgs a, Variant& out) { out = a[0]->Eval(); }));
  if (!includePath.empty()) e.SetIncludePath(includePath);
  e.SetText(text);
  try {
    e.Execute();
    r.output = e.Output;
  } catch (const EScriptError& err) {
    r.error = err.Message;
  }
  return r;
}

const char kTooDeep[] = "Syntaxerror: Nesting too deep (more than 1000 levels)";

// Each shape of depth n, with the largest n the limit admits and what it prints there.
struct TShape {
  const char* name;
  std::function<std::string(int)> text;
  int deepest;
  std::string output;
};

std::vector<TShape> Shapes() {
  return {
      {"additive chain", [](int n) { return "y := 1; SendLn(" + Chain("y", " + ", n) + ");"; }, 999, "999\r\n"},
      {"subtractive chain", [](int n) { return "y := 1; x := " + Chain("y", " - ", n) + "; SendLn(x);"; }, 999,
       "-997\r\n"},
      {"multiplicative chain", [](int n) { return "y := 1; x := " + Chain("y", " * ", n) + "; SendLn(x);"; }, 999,
       "1\r\n"},
      {"relational chain", [](int n) { return "b := true; x := " + Chain("b", " = ", n) + "; SendLn(x);"; }, 999,
       "True\r\n"},
      {"string concatenation", [](int n) { return "s := 'ab'; x := " + Chain("s", " + ", n) + "; SendLn(length(x));"; },
       999, "1998\r\n"},
      {"chain of chains", [](int n) { return "y := 1; x := (" + Chain("y", " + ", n) + ") + " + Chain("y", " + ", n) + "; SendLn(x);"; },
       499, "998\r\n"},
      {"prefix minus", [](int n) { return "y := 1; x := " + Repeat("- ", n) + "y; SendLn(x);"; }, 997, "-1\r\n"},
      {"parentheses", [](int n) { return "y := 1; x := " + Repeat("(", n) + "y + 1" + Repeat(")", n) + "; SendLn(x);"; },
       498, "2\r\n"},
      {"nested calls", [](int n) { return "y := 1; x := " + Repeat("ID(", n) + "y" + Repeat(")", n) + "; SendLn(x);"; },
       498, "1\r\n"},
      {"array elements", [](int n) { return "SetArray(a, INTEGER, 1); x := " + Repeat("a[", n) + "0" + Repeat("]", n) + "; SendLn(x);"; },
       498, "0\r\n"},
      {"IF/ELSE chain", [](int n) { return "y := 1; " + Repeat("if y = 0 then x := 0 else ", n) + "x := 1; SendLn(x);"; },
       997, "1\r\n"},
      {"blocks", [](int n) { return Repeat("begin ", n) + "SendLn(1)" + Repeat(" end", n) + ";"; }, 997, "1\r\n"},
      {"loops", [](int n) { return Repeat("while false do ", n) + "SendLn(1); SendLn(2);"; }, 997, "2\r\n"},
  };
}

TEST(Depth, EveryShapeStopsAtTheLimitAndRunsThereOnASmallStack) {
  for (const TShape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const std::string atLimit = s.text(s.deepest), past = s.text(s.deepest + 1);
    TRun main = RunScript(atLimit);
    EXPECT_EQ(main.error, "");
    EXPECT_EQ(main.output, s.output);
    EXPECT_EQ(RunScript(past).error.substr(0, sizeof kTooDeep - 1), kTooDeep);
    OnStack(kWorkerStack, [&] {
      for (bool traced : {false, true}) {
        TRun worker = RunScript(atLimit, {}, traced);
        EXPECT_EQ(worker.error, "");
        EXPECT_EQ(worker.output, s.output);
      }
      EXPECT_EQ(RunScript(past).error.substr(0, sizeof kTooDeep - 1), kTooDeep);
    });
  }
}

// The error stands at the operator whose node would pass the limit, as the nesting error
// of parentheses stands at the parenthesis that opens the level too many.
TEST(Depth, AChainTooLongIsTheNestingErrorAtItsOperator) {
  const std::string text = "x := " + Chain("y", " + ", 300000) + ";";
  TRun r;
  OnStack(kWorkerStack, [&] { r = RunScript(text); });
  // The 999th "+": the assignment and its expression take two levels.
  EXPECT_EQ(r.error, std::string(kTooDeep) + " [line: 1, column: " + std::to_string(5 + 998 * 4 + 3) + "]");
  EXPECT_EQ(RunScript("x := " + Chain("1", " + ", 300000) + "; SendLn(x);").output, "300000\r\n");
}

TEST(Depth, IncludesCountAsNesting) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tss_depth_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // f0 includes f1, which includes f2, and so on; the last one sends.
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::ofstream f(dir / ("f" + std::to_string(i) + ".tss"));
      if (i + 1 < count)
        f << "{$I 'f" << i + 1 << "'}\r\n";
      else
        f << "SendLn('deep');\r\n";
    }
  };
  write(498);
  std::string inc = dir.string() + "/";
  OnStack(kWorkerStack, [&] {
    TRun r = RunScript("{$I 'f0'}", inc);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, "deep\r\n");
  });
  write(499);
  EXPECT_EQ(RunScript("{$I 'f0'}", inc).error.substr(0, sizeof kTooDeep - 1), kTooDeep);
  // A file that includes itself stops at the limit too.
  { std::ofstream(dir / "self.tss") << "{$I 'self'}\r\n"; }
  OnStack(kWorkerStack, [&] { EXPECT_EQ(RunScript("{$I 'self'}", inc).error.substr(0, sizeof kTooDeep - 1), kTooDeep); });
  fs::remove_all(dir);
}

// A host may build a tree deeper than any compile: freeing it must not recurse.
TEST(Depth, FreeingAHostBuiltTreeDoesNotRecurse) {
  OnStack(kWorkerStack, [] {
    TTessera e;
    TDataItem* y = new TVariable("Y");
    e.AddDataItem(y);
    TExpr* tree = new TVarExpr(&e, y, test::At(1, 1));
    for (int i = 0; i < 1000000; ++i) {
      TFuncExpr* add = test::Call(e, "+", {tree, test::C(1)});
      if (i % 3 == 0) {
        auto* el = new TArrayExpr(&e, y, test::At(1, 1));
        el->AddIndex(add);
        tree = el;
      } else {
        tree = add;
      }
    }
    EXPECT_EQ(tree->Depth, UINT16_MAX);
    delete tree;
  });
}

}  // namespace
}  // namespace tss
