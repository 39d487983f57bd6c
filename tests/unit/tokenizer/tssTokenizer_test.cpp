// tssTokenizer_test.cpp - token streams, values, positions and error messages of the
// tokenizer in its three modes, its look-ahead protocol, and tokenizers on several threads.
#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cstring>
#include <locale>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/tssErrors.h"
#include "tokenizer/tssStateGraph.h"
#include "tokenizer/tssTokenizer.h"

namespace tss {
namespace {

using TT = TTokenType;
using TM = TTokenizerMode;

// The short names keep each row of the case tables below on one line.
constexpr TM N = TM::tmNormal;
constexpr TM ASP = TM::tmHtmlASP;
constexpr TM CMT = TM::tmHtmlComment;

const char* ModeName(TM m) { return m == N ? "normal" : m == ASP ? "asp" : "comment"; }

// Makes control and non-ASCII bytes visible, so expectations can be written as plain text and
// compared exactly. A backslash in the input passes through unchanged.
std::string Escape(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned: with a signed char, 0xE4 would be negative, and the format
  // below would print it sign-extended instead of as \xE4.
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\0') out += "\\0";
    else if (c < 32 || c >= 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else out += char(c);
  }
  return out;
}

// One token as the tables write it: the type without its "tt" prefix, and the value for
// the types that carry one, e.g. NAME(A), Int(31), Str(a'b), HTML(y\r\n), Floating(1.5).
std::string Describe(const TToken& t, bool withPos = false) {
  // Skips the two letters "tt", so the token must have a type that TokenTypeName knows; its answer
  // for an unknown one is shorter than the prefix.
  std::string s = TokenTypeName(t.FTyp) + 2;
  switch (t.FTyp) {
    case TT::ttNAME: case TT::ttMEMBER: case TT::ttStr: case TT::ttHTML:
      s += "(" + Escape(t.FString) + ")";
      break;
    case TT::ttInt:
      s += "(" + std::to_string(t.FInteger) + ")";
      break;
    case TT::ttFloating: {
      char buf[32];
      // to_chars ignores the locale and gives the shortest text that reads back as the same value,
      // so 1E5 shows as 1e+05 and 2.5e1 as 25. It writes no terminator, which is why the string is
      // built from the pointer pair.
      auto r = std::to_chars(buf, buf + sizeof buf, t.FFloat);
      s += "(" + std::string(buf, r.ptr) + ")";
      break;
    }
    default:
      break;
  }
  if (withPos)
    s += "@" + std::to_string(t.FPos.Pos) + ":" + std::to_string(t.FPos.Line) + ":" + std::to_string(t.FPos.Col);
  return s;
}

// Reads the whole stream; an error ends it with "!" and the error's text and position.
std::string Scan(std::string_view text, TM mode, bool withPos = false) {
  TTokenizer tk(text, "*MainModule*", mode);
  std::string out;
  try {
    // ReadToken leaves no current token at the end of the text, and that null ends the loop.
    for (tk.ReadToken(); tk.GetToken(); tk.ReadToken()) {
      if (!out.empty()) out += ' ';
      out += Describe(*tk.GetToken(), withPos);
    }
  } catch (const ESyntaxError& e) {
    if (!out.empty()) out += ' ';
    // Uses ErrorText, the bare reason, not Message, which adds the prefix and the bracketed line
    // and column. Tokens read before the error stay in the result, so a case also shows how far
    // scanning got.
    out += "!" + Escape(e.ErrorText) + "@" + std::to_string(e.ErrorPos.Pos) + ":" + std::to_string(e.ErrorPos.Line) +
           ":" + std::to_string(e.ErrorPos.Col);
  }
  return out;
}

// Every test works in a registry of its own, so indexes start at 0.
class Tokenizer : public ::testing::Test {
 protected:
  // As a fixture member the scope is set up before each test body and released after it, so
  // strings registered by one test cannot shift the indexes another one checks.
  TErrorStringsScope scope_{std::make_shared<TErrorStrings>()};
};

struct TCase {
  // A string_view, because some texts contain a NUL; those rows use the sv suffix, as a plain
  // literal would be cut off at the NUL.
  std::string_view text;
  TM mode;
  // May be null where a case supplies only input, as in the thread test, but not for RunCases.
  const char* want;
};

// A failing case does not end the loop, so one run reports every wrong row of a table.
void RunCases(const std::vector<TCase>& cases, bool withPos) {
  for (const TCase& c : cases)
    EXPECT_EQ(Scan(c.text, c.mode, withPos), c.want) << "text: \"" << Escape(c.text) << "\" mode " << ModeName(c.mode);
}

using namespace std::string_view_literals;

TEST_F(Tokenizer, ScriptTokens) {
  RunCases({
      {"", N, ""},
      {"begin Begin BEGIN myVar _x1", N, "BEGIN BEGIN BEGIN NAME(MYVAR) NAME(_X1)"},
      {"if x then y else z", N, "IF NAME(X) THEN NAME(Y) ELSE NAME(Z)"},
      {"beginx ends", N, "NAME(BEGINX) NAME(ENDS)"},
      {"a.b x[1].y a.b.c", N, "NAME(A) MEMBER(B) NAME(X) ALEFT Int(1) ARIGHT MEMBER(Y) NAME(A) MEMBER(B) MEMBER(C)"},
      {"a.1x", N, "NAME(A) MEMBER(1X)"},
      {"a. b", N, "NAME(A) MEMBER() NAME(B)"},
      {"] b", N, "ARIGHT NAME(B)"},
      {"10 007 2147483647 1E5 1.5 1.5e3 2E-1 1e+2 1. 1e-400", N,
       "Int(10) Int(7) Int(2147483647) Floating(1e+05) Floating(1.5) Floating(1500) Floating(0.2) "
       "Floating(100) Floating(1) Floating(0)"},
      {"$1F $ff $7FFFFFFF $80000000 $FFFFFFFF $000000001", N,
       "Int(31) Int(255) Int(2147483647) Int(-2147483648) Int(-1) Int(1)"},
      {"#65 #$41 #$0041 #0", N, "Str(A) Str(A) Str(A) Str(\\0)"},
      {"'a' 'b' 'a''b' 'it''s' ''", N, "Str(a) Str(b) Str(a'b) Str(it's) Str()"},
      {"'Line'#13#10'next' #65#66'c' 'a'#$41", N, "Str(Line\\r\\nnext) Str(ABc) Str(aA)"},
      {"'x\0y'"sv, N, "Str(x\\0y)"},
      {":= : < <= <> > >= = + - * / ( ) , ; [ ] }", N,
       "ASSIGN DPOINT LESS LESSEQ NOTEQ GTR GTREQ EQ PLUS MINUS TIMES DIVIDE BLEFT BRIGHT COMMA SEMI ALEFT "
       "ARIGHT CRIGHT"},
      {"a:=b+1;c<>d", N, "NAME(A) ASSIGN NAME(B) PLUS Int(1) SEMI NAME(C) NOTEQ NAME(D)"},
      {"x:y <a >1 :'s' <#65 >$1", N,
       "NAME(X) DPOINT NAME(Y) LESS NAME(A) GTR Int(1) DPOINT Str(s) LESS Str(A) GTR Int(1)"},
      {"-1 +x", N, "MINUS Int(1) PLUS NAME(X)"},
      {"a\0b\t\r\nc"sv, N, "NAME(A) NAME(B) NAME(C)"},
      {"a // rest\r\nb //c", N, "NAME(A) NAME(B)"},
      // A line comment ends at any line end: in an LF text it must not hide the next line.
      {"a // rest\nb // r\rc //\n\nd", N, "NAME(A) NAME(B) NAME(C) NAME(D)"},
      {"a//x", N, "NAME(A)"},
      {"a/b a / b", N, "NAME(A) DIVIDE NAME(B) NAME(A) DIVIDE NAME(B)"},
      {"a {comment} b {x}c", N, "NAME(A) NAME(B) NAME(C)"},
      {"a { never closed", N, "NAME(A)"},
      {"{$I 'inc'} {$INCLUDE x}", N, "SWITCH NAME(I) Str(inc) CRIGHT SWITCH NAME(INCLUDE) NAME(X) CRIGHT"},
      {"{ note $I x}", N, "SWITCH NAME(I) NAME(X) CRIGHT"},
      {"a %> b", CMT, "HTML(a %> b\\r\\n)"},
  }, false);
}

TEST_F(Tokenizer, KeywordsIgnoreCase) {
  // Every token type named after a keyword is produced by that keyword in any casing.
  for (int i = 0; i < kTokenTypeCount; ++i) {
    const auto type = TT(i);
    if (!((type >= TT::ttSCRIPT && type <= TT::ttNOT) || (type >= TT::ttVAR && type <= TT::ttALL)) || type == TT::ttSWITCH)
      continue;
    std::string upper = TokenTypeName(type) + 2, lower = upper, mixed = upper;
    for (size_t j = 0; j < upper.size(); ++j) {
      lower[j] = char(lower[j] - 'A' + 'a');
      if (j % 2) mixed[j] = lower[j];
    }
    const std::string want = upper + " " + upper + " " + upper;
    EXPECT_EQ(Scan(upper + " " + lower + " " + mixed, N), want);
  }
}

// Markup before, between and after script parts becomes HTML tokens, empty ones included, and a
// marker followed by = yields a Send token first. The last HTML token gets a line end appended,
// but text that ends inside a script part yields no closing HTML token. Each mode knows only its
// own opening marker and treats the other's as markup. A closing marker inside a quoted string
// does not end the script part, and a NUL splits the markup into two tokens.
TEST_F(Tokenizer, HtmlEmbedding) {
  RunCases({
      {"", ASP, "HTML(\\r\\n)"},
      {"", CMT, "HTML(\\r\\n)"},
      {"x<%a:=1%>y", ASP, "HTML(x) NAME(A) ASSIGN Int(1) HTML(y\\r\\n)"},
      {"x<!--a:=1/-->y", CMT, "HTML(x) NAME(A) ASSIGN Int(1) HTML(y\\r\\n)"},
      {"<%=a%>", ASP, "HTML() Send NAME(A) HTML(\\r\\n)"},
      {"<!--=a/-->", CMT, "HTML() Send NAME(A) HTML(\\r\\n)"},
      {"<%=a+1%>", ASP, "HTML() Send NAME(A) PLUS Int(1) HTML(\\r\\n)"},
      {"a<%x%>b<%y%>c", ASP, "HTML(a) NAME(X) HTML(b) NAME(Y) HTML(c\\r\\n)"},
      {"a<%x%><%y%>", ASP, "HTML(a) NAME(X) HTML() NAME(Y) HTML(\\r\\n)"},
      {"a<!--x/-->b<!--y/-->c", CMT, "HTML(a) NAME(X) HTML(b) NAME(Y) HTML(c\\r\\n)"},
      {"a<!--x/--><!--y/-->", CMT, "HTML(a) NAME(X) HTML() NAME(Y) HTML(\\r\\n)"},
      {"<%a%>b<%", ASP, "HTML() NAME(A) HTML(b)"},
      {"a<%b", ASP, "HTML(a) NAME(B)"},
      {"<!--x/-->", ASP, "HTML(<!--x/-->\\r\\n)"},
      {"<%x%>", CMT, "HTML(<%x%>\\r\\n)"},
      {"/-->abc", ASP, "HTML(abc\\r\\n)"},
      {"%>abc", CMT, "HTML(abc\\r\\n)"},
      {"a<<%b", ASP, "HTML(a<<%b\\r\\n)"},
      {"a<!-b<!x", CMT, "HTML(a<!-b<!x\\r\\n)"},
      {"a<b>c", ASP, "HTML(a<b>c\\r\\n)"},
      {"a\0b"sv, ASP, "HTML(a) HTML(b\\r\\n)"},
      {"<%a/b%>", ASP, "HTML() NAME(A) DIVIDE NAME(B) HTML(\\r\\n)"},
      {"<!--a/b/-->", CMT, "HTML() NAME(A) DIVIDE NAME(B) HTML(\\r\\n)"},
      {"<%'%>'%>", ASP, "HTML() Str(%>) HTML(\\r\\n)"},
  }, false);
}

TEST_F(Tokenizer, Positions) {
  // Pos:Line:Col; a line ends at CR LF, a lone CR or a lone LF.
  RunCases({
      {"a := 10", N, "NAME(A)@1:1:1 ASSIGN@3:1:3 Int(10)@6:1:6"},
      {"a\r\nb", N, "NAME(A)@1:1:1 NAME(B)@4:2:1"},
      {"x\r\n  'str' #65", N, "NAME(X)@1:1:1 Str(str)@6:2:3 Str(A)@12:2:9"},
      {"a\nb\nc", N, "NAME(A)@1:1:1 NAME(B)@3:2:1 NAME(C)@5:3:1"},
      {"a\rb\rc", N, "NAME(A)@1:1:1 NAME(B)@3:2:1 NAME(C)@5:3:1"},
      // CR LF counts once; LF CR is two line ends; so are two CRs and two LFs.
      {"a\r\n\n\r\r\r\n  b", N, "NAME(A)@1:1:1 NAME(B)@11:6:3"},
      {"\n\nx", N, "NAME(X)@3:3:1"},
      {"// c\nx // d\ry", N, "NAME(X)@6:2:1 NAME(Y)@13:3:1"},
      {"{a\nb\r\nc}x", N, "NAME(X)@9:3:3"},
      {"ab\n<%=c%>\nd", ASP, "HTML(ab\\n)@1:1:1 Send@6:2:3 NAME(C)@7:2:4 HTML(\\nd\\r\\n)@8:2:5"},
      {"a.bc x[0].y", N, "NAME(A)@1:1:1 MEMBER(BC)@3:1:3 NAME(X)@6:1:6 ALEFT@7:1:7 Int(0)@8:1:8 "
                        "ARIGHT@9:1:9 MEMBER(Y)@11:1:11"},
      {"// c\r\nx", N, "NAME(X)@7:2:1"},
      {"{c}/", N, "DIVIDE@4:1:4"},
      {"{$I x}", N, "SWITCH@2:1:2 NAME(I)@3:1:3 NAME(X)@5:1:5 CRIGHT@6:1:6"},
      {"ab<%=c%>de", ASP, "HTML(ab)@1:1:1 Send@5:1:5 NAME(C)@6:1:6 HTML(de\\r\\n)@7:1:7"},
      {"<%a%>", ASP, "HTML()@-1:-1:-1 NAME(A)@3:1:3 HTML(\\r\\n)@4:1:4"},
      {"<ab", ASP, "HTML(<ab\\r\\n)@3:1:3"},
      {"<!--a/-->", CMT, "HTML()@-1:-1:-1 NAME(A)@5:1:5 HTML(\\r\\n)@6:1:6"},
      {"\r\n<%\r\nx%>", ASP, "HTML(\\r\\n)@1:1:1 NAME(X)@7:3:1 HTML(\\r\\n)@8:3:2"},
      // A byte-order mark at the start is skipped: line 1's columns count after it.
      {"\xEF\xBB\xBF" "ab c", N, "NAME(AB)@4:1:1 NAME(C)@7:1:4"},
      {"\xEF\xBB\xBFx<%a%>", ASP, "HTML(x)@4:1:1 NAME(A)@7:1:4 HTML(\\r\\n)@8:1:5"},
      {"\xEF\xBB\xBF", N, ""},
  }, true);
}

TEST_F(Tokenizer, Errors) {
  // Tokens before the error, then the error's text and Pos:Line:Col.
  RunCases({
      {"a ? b", N, "NAME(A) !Invalid character (\"?\", 63)@3:1:3"},
      {"%", N, "!Invalid character (\"%\", 37)@1:1:1"},
      {"<%a % b%>", ASP, "HTML() NAME(A) !> expected (\" \", 32)@6:1:6"},
      {"<%a %", ASP, "HTML() NAME(A) !> expected (\"\\r\", 13)@6:1:6"},
      {"<!--a /-1/-->", CMT, "HTML() NAME(A) !Invalid character (\"1\", 49)@9:1:9"},
      {"<!--/-x/-->", CMT, "HTML() !Invalid character (\"x\", 120)@7:1:7"},
      {"<%a % b%>", CMT, "HTML(<%a % b%>\\r\\n)"},
      {"<!--a % b/-->", CMT, "HTML() NAME(A) !Invalid character (\"%\", 37)@7:1:7"},
      {".5", N, "!Invalid character (\".\", 46)@1:1:1"},
      {"x{comment}", N, "!Invalid character (\"{\", 123)@2:1:2"},
      {"x'a'", N, "!Invalid character (\"'\", 39)@2:1:2"},
      {"{ costs $5 }", N, "SWITCH !Name of compiler switch expected (\"5\", 53)@10:1:10"},
      {"'abc\r\n'", N, "!End of string constant not found (end of line) (\"\\r\", 13)@5:1:5"},
      {"'abc", N, "!End of string constant not found (end of line) (\"\\r\", 13)@5:1:5"},
      // A string cannot span lines, whatever ends them.
      {"x\n'abc\n'", N, "NAME(X) !End of string constant not found (end of line) (\"\\n\", 10)@7:2:5"},
      {"x\r'abc\r'", N, "NAME(X) !End of string constant not found (end of line) (\"\\r\", 13)@7:2:5"},
      {"'abc'x", N, "!Invalid character (\"x\", 120)@6:1:6"},
      {"12a", N, "!Number, point or exponent expected (\"a\", 97)@3:1:3"},
      {"1.5x", N, "!Number or exponent expected (\"x\", 120)@4:1:4"},
      {"1ex", N, "!Number or minus expected (\"x\", 120)@3:1:3"},
      {"1e+x", N, "!Number expected (\"x\", 120)@4:1:4"},
      {"1e5x", N, "!Number expected (\"x\", 120)@4:1:4"},
      // Two dots after a number are a range (a CASE label's), the integer ending at the first.
      {"1..2", N, "Int(1) Range Int(2)"},
      {"1...2", N, "Int(1) Range !Invalid character (\".\", 46)@4:1:4"},
      {"1.x", N, "!Number or exponent expected (\"x\", 120)@3:1:3"},
      {"$g", N, "!Hexadecimal digit expected (\"g\", 103)@2:1:2"},
      {"$1g", N, "!Hexadecimal digit expected (\"g\", 103)@3:1:3"},
      {"#x", N, "!Number expected (\"x\", 120)@2:1:2"},
      {"#1x", N, "!Invalid character (\"x\", 120)@3:1:3"},
      {"#$g", N, "!Hexadecimal digit expected (\"g\", 103)@3:1:3"},
      {"#$4x", N, "!Hexadecimal digit expected (\"x\", 120)@4:1:4"},
      {":.", N, "!\"=\" expected. (\".\", 46)@2:1:2"},
      {">.", N, "!\"=\" expected. (\".\", 46)@2:1:2"},
      {"<.", N, "!\">\" or \"=\" expected (\".\", 46)@2:1:2"},
      {"a.{", N, "NAME(A) !Invalid character (\"{\", 123)@3:1:3"},
      {"a\xE4", N, "!Invalid character (\"\\xE4\", 228)@2:1:2"},
      // Only at the very start is the mark skipped.
      {" \xEF\xBB\xBF", N, "!Invalid character (\"\\xEF\", 239)@2:1:2"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", N, "!Invalid character (\"\\xEF\", 239)@4:1:1"},
      {"a\nb\n?", N, "NAME(A) NAME(B) !Invalid character (\"?\", 63)@5:3:1"},
      {"a\n\n  ?", N, "NAME(A) !Invalid character (\"?\", 63)@6:3:3"},
      {"a\r\n\r\n  ?", N, "NAME(A) !Invalid character (\"?\", 63)@8:3:3"},
      // Conversion failures point at the character after the constant.
      {"2147483648 x", N, "!Invalid integer constant \"2147483648\"@11:1:11"},
      {"x\n2147483648\n", N, "NAME(X) !Invalid integer constant \"2147483648\"@13:2:11"},
      {"99999999999999999999", N, "!Invalid integer constant \"99999999999999999999\"@21:1:21"},
      {"$100000000", N, "!Invalid hexadezimal constant \"$100000000\"@11:1:11"},
      {"#256", N, "!Invalid char constant \"256\"@5:1:5"},
      {"#300'a'", N, "!Invalid char constant \"300\"@5:1:5"},
      {"#$100", N, "!Invalid char constant \"$100\"@6:1:6"},
      {"'a'#99999999999", N, "!Invalid char constant \"99999999999\"@16:1:16"},
      {"1e400;", N, "!Invalid floating point constant \"1e400\"@6:1:6"},
  }, false);
}

TEST_F(Tokenizer, ErrorMessageNamesTheSource) {
  // The file is named in the message only when it is not the main module, so the two runs differ
  // in nothing but the source name.
  for (auto [file, want] : {std::pair{"*MainModule*", "Syntaxerror: Invalid character (\"?\", 63) [line: 2, column: 2]"},
                            std::pair{"inc.tss",
                                      "Syntaxerror: Invalid character (\"?\", 63) [line: 2, column: 2, file: inc.tss]"}}) {
    TTokenizer tk("a\r\n ?", file, N);
    ASSERT_TRUE(tk.Test(TT::ttNAME));
    try {
      tk.ReadToken();
      FAIL() << "no error";
    } catch (const ESyntaxError& e) {
      EXPECT_EQ(e.Message, want);
      // The error carries registry indexes rather than the strings, and they must be those of the
      // tokenizer that raised it.
      EXPECT_EQ(e.ErrorPos.FileIndex, tk.FPos.FileIndex);
      EXPECT_EQ(e.ErrorPos.TextIndex, tk.FPos.TextIndex);
    }
    // A failed read leaves no current token, so the name read before cannot be taken for a new
    // one.
    EXPECT_EQ(tk.GetToken(), nullptr);
    EXPECT_EQ(tk.FPos.Pos, 5);  // not advanced past the offending character
  }
}

TEST_F(Tokenizer, RegistersTextThenFileName) {
  // Takes index 0, so the tokenizer's own entries must land at 1 for the text and 2 for the file
  // name; indexes fixed at 0 and 1 would fail here.
  ErrorStrings().Register("earlier");
  TTokenizer tk("x\r\ny", "main.tss", ASP);
  EXPECT_EQ(*ErrorStrings().Get(1), "x\r\ny");
  EXPECT_EQ(*ErrorStrings().Get(2), "main.tss");
  // Constructing a tokenizer also updates ZeroPos, which then names the newest source while its
  // Pos stays -1.
  EXPECT_EQ(ZeroPos().TextIndex, 1);
  EXPECT_EQ(ZeroPos().FileIndex, 2);
  EXPECT_EQ(ZeroPos().Pos, -1);
  EXPECT_EQ(tk.FPos.Pos, 1);
  EXPECT_EQ(tk.FPos.Line, 1);
  EXPECT_EQ(tk.FPos.Col, 1);
  EXPECT_EQ(tk.FPos.TextIndex, 1);
  EXPECT_EQ(tk.FPos.FileIndex, 2);
  // No token has been tested yet, so the token position is still unset, although the scan position
  // already stands at the first character.
  EXPECT_EQ(tk.FTokenPos.Pos, -1);
  EXPECT_EQ(tk.FTokenPos.TextIndex, 1);
  EXPECT_EQ(tk.Mode(), ASP);
  ASSERT_TRUE(tk.Test(TT::ttHTML));
  EXPECT_EQ(tk.GetToken()->FPos.TextIndex, 1);
  EXPECT_EQ(tk.GetToken()->FPos.FileIndex, 2);
}

TEST_F(Tokenizer, LookAhead) {
  TTokenizer tk("a b c", "*MainModule*", N);
  EXPECT_EQ(tk.GetToken(), nullptr);  // GetToken never reads
  // Test reads a token when there is none, even if the type then does not match; the token stays
  // current for the next question.
  EXPECT_FALSE(tk.Test(TT::ttInt));
  ASSERT_NE(tk.GetToken(), nullptr);
  EXPECT_EQ(tk.GetToken()->FString, "A");
  EXPECT_EQ(tk.FTokenPos.Pos, 1);

  // With a current token, NextTest looks at the one after it and moves nothing.
  EXPECT_TRUE(tk.NextTest(TT::ttNAME));
  EXPECT_EQ(tk.GetToken()->FString, "A");
  EXPECT_EQ(tk.FTokenPos.Pos, 1);

  // A match consumes the token without reading the following one, which leaves the current slot
  // empty.
  EXPECT_TRUE(tk.TestDelete(TT::ttNAME));
  EXPECT_EQ(tk.GetToken(), nullptr);
  // After TestDelete, NextTest sees the token the next Test makes current.
  EXPECT_TRUE(tk.NextTest(TT::ttNAME));
  EXPECT_TRUE(tk.Test(TT::ttNAME));
  EXPECT_EQ(tk.GetToken()->FString, "B");
  EXPECT_EQ(tk.FTokenPos.Pos, 3);

  // A mismatch consumes nothing, so the next line can still take the same token.
  EXPECT_FALSE(tk.TestDelete(TT::ttInt));
  EXPECT_TRUE(tk.TestDelete(TT::ttNAME));
  EXPECT_TRUE(tk.NextTest(TT::ttNAME));  // reads c into the look-ahead slot
  EXPECT_FALSE(tk.NextTest(TT::ttInt));  // and does not read again
  EXPECT_TRUE(tk.HasTokens());
  // HasTokens has moved C from the look-ahead slot to the current one.
  EXPECT_EQ(tk.GetToken()->FString, "C");
  EXPECT_EQ(tk.FTokenPos.Pos, 3);  // HasTokens is not Test
  EXPECT_TRUE(tk.TestDelete(TT::ttNAME));
  // TestDelete records the position as Test does, so it moves from b at 3 to c at 5.
  EXPECT_EQ(tk.FTokenPos.Pos, 5);

  // At the end every Test fails and errors keep pointing at the last token.
  EXPECT_FALSE(tk.NextTest(TT::ttNone));
  for (int i = 0; i < kTokenTypeCount; ++i) EXPECT_FALSE(tk.Test(TT(i)));
  EXPECT_FALSE(tk.HasTokens());
  EXPECT_EQ(tk.GetToken(), nullptr);
  // The failed tests above must leave the position alone, since ScanError takes its position from
  // it.
  EXPECT_EQ(tk.FTokenPos.Pos, 5);
  try {
    tk.ScanError("boom");
    FAIL() << "no error";
  } catch (const ESyntaxError& e) {
    EXPECT_EQ(e.ErrorText, "boom");
    EXPECT_EQ(e.ErrorPos.Pos, 5);
    EXPECT_EQ(e.ErrorPos.Col, 5);
  }
}

TEST_F(Tokenizer, ReadTokenTakesLookAheadFirst) {
  TTokenizer tk("1 2 3", "*MainModule*", N);
  tk.ReadToken();
  // Fills the look-ahead slot with 2 while 1 stays current.
  tk.ReadNextToken();
  tk.ReadNextToken();  // a second call keeps the look-ahead token
  EXPECT_EQ(tk.GetToken()->FInteger, 1);
  // Takes the waiting 2; scanning the text here instead would skip it and give 3.
  tk.ReadToken();
  EXPECT_EQ(tk.GetToken()->FInteger, 2);
  tk.ReadToken();
  EXPECT_EQ(tk.GetToken()->FInteger, 3);
  tk.ReadToken();
  EXPECT_EQ(tk.GetToken(), nullptr);
}

TEST_F(Tokenizer, RetypedTokenIsSeenByTest) {
  TTokenizer tk("x<%a%>y", "*MainModule*", ASP);
  ASSERT_TRUE(tk.Test(TT::ttHTML));
  // A caller may change the type in place, because Test compares the current token's stored type
  // and does not scan again. The following NAME shows that the retyped token was consumed once.
  tk.GetToken()->FTyp = TT::ttHTMLsemi;
  EXPECT_TRUE(tk.TestDelete(TT::ttHTMLsemi));
  EXPECT_TRUE(tk.Test(TT::ttNAME));
}

TEST_F(Tokenizer, ModeBelongsToEachTokenizer) {
  // An include file read in normal mode in the middle of an ASP page leaves the page's
  // "%" handling alone, and vice versa.
  TTokenizer page("<%a %> b", "*MainModule*", ASP);
  // Leaves the page inside its script part, with the closing marker still ahead, before other
  // tokenizers run in other modes.
  ASSERT_TRUE(page.TestDelete(TT::ttHTML));
  ASSERT_TRUE(page.TestDelete(TT::ttNAME));
  EXPECT_EQ(Scan("x % y", N), "NAME(X) !Invalid character (\"%\", 37)@3:1:3");
  EXPECT_EQ(Scan("/-1", CMT), "HTML(/-1\\r\\n)");
  // If the mode were shared, the normal-mode scan above would have made this % an invalid
  // character.
  ASSERT_TRUE(page.Test(TT::ttHTML));
  EXPECT_EQ(page.GetToken()->FString, " b\r\n");
}

class TLoopTokenizer : public TTokenizer {
 public:
  using TTokenizer::TTokenizer;

 protected:
  // Receives the name as written, before it is put in upper case. Hence "loop" becomes a keyword
  // here while "LOOP" goes to the base class and stays a name.
  TTokenType NameToType(std::string_view text) override {
    return text == "loop" ? TT::ttWHILE : TTokenizer::NameToType(text);
  }
};

TEST_F(Tokenizer, NameToTypeIsVirtual) {
  // The constructor reads no token, so the first name is looked up only once the object is
  // complete and the override is in effect.
  TLoopTokenizer tk("loop LOOP", "*MainModule*", N);
  EXPECT_TRUE(tk.TestDelete(TT::ttWHILE));
  EXPECT_TRUE(tk.Test(TT::ttNAME));
  EXPECT_EQ(tk.GetToken()->FString, "LOOP");
}

struct TCommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST_F(Tokenizer, FloatsIgnoreTheLocale) {
  const std::locale before;
  // The locale object owns the facet and deletes it. A locale combined from a facet has no name,
  // so installing it does not switch the C locale, which is why that one is set separately below.
  std::locale::global(std::locale(std::locale::classic(), new TCommaDecimal));
  // Copied into a string because a later setlocale call may overwrite the text the pointer refers
  // to.
  const std::string cBefore = std::setlocale(LC_NUMERIC, nullptr);
  // Returns null and changes nothing where the system lacks this locale; the test then goes on
  // with the C++ locale alone.
  const bool haveGerman = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  const std::string cLocale = std::setlocale(LC_NUMERIC, nullptr);
  // A default-constructed locale is a copy of the global one, kept to compare with after the
  // scans.
  const std::locale comma;

  // A conversion that followed either locale would expect a comma and stop at the point.
  EXPECT_EQ(Scan("1.5 2.5e1", N), "Floating(1.5) Floating(25)");
  EXPECT_EQ(Scan("1e999", N), "!Invalid floating point constant \"1e999\"@6:1:6");
  // The scans must also leave both locales as they found them, since they belong to the whole
  // process and not to the tokenizer.
  EXPECT_EQ(std::use_facet<std::numpunct<char>>(std::locale()).decimal_point(), ',');
  EXPECT_TRUE(std::locale() == comma);
  EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), cLocale);

  // Both settings are process-wide and would otherwise carry over into the tests that run later.
  // The checks above are all of the kind that continues after a failure, so this is still reached.
  std::setlocale(LC_NUMERIC, cBefore.c_str());
  std::locale::global(before);
  if (!haveGerman) GTEST_LOG_(INFO) << "de_DE.UTF-8 not installed; checked the C++ locale only";
}

// Covers all 256 byte values, control and non-ASCII ones included, so whatever a text contains, a
// state has a transition to follow, be it a step or an error.
TEST(StateGraph, EveryStateAnswersEveryCharacterInEveryMode) {
  for (TM mode : {N, ASP, CMT}) {
    const TModeCharSets sets = ModeCharSets(mode);
    for (int s = 0; s < TStateGraph::StateCount(); ++s)
      for (int c = 0; c < 256; ++c)
        EXPECT_NE(StateGraph().State(TStateId(s)).FindTransition(static_cast<unsigned char>(c), sets), nullptr)
            << "state " << s << " char " << c << " mode " << ModeName(mode);
  }
}

// The scanner takes shortcuts at the start of a token (blanks, names, integers, the
// one-character tokens and ":="); they hold only while the graph takes those steps.
// The dispatch table is built from the transitions' sets, not by asking FindTransition:
// it must give FindTransition's answer everywhere.
TEST(StateGraph, DispatchAgreesWithFindTransition) {
  for (TM mode : {N, ASP, CMT}) {
    const TModeCharSets sets = ModeCharSets(mode);
    for (int s = 0; s < TStateGraph::StateCount(); ++s) {
      const TState& state = StateGraph().State(TStateId(s));
      for (int c = 0; c < 256; ++c) {
        const auto ch = static_cast<unsigned char>(c);
        const TTransition* t = state.FindTransition(ch, sets);
        ASSERT_EQ(state.Dispatch(size_t(mode), ch), t) << "state " << s << " char " << c << " mode " << ModeName(mode);
        EXPECT_EQ(charset::Has(state.FRunChars[size_t(mode)], ch), t != nullptr && t->FRun)
            << "state " << s << " char " << c << " mode " << ModeName(mode);
      }
    }
  }
}

// The scanner takes shortcuts at the start of a token (blanks, names, integers, the
// one-character tokens and ":="); they hold only while the graph takes those steps.
TEST(StateGraph, TheScannerShortcutsFollowTheGraph) {
  using namespace charset;
  using TK = TTransitionKind;
  using CA = TConvertAction;
  const TStateGraph& g = StateGraph();
  // One row says that from a state, every character of a set leads to the same kind of step,
  // flags, action and next state.
  struct TStep {
    TStateId from;
    TCharsType chars;
    TK kind;
    bool start, final_;
    CA action;
    TStateId to;
  };
  // tkSeek passes over blanks without starting a token, and tkConsume takes the character into the
  // token. tkCheck ends a token at a delimiter without taking it, so in "v1:=" the colon is still
  // there to start the next token. A change to the graph that breaks one of these rows also
  // requires a change to the matching shortcut.
  const TStep steps[] = {
      {stTokenStart, kBlanks, TK::tkSeek, false, false, CA::caNone, stTokenStart},
      {stTokenStart, Chars("*+-=(),;[}"), TK::tkConsume, true, true, CA::caName, stTokenStart},
      {stTokenStart, kLetter, TK::tkConsume, true, false, CA::caNone, stName},
      {stName, kIdentChar, TK::tkConsume, false, false, CA::caNone, stName},
      {stName, kDelimiter, TK::tkCheck, false, true, CA::caName, stTokenStart},
      {stTokenStart, kDigit, TK::tkConsume, true, false, CA::caNone, stNumber},
      {stNumber, kDigit, TK::tkConsume, false, false, CA::caNone, stNumber},
      {stNumber, kDelimiter, TK::tkCheck, false, true, CA::caInteger, stTokenStart},
      {stTokenStart, Chars(":"), TK::tkConsume, true, false, CA::caNone, stColon},
      {stColon, Chars("="), TK::tkConsume, false, true, CA::caName, stTokenStart},
  };
  for (TM mode : {N, ASP, CMT}) {
    for (const TStep& st : steps) {
      for (int c = 0; c < 256; ++c) {
        if (!Has(st.chars, static_cast<unsigned char>(c))) continue;
        // Looks the step up by mode number and byte, unlike the test above, which searches with
        // the mode's character sets.
        const TTransition* t = g.State(st.from).Dispatch(size_t(mode), static_cast<unsigned char>(c));
        // Stops the test here, because the checks below dereference the transition.
        ASSERT_NE(t, nullptr);
        const auto where = ::testing::Message() << "state " << int(st.from) << " char " << c << " mode " << ModeName(mode);
        EXPECT_EQ(t->FKind, st.kind) << where;
        EXPECT_EQ(t->FStart, st.start) << where;
        EXPECT_EQ(t->FFinal, st.final_) << where;
        EXPECT_EQ(t->FAction, st.action) << where;
        // Compares addresses, so the transition must lead to the graph's own state object and not
        // to an equal copy.
        EXPECT_EQ(t->FNextState, &g.State(st.to)) << where;
      }
    }
  }
}

// Where a shortcut stops, the graph goes on from the state it has reached.
TEST_F(Tokenizer, ShortcutsHandOverToTheGraph) {
  // Each text starts on a shortcut and leaves it partway. "12.5e1" begins as an integer and turns
  // into a float at the point, yet the token must still start at 1 and have the value 125.
  // 2147483647 is the largest integer accepted, and one more must give the same error and position
  // as without a shortcut.
  RunCases({
               {"a.b c", N, "NAME(A)@1:1:1 MEMBER(B)@3:1:3 NAME(C)@5:1:5"},
               {"12.5e1 7", N, "Floating(125)@1:1:1 Int(7)@8:1:8"},
               {"x :y", N, "NAME(X)@1:1:1 DPOINT@3:1:3 NAME(Y)@4:1:4"},
               {"\r\n  v1:=2147483647;", N, "NAME(V1)@5:2:3 ASSIGN@7:2:5 Int(2147483647)@9:2:7 SEMI@19:2:17"},
               {"2147483648 ", N, "!Invalid integer constant \"2147483648\"@11:1:11"},
               {"ab\x01", N, "!Invalid character (\"\\x01\", 1)@3:1:3"},
               {"12a", N, "!Number, point or exponent expected (\"a\", 97)@3:1:3"},
               {"<%x%>y<%z", ASP, "HTML()@-1:-1:-1 NAME(X)@3:1:3 HTML(y)@4:1:4 NAME(Z)@9:1:9"},
           },
           true);
}

TEST(TokenTypeNames, NameEveryType) {
  EXPECT_STREQ(TokenTypeName(TT::ttNone), "ttNone");
  EXPECT_STREQ(TokenTypeName(TT::ttHTMLsemi), "ttHTMLsemi");
  EXPECT_STREQ(TokenTypeName(TT::ttCRIGHT), "ttCRIGHT");
  EXPECT_STREQ(TokenTypeName(TT::ttALL), "ttALL");
  // The first value past the last type must give a placeholder and not read beyond the table.
  EXPECT_STREQ(TokenTypeName(TT(kTokenTypeCount)), "?");
}

// Each thread tokenizes its own texts in its own mode and registry, many times over;
// the results must equal those of a single thread.
TEST(TokenizerThreads, IndependentTokenizersAgree) {
  const std::vector<TCase> work = {
      {"begin x := $FF * 2.5e1; s := 'it''s'#13#10 end", N, nullptr},
      {"page<%=a.b[1].c%>tail<%if x<>y then z%>", ASP, nullptr},
      {"<!--for i:=1 to 10 do s:=s+'x'/-->done", CMT, nullptr},
      {"a // c\r\n{$I 'f'} {skip} q >= 3", N, nullptr},
      {"x ? y", N, nullptr},
      {"<%a % b%>", ASP, nullptr},
      {"<!--a /-1/-->", CMT, nullptr},
      {"#300", N, nullptr},
  };
  // Sized before the threads start, so each writes only its own element and the vector does not
  // move; this is what lets them do without a lock.
  std::vector<std::string> got(work.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < work.size(); ++i) {
    // The index is captured by value, since the loop changes it while the thread runs.
    threads.emplace_back([&, i] {
      std::string first = Scan(work[i].text, work[i].mode, true);
      bool same = true;
      // Once a run differs, the && skips the remaining scans and the flag stays false.
      for (int r = 0; r < 300; ++r) same = same && Scan(work[i].text, work[i].mode, true) == first;
      got[i] = same ? first : "results differ between runs";
    });
  }
  // All threads must have ended before their results are read below.
  for (std::thread& t : threads) t.join();
  // The reference comes from the main thread alone. A thread that was wrong in the same way on
  // every round passes its own comparison but is caught here.
  for (size_t i = 0; i < work.size(); ++i)
    EXPECT_EQ(got[i], Scan(work[i].text, work[i].mode, true)) << Escape(work[i].text);
}

}  // namespace
}  // namespace tss
