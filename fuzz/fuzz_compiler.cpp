// fuzz_compiler.cpp - libFuzzer target: the first byte picks the mode, the rest is compiled
// by an engine with both libraries bound. Include files resolve in the working directory.
#include "fuzz_common.h"

using namespace tss;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::TFuzzEngine f(fuzz::ModeOf(data[0]), fuzz::TextOf(data, size));
  try {
    f.engine.Compile();
  } catch (const EScriptError& e) {
    // What a host shows for a script error: the message and the source line.
    volatile size_t n = e.Message.size() + GetErrorLine(e.ErrorPos).size();
    (void)n;
  } catch (const Exception&) {
  }
  return 0;
}
