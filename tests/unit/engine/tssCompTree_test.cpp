// tssCompTree_test.cpp - the editor helpers of the engine: the compiled tree shown in a
// tree view, and editor positions turned into line and column.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/tssEngine.h"

namespace tss {
namespace {

// Records every node added, with its depth, and the calls of Clear and ExpandAll.
class TRecordingView : public ITreeView {
 public:
  struct Node {
    std::string text;
    int depth;
    TExpr* data;
  };
  // Empties only the visible list. The nodes in storage stay, so pointers given out earlier remain
  // valid.
  void Clear() override {
    ++clears;
    nodes.clear();
  }
  // The returned pointer means nothing to the engine; it comes back as parent, and the cast gives
  // the depth. A null parent means a root at depth 0.
  void* AddChild(void* parent, const std::string& text, TExpr* data) override {
    int depth = parent ? static_cast<Node*>(parent)->depth + 1 : 0;
    // Each node is allocated on its own, because its address is handed out and must not change
    // when the vector grows.
    storage.push_back(std::make_unique<Node>(Node{text, depth, data}));
    nodes.push_back(*storage.back());
    return storage.back().get();
  }
  void ExpandAll() override { ++expands; }

  std::vector<std::pair<std::string, int>> TextsAndDepths() const {
    std::vector<std::pair<std::string, int>> r;
    for (auto& n : nodes) r.emplace_back(n.text, n.depth);
    return r;
  }

  std::vector<Node> nodes;
  std::vector<std::unique_ptr<Node>> storage;
  int clears = 0, expands = 0;
};

class TLines : public ITextLines {
 public:
  explicit TLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  int Count() const override { return int(lines_.size()); }
  // The index is not checked and must lie between 0 and Count() - 1.
  std::string Line(int i) const override { return lines_[size_t(i)]; }

 private:
  std::vector<std::string> lines_;
};

using Rows = std::vector<std::pair<std::string, int>>;

TEST(ShowTree, NotCompiledLeavesTheViewAlone) {
  TTessera e;
  TRecordingView view;
  // An old node in the view shows whether the error comes before Clear: it must still be there
  // afterwards.
  view.AddChild(nullptr, "old", nullptr);
  try {
    e.ShowTree(view);
    ADD_FAILURE() << "no error";
  } catch (const EScriptError&) {
    ADD_FAILURE() << "a script error";
  } catch (const Exception& err) {
    EXPECT_EQ(err.Message, "Script isn't compiled!");
  }
  EXPECT_EQ(view.clears, 0);
  EXPECT_EQ(view.nodes.size(), 1u);

  // A failed compile leaves no tree either.
  e.SetText("x := ");
  EXPECT_THROW(e.Compile(), ESyntaxError);
  EXPECT_THROW(e.ShowTree(view), Exception);
}

TEST(ShowTree, NodeTexts) {
  // Rows are listed parent first, then its arguments from left to right, one level deeper. Even an
  // empty script has its root node.
  struct {
    const char* script;
    Rows rows;
  } cases[] = {
      {"x := 1",
       {{"func SCRIPT :  void", 0}, {"func SET :  void", 1}, {"var X :  var void", 2}, {"const 1 :  integer", 2}}},
      {"a[i, 2] := 'v'",
       {{"func SCRIPT :  void", 0},
        {"func SET :  void", 1},
        {"array A ", 2},
        {"var I :  var void", 3},
        {"const 2 :  integer", 3},
        {"const v :  string", 2}}},
      {"if y > 1.5 then Send(length('ab'))",
       {{"func SCRIPT :  void", 0},
        {"func IF :  void", 1},
        {"func > :  boolean", 2},
        {"var Y :  var void", 3},
        {"const 1.5 :  float", 3},
        {"func SEND :  void", 2},
        {"func LENGTH :  integer", 3},
        {"const ab :  string", 4}}},
      {"", {{"func SCRIPT :  void", 0}}},
  };
  for (auto& c : cases) {
    TTessera e;
    e.SetText(c.script);
    // Compiled but not run, so the variables have no value yet and show the type void.
    ASSERT_TRUE(e.Compile()) << c.script;
    TRecordingView view;
    // Would appear as an extra first row if ShowTree did not clear the view.
    view.AddChild(nullptr, "stale", nullptr);
    e.ShowTree(view);
    EXPECT_EQ(view.TextsAndDepths(), c.rows) << c.script;
    EXPECT_EQ(view.clears, 1);
    EXPECT_EQ(view.expands, 1);
    ASSERT_FALSE(view.nodes.empty());
    EXPECT_EQ(view.nodes[0].data, e.Tree);
  }
}

TEST(ShowTree, VariableTypeAfterARun) {
  TTessera e;
  e.SetText("x := 1");
  ASSERT_TRUE(e.Execute());
  TRecordingView view;
  e.ShowTree(view);
  ASSERT_EQ(view.nodes.size(), 4u);
  // Index 2 is X, after the root and SET. The type comes from the variable's current value, so
  // after the run it is integer where the compiled tree showed void.
  EXPECT_EQ(view.nodes[2].text, "var X :  var integer");
}

TEST(EditorPositions, LineAndColumnOfPosition) {
  TLines memo({"ab", "cd"});
  struct {
    int pos, line, col;
  } cases[] = {{1, 0, 1}, {2, 0, 2}, {5, 1, 1}, {3, 1, -1}, {4, 1, 0}, {7, -1, -1}, {0, 0, 0}, {6, 1, 2}};
  for (auto& c : cases) {
    EXPECT_EQ(TTessera::LineOfPos(memo, c.pos), c.line) << c.pos;
    EXPECT_EQ(TTessera::ColOfPos(memo, c.pos), c.col) << c.pos;
  }
  TLines empty({});
  EXPECT_EQ(TTessera::LineOfPos(empty, 1), -1);
  EXPECT_EQ(TTessera::ColOfPos(empty, 1), -1);
  // Without lines even position 0 gives -1, where a text with lines gives 0.
  EXPECT_EQ(TTessera::LineOfPos(empty, 0), -1);
  EXPECT_EQ(TTessera::ColOfPos(empty, 0), -1);
}

}  // namespace
}  // namespace tss
