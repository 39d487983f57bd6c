// tssNodePool_test.cpp - node memory: nodes outliving the thread that made them, freed on
// other threads, over-aligned host nodes, and constructors that throw.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "engine/tssEngine.h"
#include "runtime/tssExpr.h"

namespace tss {
namespace {

TScriptPos At() { return TScriptPos{}; }

struct alignas(16) TWideNode : TExpr {
  TWideNode() : TExpr(nullptr, "wide", At()) {}
  int32_t GetResType() override { return atINTEGER; }
  Variant Eval() override { return Variant(int32_t(wide[0])); }
  long double wide[2] = {7, 8};
};

TEST(NodePool, NodesMadeOnAThreadThatHasEndedStayValidAndFreeElsewhere) {
  std::vector<TExpr*> made;
  std::thread maker([&] {
    // More than one chunk's worth, so that earlier chunks are already handed back.
    for (int i = 0; i < 5000; ++i) made.push_back(new TConstExpr(Variant(int32_t(i)), At()));
  });
  maker.join();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(made[size_t(i)]->Eval().AsInteger(), i);
  std::thread freer([&] {
    for (size_t i = 0; i < made.size(); i += 2) delete made[i];
  });
  for (size_t i = 1; i < made.size(); i += 2) delete made[i];
  freer.join();
}

TEST(NodePool, OverAlignedHostNodesAreAligned) {
  std::vector<TWideNode*> nodes;
  for (int i = 0; i < 64; ++i) {
    nodes.push_back(new TWideNode);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(nodes.back()) % alignof(TWideNode), 0u);
  }
  for (TWideNode* n : nodes) {
    EXPECT_EQ(n->Eval().AsInteger(), 7);
    delete n;
  }
}

TEST(NodePool, ATreeFreedWhileAnotherThreadCompilesTheSameScript) {
  const std::string text = "x := 0;\r\nfor i := 1 to 10 do x := x + i * 2;\r\nSendLn(x)\r\n";
  auto run = [&](int rounds) {
    TTessera e;
    for (int r = 0; r < rounds; ++r) {
      e.SetText(text);
      ASSERT_TRUE(e.Execute());
      ASSERT_EQ(e.Output, "110\r\n");
    }
  };
  std::thread other(run, 200);
  run(200);
  other.join();
}

TEST(NodePool, AConstructorThatThrowsGivesItsMemoryBack) {
  TTessera e;
  // An unknown function: the call node's constructor throws after its memory was taken.
  for (int i = 0; i < 3000; ++i) EXPECT_THROW(delete new TFuncExpr(&e, "NoSuchFunction", At()), ESyntaxError);
}

}  // namespace
}  // namespace tss
