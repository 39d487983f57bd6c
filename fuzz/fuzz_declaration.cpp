// fuzz_declaration.cpp - libFuzzer target: the input is a function component's declaration;
// the component is then bound to an engine, unbound, bound again and outlives the engine.
#include <memory>
#include <string>

#include "engine/tssEngineLib.h"
#include "fuzz_common.h"

using namespace tss;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The declaration's tokenizer registers its text in the thread's registry: use a fresh
  // one per input so that entries do not pile up over the run.
  TErrorStringsScope scope(std::make_shared<TErrorStrings>());
  TtssFunc fn;
  fn.Name = "FuzzFunc";
  try {
    fn.SetDeclaration(text);
  } catch (const Exception&) {
  }
  volatile size_t sink = fn.FuncName.size() + fn.Patterns.size() + size_t(fn.ResultType);
  {
    TTessera engine;
    engine.Exceptions = true;
    try {
      fn.SetScript(&engine);  // a name the engine already holds is refused
    } catch (const Exception&) {
    }
    try {
      fn.SetScript(nullptr);
    } catch (const Exception&) {
    }
    try {
      fn.SetScript(&engine);
    } catch (const Exception&) {
    }
    if (fn.FunctionObject) sink = sink + fn.FunctionObject->Name.size();
    // The engine goes first: the removal notification must unbind the component.
  }
  try {
    fn.SetScript(nullptr);
  } catch (const Exception&) {
  }
  (void)sink;
  return 0;
}
