// fuzz_compiler.cpp - libFuzzer target: the first byte picks the mode, the rest is compiled
// by an engine with both libraries bound, and the tree is shown in a counting tree view.
#include <string>

#include "fuzz_common.h"

using namespace tss;

namespace {

// A tree view that keeps nothing but touches every node text it is given.
class TCountingView : public ITreeView {
 public:
  void Clear() override { nodes = 0; }
  void* AddChild(void*, const std::string& text, TExpr*) override {
    sink = sink + text.size();
    return reinterpret_cast<void*>(++nodes);
  }
  void ExpandAll() override {}
  size_t nodes = 0;
  volatile size_t sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::TFuzzEngine f(fuzz::ModeOf(data[0]), fuzz::TextOf(data, size));
  try {
    if (f.engine.Compile()) {
      TCountingView view;
      f.engine.ShowTree(view);
    }
  } catch (const EScriptError& e) {
    // What a host shows for a script error: the message and the source line.
    volatile size_t n = e.Message.size() + GetErrorLine(e.ErrorPos).size();
    (void)n;
  } catch (const Exception&) {
  }
  return 0;
}
