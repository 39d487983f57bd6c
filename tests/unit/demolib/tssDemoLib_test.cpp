// tssDemoLib_test.cpp - the demo object library: registration, counter objects freed at
// the end of each run with their handles reused, and handles of other host objects.
#include "demolib/tssDemoLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tssValues.h"

namespace tss {
namespace {

// Binds the library to a fresh engine for each test, so handles start at 0 and no objects are left
// over from another test.
struct DemoLibTest : ::testing::Test {
  void SetUp() override { lib.SetScript(&e); }
  std::string Run(const std::string& text) {
    e.SetText(text);
    EXPECT_TRUE(e.Execute()) << text;
    return e.Output;
  }
  // Declared before lib and therefore destroyed after it: lib is still bound to a living engine
  // when its destructor runs.
  TTessera e;
  TtssDemoLib lib;
};

TEST_F(DemoLibTest, FourFunctionsRegistered) {
  const char* names[] = {"DMOCREATE", "DMOVALUE", "DMOINC", "DMOINCBYVALUE"};
  ASSERT_EQ(lib.OwnFunctions.size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(lib.OwnFunctions[i]->Name, names[i]);
    EXPECT_EQ(e.GetFunction(names[i]), lib.OwnFunctions[i]);
  }
  // One pattern takes the handle alone, the other a handle and a second argument, as in
  // dmoValue(0, 5) below.
  EXPECT_EQ(e.GetFunction("DMOVALUE")->Patterns.size(), 2u);
}

TEST_F(DemoLibTest, HandlesAreReusedAcrossRuns) {
  for (int run = 0; run < 3; ++run) {
    // Handles count from 0, so a is 0 and b is 1; one dmoInc brings b's counter to 1, giving
    // "011". Without reuse of the slots the second round would print 2 and 3 as handles.
    EXPECT_EQ(Run("a := dmoCreate; b := dmoCreate; dmoInc(b); Send(a, b, dmoValue(b))"), "011") << run;
    // The run's objects are gone and their slots empty.
    ASSERT_EQ(e.Objects.size(), 2u);
    EXPECT_EQ(e.Objects[0], nullptr);
    EXPECT_EQ(e.Objects[1], nullptr);
  }
}

TEST_F(DemoLibTest, HandleKeptInAGlobalIsClosedInTheNextRun) {
  // The global outlives a run, the counter it names does not. The first run stores a handle in h,
  // and the second compiles a new text and finds the slot empty.
  e.SetGlobal("h", Variant(int32_t(-1)));
  Run("h := dmoCreate");
  e.SetText("x := 0;\r\nSend(dmoValue(h))");
  try {
    e.Execute();
    ADD_FAILURE() << "no error";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.ErrorText, "Handle Closed.");
    EXPECT_EQ(err.ErrorPos.Line, 2);
  }
}

TEST_F(DemoLibTest, HandleOfAnotherHostObjectClassIsInvalid) {
  // Takes slot 0 before any script runs, so the scripts' own counter lands in slot 1. Handle 0
  // then names a living object of the wrong class, while -1 and 9 lie outside the list.
  auto* foreign = new TtssObject();  // a host object that is no counter; survives runs
  ASSERT_EQ(e.NewObj(foreign), 0);
  for (const char* call : {"dmoValue(0)", "dmoValue(0, 5)", "dmoInc(0)", "dmoIncByValue(0, 2)", "dmoValue(-1)",
                           "dmoInc(9)"}) {
    e.SetText(std::string("h := dmoCreate;\r\n  ") + call);
    try {
      e.Execute();
      ADD_FAILURE() << call;
    } catch (const ERuntimeError& err) {
      EXPECT_EQ(err.ErrorText, "Invalid Handle.") << call;
      EXPECT_EQ(err.ErrorPos.Line, 2) << call;
      EXPECT_EQ(err.ErrorPos.Col, 3) << call;
    }
    EXPECT_EQ(e.GetObj(0), foreign);
    // The failed call comes after the assignment, so h already holds 1, the same slot in each
    // round.
    EXPECT_EQ(e.GetVar("h")->Value.AsInteger(), 1);
  }
}

TEST_F(DemoLibTest, UnbindingRemovesTheFunctions) {
  const size_t with = e.Functions().size();
  lib.SetScript(nullptr);
  EXPECT_EQ(e.Functions().size(), with - 4);
  EXPECT_EQ(e.GetFunction("DMOCREATE"), nullptr);
  // The name is unknown once the library has withdrawn, so the call fails at compile time, not in
  // a run.
  e.SetText("dmoInc(1)");
  EXPECT_THROW(e.Compile(), ESyntaxError);
}

}  // namespace
}  // namespace tss
