// tssShellLib_test.cpp - the shell library bound to an engine by a host: arguments,
// environment, input lines and their ends, the length limit, Halt's codes and how it
// ends a run, and an engine without the library.
#include "shelllib/tssShellLib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tss {
namespace {

struct ShellLibTest : ::testing::Test {
  void SetUp() override {
    lib.Params = {"main.tss", "a", ""};
    lib.SetScript(&e);
  }
  void TearDown() override {
    if (input) std::fclose(input);
  }
  // Input from a string, as a pipe would give it.
  void Feed(const std::string& text) {
    data = text;
    input = fmemopen(data.data(), data.size(), "r");
    ASSERT_NE(input, nullptr);
    lib.Input = input;
  }
  std::string Run(const std::string& text) {
    e.SetText(text);
    try {
      e.Execute();
    } catch (const EScriptError& err) {
      return e.Output + "!" + err.Message;
    }
    return e.Output;
  }
  TTessera e;
  TtssShellLib lib;
  std::string data;
  std::FILE* input = nullptr;
};

TEST_F(ShellLibTest, ParametersAndEnvironment) {
  EXPECT_EQ(Run("Send(ParamCount, '|', ParamStr(0), '|', ParamStr(1), '|', ParamStr(2), '|')"), "2|main.tss|a||");
  // Out of range either way is the empty string.
  EXPECT_EQ(Run("Send('[', ParamStr(-1), ParamStr(3), ParamStr(-2147483647), ']')"), "[]");
  lib.Params.clear();
  EXPECT_EQ(Run("Send(ParamCount, ParamStr(0))"), "0");
  ::setenv("TSS_SHELL_TEST", "v=1", 1);
  ::unsetenv("TSS_SHELL_TEST_UNSET");
  EXPECT_EQ(Run("Send(GetEnv('TSS_SHELL_TEST'), '|', GetEnv('TSS_SHELL_TEST_UNSET'), '|', GetEnv(''))"), "v=1||");
}

TEST_F(ShellLibTest, ReadLnTakesEveryLineEnd) {
  Feed("a\r\nb\nc\rd\r\r\n\ne");
  EXPECT_EQ(Run("while not EOF do Send('[', ReadLn, ']'); Send(EOF, ReadLn, '.')"),
            "[a][b][c][d][][][e]True.");
  Feed("x\r");  // a CR at the very end
  EXPECT_EQ(Run("ReadLn(s); Send(s, '|', EOF)"), "x|True");
  Feed("");
  EXPECT_EQ(Run("Send(EOF, '[', ReadLn, ']')"), "True[]");
}

TEST_F(ShellLibTest, ReadLnKeepsToTheStringLimit) {
  e.Limits.MaxStringLength = 4;
  Feed("abcd\nabcde\n");
  EXPECT_EQ(Run("Send(ReadLn); Send(ReadLn)"), "abcd!Runtimeerror: String too long (limit 4 bytes) [line: 1, column: 20]");
}

TEST_F(ShellLibTest, OnBeforeReadComesBeforeInputIsRead) {
  Feed("in\n");
  std::string seen;
  lib.OnBeforeRead = [&] { seen += "[" + e.Output + "]"; };
  EXPECT_EQ(Run("Send('prompt'); s := ReadLn; Send(EOF)"), "promptTrue");
  EXPECT_EQ(seen, "[prompt][prompt]");
}

TEST_F(ShellLibTest, HaltEndsTheRunWithItsCode) {
  const struct {
    const char* call;
    bool halted;
    int code;
    const char* out;
  } cases[] = {
      {"Halt", true, 0, "a"},
      {"Halt(0)", true, 0, "a"},
      {"Halt(255)", true, 255, "a"},
      {"Halt(256)", false, 0, "a!Runtimeerror: Halt code 256 is outside 0..255 [line: 1, column: 51]"},
      {"Halt(-1)", false, 0, "a!Runtimeerror: Halt code -1 is outside 0..255 [line: 1, column: 51]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    lib.Halted = false;
    lib.HaltCode = 0;
    // From inside nested loops and a block, as exit would.
    EXPECT_EQ(Run(std::string("Send('a'); for i := 1 to 3 do while true do begin ") + c.call + "; Send('b') end; Send('c')"),
              c.out);
    EXPECT_EQ(lib.Halted, c.halted);
    EXPECT_EQ(lib.HaltCode, c.code);
  }
}

TEST(ShellLib, AnEngineWithoutItHasNoneOfItsFunctions) {
  TTessera e;
  for (const char* name : {"PARAMCOUNT", "PARAMSTR", "GETENV", "READLN", "EOF", "HALT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(e.GetFunction(name), nullptr);
  }
  TtssShellLib lib;
  lib.SetScript(&e);
  EXPECT_EQ(lib.OwnFunctions.size(), 6u);
  lib.SetScript(nullptr);
  EXPECT_EQ(e.GetFunction("HALT"), nullptr);
}

}  // namespace
}  // namespace tss
