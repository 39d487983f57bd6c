// tssStdLib_test.cpp - the standard library through scripts: one table per group of
// functions (strings, encodings, JSON, regular expressions, hashes) with the main cases,
// the edges and the errors; the Free Pascal sweep of the string routines named after
// Free Pascal's (data/stdlib/strings.txt, written by data/stdlib/gen_strings.pas); the
// kept JSON document and the bounded pattern cache.
#include "stdlib/tssStdLib.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stdlib/tssStdJson.h"
#include "utilslib/tssUtilsLib.h"

namespace tss {
namespace {

struct TEngine {
  TTessera e;
  TtssUtilsLib utils;
  TtssStdLib std;
  TEngine() {
    e.Exceptions = true;
    e.Blocking = true;
    utils.SetScript(&e);
    std.SetScript(&e);
  }
  // What the script sends, or "ERROR: " and the error's text.
  std::string Run(const std::string& script) {
    e.SetText(script);
    try {
      e.Execute();
      return e.Output;
    } catch (const EScriptError& err) {
      return "ERROR: " + err.ErrorText;
    }
  }
};

struct TCase {
  std::string script;
  std::string want;
};

void RunTable(const std::vector<TCase>& cases) {
  TEngine t;
  for (const TCase& c : cases) EXPECT_EQ(t.Run(c.script), c.want) << c.script;
}

TEST(StdLib, RegistersEveryFunctionRunningNoHostCode) {
  TEngine t;
  ASSERT_EQ(t.std.OwnFunctions.size(), 36u);
  for (TFunction* fn : t.std.OwnFunctions) {
    EXPECT_TRUE(fn->RunsNoHostCode) << fn->Name;
    EXPECT_EQ(t.e.GetFunction(fn->Name), fn);
  }
  t.std.SetScript(nullptr);
  EXPECT_EQ(t.e.GetFunction("HTMLENCODE"), nullptr);
  EXPECT_NE(t.e.GetFunction("ABS"), nullptr);
}

TEST(StdLib, Strings) {
  RunTable({
      {"Send('[', Trim(''), '][', TrimLeft(#9'a '), '][', TrimRight(' a'#13#10), ']')", "[][a ][ a]"},
      {"Send(StringReplace('a.b.c', '.', '::', 'a'), ' ', StringReplace('a.b.c', '.', '-'))", "a::b::c a-b.c"},
      {"Send(StringReplace('aXbx', 'x', '', 'AI'))", "ab"},
      {"Send(StringReplace('ab', 'b', 'c', 'ax'))", "ERROR: StringReplace: unknown flag 'x' (flags are 'a' and 'i')"},
      {"Send(Ord(Chr(0)), ' ', Ord(Chr(255)), ' ', length(Chr(0)))", "0 255 1"},
      {"Send(Chr(256))", "ERROR: Chr: code 256 is outside 0..255"},
      {"Send(Chr(-1))", "ERROR: Chr: code -1 is outside 0..255"},
      {"Send(Ord(''))", "ERROR: Ord: expects one character, got 0"},
      {"Send(Ord('ab'))", "ERROR: Ord: expects one character, got 2"},
      {"Send(PadLeft('7', 3, '0'), PadRight('7', 3, '.'), PadLeft('1234', 3, '0'))", "0077..1234"},
      {"Send(PadLeft('7', 3, ''))", "ERROR: PadLeft: the fill must be one character"},
      // Byte strings: UTF-8 is cut and reversed by bytes, as Free Pascal's AnsiString.
      {"Send(length(LeftStr('\xC3\xA9t\xC3\xA9', 1)), ' ', ReverseString('ab\xC3\xA9') = #$A9#$C3'ba')", "1 True"},
      {"a := Split('a,,b,', ','); Send(length(a), ':', a[0], '|', a[1], '|', a[2], '|', a[3])", "4:a||b|"},
      {"a := Split('a<>b', '<>'); Send(length(a), a[1])", "2b"},
      {"a := Split('', ','); Send(length(a), '[', a[0], ']')", "1[]"},
      {"Send(length(Split('abc', 'abcd')))", "1"},
      {"a := Split('x', '')", "ERROR: Split: the separator is empty"},
      {"Send(Join(Split('a b c', ' '), ', '))", "a, b, c"},
      {"SetArray(n, integer, 3); n[0] := 1; n[2] := 3; Send(Join(n, '-'))", "1-0-3"},
      {"SetArray(n, string, 0); Send('[', Join(n, '-'), ']')", "[]"},
      {"SetArray(m, string, 2, 2); Send(Join(m, '-'))", "ERROR: Join: the array must have one dimension"},
      {"Send(Join('a', ','))", "ERROR: Funktion JOIN expects type ARRAY INTEGER/FLOAT/STRING/BOOLEAN instead of type STRING at argument 1"},
  });
}

TEST(StdLib, StringsStayBelowTheEngineLimit) {
  TEngine t;
  t.e.Limits.MaxStringLength = 100;
  EXPECT_EQ(t.Run("Send(length(DupeString('ab', 50)))"), "100");
  EXPECT_EQ(t.Run("Send(DupeString('ab', 51))"), "ERROR: String too long (limit 100 bytes)");
  EXPECT_EQ(t.Run("Send(length(PadLeft('', 100)))"), "100");
  EXPECT_EQ(t.Run("Send(PadLeft('', 101))"), "ERROR: String too long (limit 100 bytes)");
  EXPECT_EQ(t.Run("Send(DupeString('ab', 2147483647))"), "ERROR: String too long (limit 100 bytes)");
  // HtmlEncode is held to its exact length, not the worst case of six bytes per byte.
  EXPECT_EQ(t.Run("Send(length(HtmlEncode(DupeString('a', 99) + '&')))"), "ERROR: String too long (limit 100 bytes)");
  EXPECT_EQ(t.Run("Send(length(HtmlEncode(DupeString('a', 95) + '&')))"), "100");
  EXPECT_EQ(t.Run("Send(length(HtmlEncode(DupeString('&', 20))))"), "100");
  EXPECT_EQ(t.Run("Send(HtmlEncode(DupeString('&', 21)))"), "ERROR: String too long (limit 100 bytes)");
  t.e.Limits.MaxArrayElements = 3;
  EXPECT_EQ(t.Run("Send(length(Split('a,b,c', ',')))"), "3");
  EXPECT_EQ(t.Run("Send(length(Split('a,b,c,d', ',')))"), "ERROR: Array too large (4 elements)");
}

TEST(StdLib, Encodings) {
  RunTable({
      {R"(Send(HtmlEncode('<a href="x">Tom & Jerry''s</a>')))",
       "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"Send('[', HtmlEncode(''), '][', HtmlEncode('caf\xC3\xA9 \xFF'), ']')", "[][caf\xC3\xA9 \xFF]"},
      {"Send(HtmlEncode('&&amp;'))", "&amp;&amp;amp;"},
      {"Send(UrlEncode('AZaz09-._~ +/%?&=\xC3\xA9'#0))", "AZaz09-._~%20%2B%2F%25%3F%26%3D%C3%A9%00"},
      {"Send('[', UrlEncode(''), '][', UrlDecode(''), ']')", "[][]"},
      {"Send(UrlDecode('a+b%20c%2b%2F%c3%A9'))", "a b c+/\xC3\xA9"},
      {"Send(length(UrlDecode('%00')))", "1"},
      {"Send(UrlDecode('100%'))", "ERROR: UrlDecode: '%' without two hexadecimal digits at offset 3"},
      {"Send(UrlDecode('a%4'))", "ERROR: UrlDecode: '%' without two hexadecimal digits at offset 1"},
      {"Send(UrlDecode('ab%zz'))", "ERROR: UrlDecode: '%' without two hexadecimal digits at offset 2"},
      // RFC 4648's vectors.
      {"Send(Base64Encode(''), '|', Base64Encode('f'), '|', Base64Encode('fo'), '|', Base64Encode('foo'), '|', "
       "Base64Encode('foob'), '|', Base64Encode('fooba'), '|', Base64Encode('foobar'))",
       "|Zg==|Zm8=|Zm9v|Zm9vYg==|Zm9vYmE=|Zm9vYmFy"},
      {"Send(Base64Decode('Zg=='), Base64Decode('Zm8'), Base64Decode('Zm9v'), Base64Decode('Zm9v'#13#10'YmFy'))", "ffofoofoobar"},
      {"Send(Base64Encode(#0#255#254), ' ', Base64Decode('AP/+') = #0#255#254)", "AP/+ True"},
      {"Send(Base64Decode('Zm9v!'))", "ERROR: Base64Decode: invalid character at offset 4"},
      {"Send(Base64Decode('Z'))", "ERROR: Base64Decode: truncated input at offset 1"},
      {"Send(Base64Decode('Zg=x'))", "ERROR: Base64Decode: data after '=' at offset 3"},
      {"Send(Base64Decode('Zg='))", "ERROR: Base64Decode: incomplete padding at offset 2"},
      {"Send(Base64Decode('=Zg'))", "ERROR: Base64Decode: misplaced '=' at offset 0"},
      {"Send(Base64Decode('Zm9v-_'))", "ERROR: Base64Decode: invalid character at offset 4"},
  });
}

TEST(StdLib, Json) {
  const std::string doc =
      R"(t := '{"items":[{"name":"a\u00e9","n":1},{"name":"b","n":2.5,"ok":true,"z":null}],"big":4294967296,)"
      R"("neg":-2147483648,"a.b":{"":7},"s":"x\"y"}';)";
  RunTable({
      {R"(Send(JsonEncode('a"b\/'#10#1'é'), JsonEncode('')))", R"("a\"b\\/\n\u0001é""")"},
      {"Send(JsonEncode(-7), ' ', JsonEncode(2.5), ' ', JsonEncode(3.0), ' ', JsonEncode(true), ' ', JsonEncode(1e300))",
       "-7 2.5 3.0 true 1e+300"},
      {"SetArray(a, integer, 2, 3); a[1, 2] := 5; Send(JsonEncode(a))", "[[0,0,0],[0,0,5]]"},
      {"SetArray(a, string, 0); Send(JsonEncode(a), JsonEncode(Split('x,y', ',')))", R"([]["x","y"])"},
      {"Send(JsonEncode('ok'#$C3))", "ERROR: JsonEncode: invalid UTF-8 at offset 2"},
      {"Send(JsonEncode(#$ED#$A0#$80))", "ERROR: JsonEncode: invalid UTF-8 at offset 0"},  // a surrogate
      {doc + "Send(JsonGet(t, 'items[0].name'), ' ', JsonGet(t, 'items[1].n'), ' ', JsonGet(t, 'items[1].ok'))",
       "a\xC3\xA9 2.5 True"},
      {doc + "x := JsonGet(t, 'items[0].n'); y := JsonGet(t, 'big'); z := JsonGet(t, 'neg'); "
             "Send(Type(x), ' ', Type(y), ' ', y, ' ', Type(z), ' ', z)",
       "36 40 4294967296 36 -2147483648"},
      {doc + "Send('[', JsonGet(t, 'items[1].z'), JsonGet(t, 'items[2]'), JsonGet(t, 'nope.x'), JsonGet(t, 's[0]'), ']')", "[]"},
      {doc + "Send(JsonGet(t, 'items[1]'))", R"({"name":"b","n":2.5,"ok":true,"z":null})"},
      {doc + R"(Send(JsonGet(t, '["a.b"]['''']'), JsonGet(t, 's'), JsonCount(t, ''), JsonCount(t, 'items'), JsonCount(t, 's')))",
       "7x\"y520"},
      {doc + "Send(Join(JsonKeys(t, ''), ','), ' ', Join(JsonKeys(t, 'items'), ','), ' ', length(JsonKeys(t, 'n')))",
       "items,big,neg,a.b,s 0,1 0"},
      {doc + "Send(JsonType(t, ''), JsonType(t, 'items'), JsonType(t, 's'), JsonType(t, 'big'), JsonType(t, 'items[1].ok'), "
             "JsonType(t, 'items[1].z'), '[', JsonType(t, 'x'), ']')",
       "objectarraystringnumberbooleannull[]"},
      {doc + "Send(JsonGet(t, 'items[x]'))", "ERROR: JsonGet: invalid path 'items[x]' at offset 5"},
      {doc + "Send(JsonGet(t, 'items[-1]'))", "ERROR: JsonGet: invalid path 'items[-1]' at offset 5"},
      {doc + "Send(JsonGet(t, 'items..n'))", "ERROR: JsonGet: invalid path 'items..n' at offset 6"},
      {doc + "Send(JsonGet(t, 'items[0]name'))", "ERROR: JsonGet: invalid path 'items[0]name' at offset 8"},
      {doc + "Send(JsonGet(t, '[\"a'))", "ERROR: JsonGet: invalid path '[\"a' at offset 0"},
      {"Send(JsonGet('{\"a\":tru}', 'a'))",
       "ERROR: JsonGet: invalid JSON at offset 8: parse error at line 1, column 9: syntax error while parsing value - "
       "invalid literal; last read: '\"a\":tru}'"},
      {"Send(JsonCount('', ''))",
       "ERROR: JsonCount: invalid JSON at offset 0: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"Send(JsonType('\"\xFF\"', ''))",
       "ERROR: JsonType: invalid JSON at offset 1: parse error at line 1, column 2: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"\xFF'"},
      {"Send(JsonGet('[1, 1e309]', ''))", "ERROR: JsonGet: invalid JSON at offset 8: number overflow parsing '1e309'"},
      {"Send(JsonGet('[1] [2]', ''))",
       "ERROR: JsonGet: invalid JSON at offset 4: parse error at line 1, column 5: syntax error while parsing value - "
       "unexpected '['; expected end of input"},
  });
}

TEST(StdLib, JsonNestingIsBoundedAtTheLimit) {
  TEngine t;
  const int n = stdlib::kMaxJsonDepth;
  EXPECT_EQ(t.Run("Send(JsonType(DupeString('[', " + std::to_string(n) + ") + DupeString(']', " + std::to_string(n) + "), ''))"),
            "array");
  EXPECT_EQ(t.Run("Send(JsonType(DupeString('[', " + std::to_string(n + 1) + "), ''))"),
            "ERROR: JsonType: invalid JSON at offset 512: nested deeper than 512 levels");
  // Brackets inside strings do not count.
  EXPECT_EQ(t.Run("Send(JsonType('\"' + DupeString('[', 600) + '\"', ''))"), "string");
}

TEST(StdLib, JsonDocumentParsedOncePerText) {
  TEngine t;
  stdlib::TJsonCache& cache = *t.std.State().Json;
  EXPECT_EQ(t.Run("t := '{\"a\":1,\"b\":[1,2]}'; for i := 1 to 10 do Send(JsonGet(t, 'a'), JsonCount(t, 'b'));"),
            "12121212121212121212");
  EXPECT_EQ(cache.Parses, 1u);
  // An equal text made anew is the same document; another text is parsed, and after an
  // invalid one nothing is kept.
  EXPECT_EQ(t.Run("t := '{\"a\":1,\"b\"' + ':[1,2]}'; Send(JsonGet(t, 'a'))"), "1");
  EXPECT_EQ(cache.Parses, 1u);
  EXPECT_EQ(t.Run("Send(JsonGet('{\"a\":2}', 'a'))"), "2");
  EXPECT_EQ(cache.Parses, 2u);
  EXPECT_EQ(t.Run("Send(JsonGet('{\"a\":', 'a'))").rfind("ERROR: JsonGet: invalid JSON", 0), 0u);
  EXPECT_EQ(t.Run("Send(JsonGet('{\"a\":2}', 'a'))"), "2");
  EXPECT_EQ(cache.Parses, 3u);
}

TEST(StdLib, RegularExpressions) {
  RunTable({
      {R"(Send(RegexMatch('abc123', '\d+'), RegexMatch('abc', '^\d'), RegexMatch('', '^$'), RegexMatch('ABC', '(?i)abc')))",
       "TrueFalseTrueTrue"},
      {R"(Send(RegexFind('k=v; x=y', '(\w)=(\w)'), RegexFind('k=v', '(\w)=(\w)', 2), '[', RegexFind('abc', '\d'), ']'))", "k=vv[]"},
      {R"(Send('[', RegexFind('ac', 'a(b)?c', 1), ']'))", "[]"},
      {R"(Send(RegexFind('ab', '(a)', 2)))", "ERROR: RegexFind: group 2 is outside 0..1"},
      {R"(Send(RegexFind('ab', '(a)', -1)))", "ERROR: RegexFind: group -1 is outside 0..1"},
      // UTF-8 subjects match by characters; bytes that are not UTF-8 match nothing.
      {"Send(RegexFind('x\xC3\xA9y', '^x(.)y$', 1) = '\xC3\xA9', RegexMatch('a\xFF' + 'b', 'a.b'), RegexMatch('a\xFF', 'a'))",
       "TrueFalseTrue"},
      {R"(Send(RegexReplace('a1b22c', '\d+', '<$0>'), ' ', RegexReplace('2024-01-02', '(\d+)-(\d+)-(\d+)', '$3.$2.$1')))",
       "a<1>b<22>c 02.01.2024"},
      {R"(Send(RegexReplace('abc', 'x', 'y'), RegexReplace('', '^', 'S'), RegexReplace(DupeString('a', 300), 'a', 'bb') = DupeString('b', 600)))",
       "abcSTrue"},
      {R"(Send(RegexReplace('a', 'a', '$2')))", "ERROR: RegexReplace: unknown substring"},
      {R"(Send(Join(RegexSplit('a, b,c', ',\s*'), '|'), ' ', Join(RegexSplit('abc', ''), '|'), ' ', Join(RegexSplit('axxb', 'x*'), '|')))",
       "a|b|c a|b|c a|b"},
      {R"(a := RegexSplit(',a,', ','); Send(length(a), '[', a[0], '|', a[1], '|', a[2], ']', length(RegexSplit('', ','))))", "3[|a|]1"},
      {R"(Send(RegexMatch('a', '(a')))", "ERROR: RegexMatch: invalid pattern at offset 2: missing closing parenthesis"},
      {R"(Send(RegexMatch('a', 'a'#$FF)))", "ERROR: RegexMatch: invalid pattern at offset 1: UTF-8 error: illegal byte (0xfe or 0xff)"},
      // A catastrophic pattern on hostile text ends with an error, not a stuck engine.
      {"Send(RegexMatch(DupeString('a', 10000) + 'b', '(a+)+$'))",
       "ERROR: RegexMatch: the pattern needs too many steps on this text (match limit exceeded)"},
      // A long but linear match fits the limits.
      {"Send(RegexMatch(DupeString('ab', 100000), '^(a|b)*$'), length(RegexSplit(DupeString('a,', 50000), ',')))", "True50001"},
  });
}

TEST(StdLib, PatternCacheIsBounded) {
  TEngine t;
  const size_t n = stdlib::TRegexCache::kMaxPatterns;
  // One more distinct pattern than the cache holds, then the first again (recompiled).
  EXPECT_EQ(t.Run("c := 0; for i := 0 to " + std::to_string(n) + " do if RegexMatch('x' + IntToStr(i), '^x' + IntToStr(i) + '$') then c := c + 1; "
                  "Send(c, RegexMatch('x0', '^x0$'))"),
            std::to_string(n + 1) + "True");
}

TEST(StdLib, HashesAndTokens) {
  RunTable({
      {"Send(Sha256(''))", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"Send(Sha256('abc'))", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // RFC 4231, test case 2, and a key longer than the block.
      {"Send(HmacSha256('Jefe', 'what do ya want for nothing?'))",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"Send(HmacSha256(DupeString(#$AA, 131), 'Test Using Larger Than Block-Size Key - Hash Key First'))",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"Send(length(RandomToken(1)), length(RandomToken(32)), length(RandomToken(1024)), RandomToken(16) <> RandomToken(16))",
       "2431366True"},
      {R"(Send(RegexMatch(RandomToken(300), '^[A-Za-z0-9_-]+$')))", "True"},
      {"Send(RandomToken(0))", "ERROR: RandomToken: 0 bytes asked, 1..1024 allowed"},
      {"Send(RandomToken(1025))", "ERROR: RandomToken: 1025 bytes asked, 1..1024 allowed"},
      {"h := PasswordHash('s3cret'); Send(StartsStr('$argon2id$v=19$m=19456,t=2,p=1$', h), PasswordVerify('s3cret', h), "
       "PasswordVerify('s3cre', h), PasswordHash('s3cret') <> h)",
       "TrueTrueFalseTrue"},
      {"Send(PasswordVerify('', PasswordHash('')), PasswordVerify('x', ''), PasswordVerify('x', 'garbage'), "
       "PasswordVerify('x', DupeString('$', 200)))",
       "TrueFalseFalseFalse"},
  });
}

// ---- the Free Pascal sweep ------------------------------------------------------------

std::string Unescape(const std::string& cell) {
  std::string out;
  for (size_t i = 2; i < cell.size(); ++i) {
    if (cell[i] == '\\' && i + 3 < cell.size() && cell[i + 1] == 'x') {
      out += char(std::stoi(cell.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += cell[i];
    }
  }
  return out;
}

Variant Cell(const std::string& cell) {
  if (cell.rfind("i:", 0) == 0) return Variant(int32_t(std::stol(cell.substr(2))));
  if (cell.rfind("b:", 0) == 0) return Variant(cell == "b:TRUE");
  return Variant(std::string_view(Unescape(cell)));
}

TEST(StdLib, MatchesFreePascalSweep) {
  std::ifstream in(std::string(TSS_TEST_DATA_DIR) + "/stdlib/strings.txt");
  TEngine t;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
    ASSERT_GE(f.size(), 4u) << line;
    ASSERT_EQ(f[f.size() - 2], "=") << line;
    std::string name = f[0];
    for (char& c : name) c = char(std::toupper(uint8_t(c)));
    TFunction* fn = t.e.GetFunction(name);
    ASSERT_NE(fn, nullptr) << f[0];
    std::vector<TExpr*> args;
    for (size_t i = 1; i + 2 < f.size(); ++i) args.push_back(new TConstExpr(Cell(f[i]), TScriptPos()));
    const Variant want = Cell(f.back());
    try {
      const Variant got = fn->Eval(TArgs(args.data(), args.size()));
      EXPECT_EQ(V2AT(got), V2AT(want)) << line;
      EXPECT_EQ(got.AsString(), want.AsString()) << line;
    } catch (const Exception& err) {
      ADD_FAILURE() << line << ": " << err.Message;
    }
    for (TExpr* a : args) delete a;
    ++rows;
  }
  EXPECT_GT(rows, 700) << "fixture missing or truncated";
}

}  // namespace
}  // namespace tss
