// fuzz_execute.cpp - libFuzzer target: the first byte picks the mode (and one or two runs),
// the rest is compiled and run, bounded by a call budget, a watchdog and small limits.
// A run that ends within its budget is run again on a second engine with no debug
// handler, so that the lowered form runs it from its first statement; its output, error
// message and error position must be those of the watched run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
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
    fired_ = false;
  }
  // Whether the watchdog stopped the run armed last.
  bool Fired() const { return fired_; }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_ = nullptr;
  }

 private:
  [[noreturn]] void Loop() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lock(mutex_);
      if (engine_ && std::chrono::steady_clock::now() > deadline_) {
        fired_ = true;
        engine_->Stop();
      }
    }
  }
  std::mutex mutex_;
  std::atomic<bool> fired_{false};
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

// What a host sees of one run.
struct TOutcome {
  int kind = 0;  // 0 success, 1 script error, 2 other error
  std::string output, message;
  int line = 0, col = 0;
  bool operator==(const TOutcome&) const = default;
};

// Runs the engine's text once. False when the run was cut short from outside (budget or
// watchdog), so that its outcome says nothing about the script.
bool RunOnce(fuzz::TFuzzEngine& f, const long& calls, TOutcome& o) {
  o = TOutcome();
  try {
    TArmed armed(&f.engine);
    f.engine.Execute();
  } catch (const EScriptError& e) {
    volatile size_t n = e.Message.size() + GetErrorLine(e.ErrorPos).size();
    (void)n;
    o.kind = 1;
    o.message = e.Message;
    o.line = e.ErrorPos.Line;
    o.col = e.ErrorPos.Col;
  } catch (const Exception& e) {
    // Plain errors, and EBreak/EContinue/EExit/EStop that reach the host.
    o.kind = 2;
    o.message = e.Message;
  }
  o.output = f.engine.Output;
  return calls <= kMaxCalls && !Watchdog().Fired();
}

// Scripts whose outcome depends on the clock or on a clock-seeded generator.
bool Repeatable(std::string_view text) {
  std::string t(text);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  for (const char* name : {"now", "time", "date", "randomize"})
    if (t.find(name) != std::string::npos) return false;
  return true;
}

[[noreturn]] void Differ(int run, const TOutcome& watched, const TOutcome& unwatched) {
  std::fprintf(stderr,
               "run %d: watched and unwatched runs differ\n"
               "  watched:   kind %d, line %d, col %d, message \"%s\", %zu bytes of output\n"
               "  unwatched: kind %d, line %d, col %d, message \"%s\", %zu bytes of output\n",
               run, watched.kind, watched.line, watched.col, watched.message.c_str(), watched.output.size(),
               unwatched.kind, unwatched.line, unwatched.col, unwatched.message.c_str(), unwatched.output.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const TTokenizerMode mode = fuzz::ModeOf(data[0]);
  const std::string_view text = fuzz::TextOf(data, size);
  // Mode bytes 3..5 (mod 6) run the compiled tree a second time: a run must leave the
  // engine, its tree and its call caches fit for the next one.
  const int runs = (data[0] / 3) % 2 ? 2 : 1;
  TOutcome watched[2];
  bool complete = true;
  {
    fuzz::TFuzzEngine f(mode, text);
    f.engine.Limits.MaxStringLength = kMaxString;
    f.engine.Limits.MaxArrayElements = kMaxElements;
    long calls = 0;
    f.engine.OnDebug = [&calls](TTessera* scr, TExpr*) {
      if (++calls > kMaxCalls) scr->Stop();
    };
    for (int r = 0; r < runs; ++r) {
      calls = 0;
      complete = RunOnce(f, calls, watched[r]) && complete;
    }
  }
  if (!complete || !Repeatable(text)) return 0;
  // The same runs with nothing watching; they end, since the watched ones did.
  fuzz::TFuzzEngine f(mode, text);
  f.engine.Limits.MaxStringLength = kMaxString;
  f.engine.Limits.MaxArrayElements = kMaxElements;
  const long none = 0;
  for (int r = 0; r < runs; ++r) {
    TOutcome unwatched;
    if (!RunOnce(f, none, unwatched)) return 0;
    if (!(unwatched == watched[r])) Differ(r + 1, watched[r], unwatched);
  }
  return 0;
}
