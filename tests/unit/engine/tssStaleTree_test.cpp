// tssStaleTree_test.cpp - a compiled tree whose data items or functions were withdrawn
// afterwards: showing or running it must not reach the freed objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tssEngineLib.h"

namespace tss {
namespace {

class TNullView : public ITreeView {
 public:
  void Clear() override {}
  void* AddChild(void*, const std::string& text, TExpr*) override {
    texts.push_back(text);
    return this;
  }
  void ExpandAll() override {}
  std::vector<std::string> texts;
};

int gLibCalls = 0;

class TOneFunc : public TFunction {
 public:
  TOneFunc() : TFunction("one", atINTEGER, {}) {}
  void Evaluate(int, TArgs, Variant& r) override {
    ++gLibCalls;
    r = Variant(int32_t(1));
  }
};

class TOneLib : public TtssLib {
 protected:
  void AddFunctions() override { AddF(new TOneFunc()); }
};

// Unbinds a library from inside the run.
class TUnbindFunc : public TFunction {
 public:
  explicit TUnbindFunc(TtssLib* lib) : TFunction("unbind", atVOID, {}), lib_(lib) {}
  void Evaluate(int, TArgs, Variant&) override { lib_->SetScript(nullptr); }

 private:
  TtssLib* lib_;
};

// Runs e and reports whether it completed; an error of any kind counts as refusing to
// run the stale tree.
bool RunsToCompletion(TTessera& e) {
  try {
    return e.Execute();
  } catch (const Exception&) {
    return false;
  }
}

TEST(StaleTree, ShowTreeAfterDeletingAGlobalTheTreeUses) {
  TTessera e;
  e.SetGlobal("g", Variant(int32_t(1)));
  e.SetText("x := g");
  ASSERT_TRUE(e.Compile());
  e.DeleteGlobal("g");  // frees the item the variable node refers to
  TNullView view;
  try {
    e.ShowTree(view);
  } catch (const Exception& err) {
    EXPECT_EQ(err.Message, "Script isn't compiled!");
  }
}

TEST(StaleTree, RunAfterUnbindingTheLibraryOfACompiledCall) {
  TTessera e;
  TOneLib lib;
  lib.SetScript(&e);
  e.SetText("Send(one)");
  ASSERT_TRUE(e.Compile());
  lib.SetScript(nullptr);  // removes and frees ONE; the tree still calls it
  gLibCalls = 0;
  RunsToCompletion(e);
  EXPECT_EQ(gLibCalls, 0);
  EXPECT_EQ(e.Output, "");
}

TEST(StaleTree, RunAfterRebindingAFunctionComponent) {
  TTessera e;
  TtssFunc f;
  int calls = 0;
  f.SetDeclaration("two : integer");
  f.SetEvalEvent([&calls](TComponent*, TTessera*, int, TArgList*, Variant& r) {
    ++calls;
    r = Variant(int32_t(2));
  });
  f.SetScript(&e);
  e.SetText("Send(two)");
  ASSERT_TRUE(e.Execute());
  ASSERT_EQ(e.Output, "2");
  f.SetScript(&e);  // frees the object the tree calls and registers a new one
  // Running again may recompile against the new object or refuse the stale tree, but
  // must not call the freed one.
  bool ran = RunsToCompletion(e);
  if (ran) {
    EXPECT_EQ(e.Output, "2");
  }
  EXPECT_EQ(calls, ran ? 2 : 1);
}

// Kept last in this file: reaching the freed function can end the test program.
TEST(StaleTree, UnbindingTheLibraryDuringTheRun) {
  TTessera e;
  TOneLib lib;
  lib.SetScript(&e);
  e.AddFunction(new TUnbindFunc(&lib));
  e.SetText("Send(one); unbind; Send(one)");
  gLibCalls = 0;
  RunsToCompletion(e);  // the second call of ONE may fail, but must not reach the freed object
  EXPECT_EQ(gLibCalls, 1);
  EXPECT_EQ(e.Output.substr(0, 1), "1");
  EXPECT_EQ(e.GetFunction("ONE"), nullptr);
  gLibCalls = 0;
  RunsToCompletion(e);
  EXPECT_EQ(gLibCalls, 0);
}

}  // namespace
}  // namespace tss
