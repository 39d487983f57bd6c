// threads_scaling.cpp - N engines on N threads, each running a scaled-down loop_arith
// (bench/programs/loop_arith/main.tss with a smaller outer bound, generated in memory).
//
// For N = 1, 2, 4 and std::thread::hardware_concurrency(), every thread builds its own
// engine and compiles the script, then all wait at a latch; the clock runs from the release
// of the latch until the last Execute has returned. Each configuration runs --runs times
// (default 3) and the median is printed. speed-up is throughput relative to one engine on
// one thread: N * T(1) / T(N), so perfect scaling gives N; efficiency is speed-up / N.
// Every engine's output is checked against the checksum computed here.
// For scale, native_speed-up is the same measurement for the same loop compiled as C++
// (one thread per engine, 8 passes each): it shows how far the machine itself scales
// (shared cores, turbo, other load), apart from anything the engine shares between threads.
//
//   threads_scaling [--n1 N] [--runs R]      (default n1 = 300, i.e. 7.5 M inner iterations)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "engine/tssEngine.h"

using namespace tss;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kN2 = 25000;

std::string ScriptText(int32_t n1) {
  return "{ loop_arith, scaled down: nested FOR loops with integer * + mod. }\r\n"
         "CONST n1 = " + std::to_string(n1) + ";\r\n"
         "CONST n2 = " + std::to_string(kN2) + ";\r\n"
         "s := 0;\r\n"
         "for i := 1 to n1 do\r\n"
         "  for j := 1 to n2 do\r\n"
         "    s := (s + i * j) mod 1000003;\r\n"
         "SendLn(s)\r\n";
}

std::string Expected(int32_t n1) {
  int64_t s = 0;
  for (int64_t i = 1; i <= n1; ++i)
    for (int64_t j = 1; j <= kN2; ++j) s = (s + i * j) % 1000003;
  return std::to_string(s) + "\r\n";
}

// One round with n engines on n threads: the wall-clock seconds from the start signal to
// the last engine's end; false in ok when an engine failed or printed something else.
double Round(int n, const std::string& text, const std::string& expected, bool& ok) {
  std::latch ready(n), go(1);
  std::vector<Clock::time_point> ends(static_cast<size_t>(n));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(size_t(n));
  for (int k = 0; k < n; ++k) {
    threads.emplace_back([&, k] {
      TTessera e;
      e.Blocking = true;
      e.Exceptions = true;
      e.SetText(text);
      bool good = false;
      try {
        e.Compile();
        ready.count_down();
        go.wait();
        good = e.Execute() && e.Output == expected;
      } catch (const Exception& ex) {
        std::fprintf(stderr, "threads_scaling: engine %d: %s\n", k, ex.Message.c_str());
      }
      ends[size_t(k)] = Clock::now();
      if (!good) failures.fetch_add(1);
    });
  }
  ready.wait();
  const Clock::time_point start = Clock::now();
  go.count_down();
  for (std::thread& t : threads) t.join();
  ok = ok && failures.load() == 0;
  const Clock::time_point last = *std::max_element(ends.begin(), ends.end());
  return std::chrono::duration<double>(last - start).count();
}

// The same loop in C++, 8 passes; the volatile bound keeps the passes from being merged.
int64_t NativeLoop(int32_t n1) {
  volatile int32_t bound = n1;
  int64_t sum = 0;
  for (int pass = 0; pass < 8; ++pass) {
    int64_t s = 0;
    const int32_t n = bound;
    for (int64_t i = 1; i <= n; ++i)
      for (int64_t j = 1; j <= kN2; ++j) s = (s + i * j) % 1000003;
    sum += s;
  }
  return sum;
}

double NativeRound(int n, int32_t n1, int64_t expected, bool& ok) {
  std::latch ready(n), go(1);
  std::vector<Clock::time_point> ends(static_cast<size_t>(n));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < n; ++k) {
    threads.emplace_back([&, k] {
      ready.count_down();
      go.wait();
      if (NativeLoop(n1) != expected) failures.fetch_add(1);
      ends[size_t(k)] = Clock::now();
    });
  }
  ready.wait();
  const Clock::time_point start = Clock::now();
  go.count_down();
  for (std::thread& t : threads) t.join();
  ok = ok && failures.load() == 0;
  return std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t n1 = 300;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--n1") == 0 && i + 1 < argc) {
      n1 = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: threads_scaling [--n1 N] [--runs R]\n");
      return 2;
    }
  }
  if (n1 < 1 || runs < 1) {
    std::fprintf(stderr, "threads_scaling: --n1 and --runs must be positive\n");
    return 2;
  }
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts{1, 2, 4, cores};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

  const std::string text = ScriptText(n1), expected = Expected(n1);
  std::printf("loop_arith scaled down: %d x %d = %.1f M inner iterations per engine; "
              "hardware_concurrency = %d; median of %d runs\n",
              n1, kN2, double(n1) * kN2 / 1e6, cores, runs);
  std::printf("%7s %9s %9s %10s %16s\n", "threads", "wall_s", "speed-up", "efficiency", "native_speed-up");
  bool ok = true;
  double t1 = 0, native1 = 0;
  const int64_t nativeExpected = 8 * std::stoll(expected);
  for (int n : counts) {
    std::vector<double> times, native;
    for (int r = 0; r < runs; ++r) {
      times.push_back(Round(n, text, expected, ok));
      native.push_back(NativeRound(n, n1, nativeExpected, ok));
    }
    const double t = Median(times), tn = Median(native);
    if (n == 1) t1 = t, native1 = tn;
    const double speedup = n * t1 / t;
    std::printf("%7d %9.3f %9.2f %9.0f%% %16.2f\n", n, t, speedup, 100.0 * speedup / n, n * native1 / tn);
  }
  if (!ok) {
    std::fprintf(stderr, "threads_scaling: an engine failed or printed a wrong result\n");
    return 1;
  }
  return 0;
}
