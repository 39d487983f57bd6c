// tssErrors_test.cpp - the error-string registry, the line functions, the formatting of
// positioned errors and registries kept apart on several threads.
#include "diagnostics/tssErrors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tss {
namespace {

// A fresh registry per test, as an engine's compile has.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { prev_ = SetCurrentErrorStrings(std::make_shared<TErrorStrings>()); }
  void TearDown() override { SetCurrentErrorStrings(prev_); }
  TScriptPos At(int pos, int text, int file, int line = 1, int col = 1) { return {pos, line, col, file, text}; }
  std::shared_ptr<TErrorStrings> prev_;
};

TEST_F(RegistryTest, RegisterResetAndSet) {
  EXPECT_EQ(RegisterErrorString("a"), 0);
  EXPECT_EQ(RegisterErrorString("b"), 1);
  SetErrorString(1, "c");
  EXPECT_EQ(*ErrorStrings().Get(1), "c");
  EXPECT_THROW(SetErrorString(2, "x"), EListError);
  try {
    SetErrorString(-1, "x");
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message, "List index (-1) out of bounds");
  }
  ResetErrorStrings();
  EXPECT_EQ(RegisterErrorString("again"), 0);
}

TEST_F(RegistryTest, MessagesShortInMainModuleLongElsewhere) {
  int text = RegisterErrorString("x := 1");
  int main = RegisterErrorString("*MainModule*");
  int inc = RegisterErrorString("inc/lib.tss");
  EXPECT_EQ(ESyntaxError("Name expected", At(5, text, main, 3, 7)).Message,
            "Syntaxerror: Name expected [line: 3, column: 7]");
  EXPECT_EQ(ERuntimeError("Boom", At(5, text, inc, 2, 4)).Message,
            "Runtimeerror: Boom [line: 2, column: 4, file: inc/lib.tss]");
  EXPECT_EQ(ECall("f.tss", At(5, text, 99, 1, 1)).Message, "Runtimeerror: f.tss [line: 1, column: 1]");
  ERuntimeError zero("Z", TScriptPos{});
  EXPECT_EQ(zero.Message, "Runtimeerror: Z [line: -1, column: -1]");
  EXPECT_EQ(zero.ErrorText, "Z");
  EXPECT_EQ(GetErrorLine(zero.ErrorPos), "");
}

// An error keeps the text its position points into: resetting and refilling the
// registry (the next compile) does not move its line.
TEST_F(RegistryTest, AnErrorKeepsItsTextAcrossResets) {
  int text = RegisterErrorString("a := 1;\r\nb := ;");
  ESyntaxError err("Expression expected.", At(15, text, -1, 2, 6));
  ResetErrorStrings();
  RegisterErrorString("other\r\ntext\r\nentirely");
  EXPECT_EQ(GetErrorLine(err.ErrorPos), "entirely");  // the position alone: the new text
  EXPECT_EQ(GetErrorLine(err), "b := ;");
  EXPECT_EQ(GetErrorString(err), "b := @ERR@;");
  ESyntaxError copy = err;
  ResetErrorStrings();
  EXPECT_EQ(GetErrorLine(copy), "b := ;");
  EXPECT_EQ(GetErrorLine(ESyntaxError("x", At(3, 7, -1))), "");
}

TEST_F(RegistryTest, LineFunctions) {
  // Lines end at CR LF, a lone LF or a lone CR and come back without their line end; the
  // same line by any of them. Positions past the text (where the tokenizer's appended
  // characters lie) count as its end; a position on a line end has an empty line.
  struct Case {
    std::string_view text;
    int pos;
    std::string line, marked;
  } cases[] = {
      {"ab\r\ncd", 1, "ab", "@ERR@ab"},
      {"ab\r\ncd", 2, "ab", "a@ERR@b"},
      {"ab\r\ncd", 3, "", "@ERR@"},  // on the CR
      {"ab\r\ncd", 4, "", "@ERR@"},  // on the LF after it
      {"ab\r\ncd", 5, "cd", "@ERR@cd"},
      {"ab\r\ncd", 6, "cd", "c@ERR@d"},  // the last line, without a final line break
      {"ab\r\ncd", 9, "cd", "cd@ERR@"},
      {"ab\ncd", 4, "cd", "@ERR@cd"},
      {"ab\ncd", 3, "", "@ERR@"},
      {"ab\rcd", 5, "cd", "c@ERR@d"},
      {"ab\n\ncd", 4, "", "@ERR@"},  // an empty line between two LFs
      {"ab\n\ncd", 6, "cd", "c@ERR@d"},
      {"ab\n\rcd", 4, "", "@ERR@"},   // LF CR: two line ends
      {"ab\n\rcd", 6, "cd", "c@ERR@d"},
      {"ab\r\n", 5, "", "@ERR@"},     // past a final line end: the empty line after it
      {"\xEF\xBB\xBF" "ab\ncd", 5, "ab", "a@ERR@b"},  // line 1 without the byte-order mark
      {"\xEF\xBB\xBF" "ab\ncd", 8, "cd", "c@ERR@d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " @" + std::to_string(c.pos));
    const int t = RegisterErrorString(std::string(c.text));
    EXPECT_EQ(GetErrorLine(At(c.pos, t, -1)), c.line);
    EXPECT_EQ(GetErrorString(At(c.pos, t, -1)), c.marked);
  }
  const int t = RegisterErrorString("ab\r\ncd");
  EXPECT_EQ(GetErrorLineStart(At(5, t, -1)), 5);
  EXPECT_EQ(GetErrorLineStart(At(-1, t, -1)), 0);
  EXPECT_EQ(GetErrorLineEnd(At(-1, t, -1)), 0);
  EXPECT_EQ(GetErrorLineEnd(At(9, t, -1)), 6);
  EXPECT_EQ(GetErrorLine(At(1, 42, -1)), "");  // a text index that names nothing
  EXPECT_EQ(GetErrorString(At(-1, t, -1)), "@ERR@");
}

TEST(RegistryThreads, EachThreadFormatsFromItsOwnTexts) {
  constexpr int kThreads = 8;
  std::vector<std::string> lines(kThreads), messages(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &lines, &messages] {
      auto reg = std::make_shared<TErrorStrings>();
      TErrorStringsScope scope(reg);
      for (int round = 0; round < 2000; ++round) {
        ResetErrorStrings();
        std::string text = "line one\r\nthread " + std::to_string(i);
        int t = RegisterErrorString(text);
        int f = RegisterErrorString("file" + std::to_string(i) + ".tss");
        ERuntimeError e("bad", TScriptPos{12, 2, 2, f, t});
        messages[size_t(i)] = e.Message;
        lines[size_t(i)] = GetErrorLine(e.ErrorPos);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(messages[size_t(i)], "Runtimeerror: bad [line: 2, column: 2, file: file" + std::to_string(i) + ".tss]");
    EXPECT_EQ(lines[size_t(i)], "thread " + std::to_string(i));
  }
}

TEST(Catalogue, TextsAndFormatting) {
  EXPECT_EQ(MsgText(TMsg::cpeSemiExpected), "\";\" expected.");
  EXPECT_EQ(FormatMsg(TMsg::rteWrongType, {"FOR", "VAR VOID/INTEGER", "VAR FLOAT", 1}),
            "Funktion FOR expects type VAR VOID/INTEGER instead of type VAR FLOAT at argument 1");
  EXPECT_EQ(FormatMsg(TMsg::rteInvalidArguments, {"(STRING)", "(INTEGER)\n\r(FLOAT)", "+"}),
            "The arguments don't fit to a parameter pattern:\n\rArguments: (STRING)\n\rParameter patterns:\n\r"
            "(INTEGER)\n\r(FLOAT)\n\rFunction: +");
  // A translation is a second table of the same shape.
  TMessageTable german = DefaultMessageTable();
  german[size_t(TMsg::msgUserBreak)] = "Skript angehalten.";
  SetMessageTable(&german);
  EXPECT_EQ(MsgText(TMsg::msgUserBreak), "Skript angehalten.");
  SetMessageTable(nullptr);
  EXPECT_EQ(MsgText(TMsg::msgUserBreak), "Script stopped.");
}

}  // namespace
}  // namespace tss
