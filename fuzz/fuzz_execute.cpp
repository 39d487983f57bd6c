// fuzz_execute.cpp - libFuzzer target: the first byte picks the mode, the rest is compiled
// and run, bounded by a call budget (OnDebug stops the run) and small value limits.
#include "fuzz_common.h"

using namespace tss;

namespace {
constexpr long kMaxCalls = 20000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::TFuzzEngine f(fuzz::ModeOf(data[0]), fuzz::TextOf(data, size));
  f.engine.Limits.MaxStringLength = size_t(1) << 20;
  f.engine.Limits.MaxArrayElements = 100000;
  long calls = 0;
  f.engine.OnDebug = [&calls](TTessera* scr, TExpr*) {
    if (++calls > kMaxCalls) scr->Stop();
  };
  try {
    f.engine.Execute();
  } catch (const EScriptError& e) {
    volatile size_t n = e.Message.size() + GetErrorLine(e.ErrorPos).size();
    (void)n;
  } catch (const Exception&) {
    // Plain errors, and EBreak/EContinue/EExit/EStop that reach the host.
  }
  volatile size_t out = f.engine.Output.size();
  (void)out;
  return 0;
}
