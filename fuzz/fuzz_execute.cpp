// fuzz_execute.cpp - libFuzzer target: the first byte picks the mode (and one or two runs),
// the rest is compiled and run, bounded by a call budget, a watchdog and small limits.
#include <chrono>
#include <mutex>
#include <thread>

#include "fuzz_common.h"

using namespace tss;

namespace {

// Work and memory bounds. A string of 64 KB stored 20000 times is about 1.3 GB: the most
// one input can hold without tripping libFuzzer's default 2 GB RSS limit under ASan.
constexpr long kMaxCalls = 20000;
constexpr size_t kMaxString = size_t(64) << 10;
constexpr size_t kMaxElements = 100000;
// A run still going after this long is stopped from another thread, as a host's watchdog
// would; a run that does not end then is a hang (libFuzzer -timeout, 10 s or more).
constexpr auto kDeadline = std::chrono::seconds(3);

// One thread for the whole process; it calls Stop on the armed engine once its deadline
// has passed. The mutex keeps the engine alive while Stop runs.
class TWatchdog {
 public:
  TWatchdog() { std::thread([this] { Loop(); }).detach(); }
  void Arm(TTessera* engine) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = engine;
    deadline_ = std::chrono::steady_clock::now() + kDeadline;
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = nullptr;
  }

 private:
  [[noreturn]] void Loop() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lock(mutex_);
      if (engine_ && std::chrono::steady_clock::now() > deadline_) engine_->Stop();
    }
  }
  std::mutex mutex_;
  TTessera* engine_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
};

TWatchdog& Watchdog() {
  static TWatchdog* w = new TWatchdog;  // never destroyed: its thread runs until exit
  return *w;
}

struct TArmed {
  explicit TArmed(TTessera* e) { Watchdog().Arm(e); }
  ~TArmed() { Watchdog().Disarm(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::TFuzzEngine f(fuzz::ModeOf(data[0]), fuzz::TextOf(data, size));
  f.engine.Limits.MaxStringLength = kMaxString;
  f.engine.Limits.MaxArrayElements = kMaxElements;
  long calls = 0;
  f.engine.OnDebug = [&calls](TTessera* scr, TExpr*) {
    if (++calls > kMaxCalls) scr->Stop();
  };
  // Mode bytes 3..5 (mod 6) run the compiled tree a second time: a run must leave the
  // engine, its tree and its call caches fit for the next one.
  const int runs = (data[0] / 3) % 2 ? 2 : 1;
  for (int r = 0; r < runs; ++r) {
    calls = 0;
    try {
      TArmed armed(&f.engine);
      f.engine.Execute();
    } catch (const EScriptError& e) {
      volatile size_t n = e.Message.size() + GetErrorLine(e.ErrorPos).size();
      (void)n;
    } catch (const Exception&) {
      // Plain errors, and EBreak/EContinue/EExit/EStop that reach the host.
    }
  }
  volatile size_t out = f.engine.Output.size();
  (void)out;
  return 0;
}
