// tssEngineThreads_test.cpp - many engines on many threads at once: every error's text,
// file and line come from that thread's own script; Stop works from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/tssEngine.h"
#include "tssTestHelpers.h"
#include "utilslib/tssUtilsLib.h"

namespace tss {
namespace {

namespace fs = std::filesystem;

std::string RunOnce(TTessera& e, const std::string& text) {
  e.SetText(text);
  try {
    e.Execute();
    return "ok:" + e.Output;
  } catch (const EScriptError& err) {
    return "err:" + err.Message + "|" + GetErrorLine(err.ErrorPos);
  }
}

TEST(EngineThreads, SixteenEnginesKeepTheirOwnErrors) {
  const fs::path dir = fs::temp_directory_path() / ("tss_threads_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr int kThreads = 16;
  for (int t = 0; t < kThreads; ++t) {
    std::ofstream(dir / ("lib" + std::to_string(t) + ".tss"), std::ios::binary)
        << "x := " << t << ";\r\ny := x div (x - x);\r\n";
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &dir, &failures] {
      TTessera e;
      TtssUtilsLib utils;
      utils.SetScript(&e);
      e.SetIncludePath(dir.string());
      const std::string id = std::to_string(t);
      const std::string inc = (dir / ("lib" + id)).string() + ".tss";
      const std::string good = "s := 0; for i := 1 to 50 do s := s + i * " + id + "; Send(format('%d', s));";
      const std::string syntax = "a := " + id + ";\r\nb := (" + id + " + ;";
      const std::string runtime = "a := " + id + ";\r\n\r\nb := a + 'text" + id + "';";
      const std::string include = "Send('" + id + "');\r\n{$I 'lib" + id + "'}";
      const std::string wantGood = "ok:" + std::to_string(1275 * t);
      const std::string wantSyntax = "err:Syntaxerror: Expression expected. [line: 2, column: " +
                                     std::to_string(10 + id.size()) + "]|b := (" + id + " + ;";
      const std::string wantRuntime = "err:Runtimeerror: The arguments don't fit to a parameter pattern:\n\r"
                                      "Arguments: (VAR INTEGER, STRING)\n\rParameter patterns:\n\r"
                                      "(INTEGER/FLOAT, INTEGER/FLOAT)\n\r(STRING, STRING)\n\rFunction: + "
                                      "[line: 3, column: 8]|b := a + 'text" + id + "';";
      const std::string wantInclude = "err:Runtimeerror: Division by zero [line: 2, column: 8, file: " + inc +
                                      "]|y := x div (x - x);";
      for (int round = 0; round < 300; ++round) {
        struct {
          const std::string& text;
          const std::string& want;
        } cases[] = {{good, wantGood}, {syntax, wantSyntax}, {runtime, wantRuntime}, {include, wantInclude}};
        for (auto& c : cases) {
          std::string got = RunOnce(e, c.text);
          if (got != c.want) {
            if (failures++ < 5) ADD_FAILURE() << "thread " << t << ": got\n" << got << "\nwant\n" << c.want;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  fs::remove_all(dir);
  EXPECT_EQ(failures.load(), 0);
}

TEST(EngineThreads, StopFromAnotherThreadEndsARunawayScript) {
  TTessera e;
  e.SetText("i := 0;\r\nwhile i >= 0 do\r\n  i := (i + 1) mod 1000;");
  std::atomic<bool> started{false};
  e.OnVarChange = [&started](TTessera*, TDataItem*, const Variant&, const Variant&) { started = true; };
  std::thread watchdog([&] {
    while (!started) std::this_thread::yield();
    e.Stop();
  });
  try {
    e.Execute();
    ADD_FAILURE() << "the script ran to its end";
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.ErrorText, "Script stopped.");
    EXPECT_GE(err.ErrorPos.Line, 2);
  }
  watchdog.join();
}

// A script that takes long to compile and no time to run: one assignment of a constant
// sum that the compiler folds term by term.
std::string SlowToCompile() {
  std::string text = "x := 0";
  text.reserve(2000000);
  for (int i = 0; i < 250000; ++i) text += " + 1";
  return text + ";\r\nSend(x)";
}

// A stop that arrives while Execute is still compiling ends the run that follows.
TEST(EngineThreads, StopDuringTheCompileEndsTheRun) {
  const std::string text = SlowToCompile();
  TTessera e;
  e.SetText(text);
  std::atomic<bool> stopped{false};
  std::thread watchdog([&] {
    while (!e.Busy()) std::this_thread::yield();
    e.Stop();
    stopped = true;
  });
  try {
    e.Execute();
    ADD_FAILURE() << "the script ran; output " << e.Output;
  } catch (const ERuntimeError& err) {
    EXPECT_EQ(err.ErrorText, "Script stopped.");
  }
  watchdog.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(e.Busy());
  EXPECT_EQ(e.Output, "");
  // The next run starts with the request cleared.
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "250000");
}

// A host that asks for an error's line on another thread than the one that raised it,
// after the engine has compiled other texts, gets the erring compile's line.
TEST(EngineThreads, ErrorLineOnAnotherThreadAfterLaterCompiles) {
  TTessera outer, inner;
  std::exception_ptr caught;
  outer.AddFunction(new test::THostFunc("runinner", atVOID, {}, [&](int, TArgs, Variant&) {
    inner.SetText("a := 1;\r\n\r\nb := a div 0;");
    try {
      inner.Execute();
    } catch (const ERuntimeError&) {
      caught = std::current_exception();
    }
  }));
  outer.SetText("runinner");
  ASSERT_TRUE(outer.Execute());
  ASSERT_TRUE(caught);
  std::string line, message;
  std::thread reader([&] {
    TTessera other;
    other.SetText("z := 1;\r\nz := z + 1;\r\nz := z + 2;\r\nz := 'q' + z;");
    try {
      other.Execute();
    } catch (const ERuntimeError&) {
    }
    try {
      std::rethrow_exception(caught);
    } catch (const ERuntimeError& err) {
      line = GetErrorLine(err);
      message = err.Message;
    }
  });
  reader.join();
  EXPECT_EQ(line, "b := a div 0;");
  EXPECT_EQ(message, "Runtimeerror: Division by zero [line: 3, column: 8]");
}

TEST(EngineThreads, StopEndsLoopsThatMakeNoCalls) {
  const struct {
    const char* text;
    int col;  // the loop keyword: the latest place the stop can be noticed
  } cases[] = {{"while true do ;", 1}, {"x := true; while x do ;", 12}, {"repeat until false", 1},
               {"for i := 1 to 2147483647 do ;", 1}};
  for (const auto& [text, col] : cases) {
    TTessera e;
    e.SetText(text);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      // Keep asking until the run is there to be stopped.
      while (!done) {
        e.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    try {
      e.Execute();
      ADD_FAILURE() << text << ": ran to its end";
    } catch (const ERuntimeError& err) {
      // The stop may land on an assignment before the loop; once in the loop, it is the
      // loop itself that notices.
      EXPECT_EQ(err.ErrorText, "Script stopped.") << text;
      EXPECT_LE(err.ErrorPos.Col, col) << text;
    }
    done = true;
    watchdog.join();
  }
}

}  // namespace
}  // namespace tss
