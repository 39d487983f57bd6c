// tssUtilsLib_test.cpp - the utility library component: its registration table, a second
// library on the same engine, unbinding, the properties of the OneWay digest, and the
// string functions (case maps, copy, IntToStr, StrToInt, pos) at their edges.
#include "utilslib/tssUtilsLib.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/tssValues.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

using namespace tss::test;

// Pins the registration table row by row, then checks that unbinding removes it from the engine
// again.
TEST(UtilsLib, FortyThreeFunctionsInTableOrder) {
  using P = std::vector<std::vector<int32_t>>;
  const int32_t I = atINTEGER, F = atFLOAT, S = atSTRING, B = atBOOLEAN, V = atVOID;
  struct Row {
    const char* name;
    int32_t result;
    P patterns;
  };
  // Row order is part of the check: row i is compared with engine index builtins + i and with
  // OwnFunctions[i], so a function added to the library needs its row at the same position. A
  // pattern list of {{}} means one pattern with no arguments, while RANDOM has two patterns, the
  // empty one first.
  const Row rows[] = {
      {"ABS", atMULT, {{atMULT}}},
      {"ROUND", I, {{F}}},
      {"TRUNC", I, {{F}}},
      {"INT", F, {{F}}},
      {"FRAC", F, {{F}}},
      {"EXP", F, {{F}}},
      {"LN", F, {{F}}},
      {"POWER", F, {{F, F}}},
      {"LOGN", F, {{F, F}}},
      {"SQR", F, {{F}}},
      {"SQRT", F, {{F}}},
      {"SIN", F, {{F}}},
      {"COS", F, {{F}}},
      {"TAN", F, {{F}}},
      {"PI", F, {{}}},
      {"NOW", F, {{}}},
      {"TIME", F, {{}}},
      {"ENCODEDATE", F, {{I, I, I}}},
      {"ENCODETIME", F, {{I, I, I, I}}},
      {"INCMONTH", F, {{F, I}}},
      {"ISLEAPYEAR", B, {{I}}},
      {"FORMATDATETIME", S, {{S, F}}},
      {"INSERT", V, {{S, atVAR | S, I}}},
      {"DELETE", V, {{atVAR | S, I, I}}},
      {"COPY", S, {{S, I, I}}},
      {"POS", I, {{S, S}}},
      {"STRTOINT", I, {{S}}},
      {"INTTOSTR", S, {{I}}},
      {"FORMAT", S, {{S, atOPEN | atADD}}},
      {"FLOATTOSTR", S, {{F}}},
      {"FLOATTOSTRF", S, {{F, I, I, I}}},
      {"INTTOHEX", S, {{I, I}}},
      {"UPPERCASE", S, {{S}}},
      {"LOWERCASE", S, {{S}}},
      {"ANSIUPPERCASE", S, {{S}}},
      {"ANSILOWERCASE", S, {{S}}},
      {"COMPARESTR", I, {{S, S}}},
      {"ANSICOMPARESTR", I, {{S, S}}},
      {"RANDG", F, {{F, F}}},
      {"RANDOM", F, {{}, {I}}},
      {"RANDOMIZE", V, {{}}},
      {"RANDSEED", V, {{I}}},
      {"ONEWAY", S, {{S}}},
  };
  TTessera e;
  // Taken before the library is bound, because the engine's own functions come first in the table.
  // With n of them, ABS sits at index n and ROUND at n + 1.
  const size_t builtins = e.Functions().size();
  TtssUtilsLib lib;
  lib.SetScript(&e);
  // Both sizes are asserted before the loop, which indexes the engine table and OwnFunctions by
  // row number.
  ASSERT_EQ(e.Functions().size(), builtins + std::size(rows));
  ASSERT_EQ(lib.OwnFunctions.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    TFunction* f = e.GetFunctionIndex(int(builtins + i));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Name, rows[i].name) << i;
    EXPECT_EQ(f->ResultType, rows[i].result) << rows[i].name;
    EXPECT_EQ(PatternCodes(f), rows[i].patterns) << rows[i].name;
    // The link runs both ways: the function points to its library, and the library lists the very
    // same object.
    EXPECT_EQ(f->Lib, &lib);
    EXPECT_EQ(lib.OwnFunctions[i], f);
  }
  lib.SetScript(nullptr);
  EXPECT_EQ(e.Functions().size(), builtins);
  EXPECT_EQ(e.GetFunction("ONEWAY"), nullptr);
}

TEST(UtilsLib, SecondLibraryOnTheSameEngineFailsAtAbs) {
  TTessera e;
  TtssUtilsLib first, second;
  first.SetScript(&e);
  // A copy of the pointer list, so the comparisons below notice an added, removed, replaced or
  // reordered entry.
  const std::vector<TFunction*> table = e.Functions();
  try {
    second.SetScript(&e);
    // Reached only if the second bind raised nothing. The catch block would then be skipped, so
    // the failure has to be recorded here.
    ADD_FAILURE() << "bound";
  } catch (const Exception& err) {
    EXPECT_EQ(err.Message, "A function with this name (\"ABS\") is already existing");
  }
  EXPECT_EQ(e.Functions(), table);
  // ABS is the first row of the table, so the clash comes before the second library owns anything.
  EXPECT_TRUE(second.OwnFunctions.empty());
  second.SetScript(nullptr);  // withdraws nothing of the first
  EXPECT_EQ(e.Functions(), table);
  // The refused bind leaves the engine working with the first library's functions: 1.5 squared is
  // 2.25.
  e.SetText("Send(Sqr(1.5))");
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "2.25");
}

// Both objects are on the heap so that the test can choose the order of destruction. As locals
// declared in this order, the library would go first.
TEST(UtilsLib, EngineDestroyedBeforeTheLibrary) {
  auto* e = new TTessera();
  auto* lib = new TtssUtilsLib();
  lib->SetScript(e);
  e->SetText("Send(IntToStr(42))");
  EXPECT_TRUE(e->Execute());
  delete e;
  // The dying engine has to clear the library's pointer and function list, or the library's own
  // destructor would be left with dangling pointers.
  EXPECT_EQ(lib->GetScript(), nullptr);
  EXPECT_TRUE(lib->OwnFunctions.empty());
  delete lib;
}

// ---- OneWay ------------------------------------------------------------------------------

class OneWayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.SetScript(&e);
    fn = e.GetFunction("ONEWAY");
    ASSERT_NE(fn, nullptr);
  }
  // Evaluates the function directly on a constant node, with no script text in between, so zero
  // bytes and bytes above 0x7f reach it without having to be written as a script literal. The node
  // and the pointer array are locals that outlive the call.
  std::string Digest(const std::string& s) {
    TConstExpr arg{Variant(s), TScriptPos()};
    TExpr* args[] = {&arg};
    Variant r = fn->Eval(TArgs(args));
    EXPECT_EQ(V2AT(r), atSTRING);
    return r.AsString();
  }
  TTessera e;
  TtssUtilsLib lib;
  TFunction* fn = nullptr;
};

// The non-empty inputs consist of 8-byte blocks in equal pairs, such as "abcdefgh" twice, and
// equal blocks cancel when folded together. The last input holds two different pairs, so each must
// cancel on its own. The one with \xff and \x80 checks that high bytes fold the same way.
TEST_F(OneWayTest, FoldedBlocksThatCancelGiveZeros) {
  const std::string zeros(16, '0');
  for (const std::string& s : {std::string(), std::string("abcdefghabcdefgh"), std::string("1234567812345678"),
                               std::string("\xff\x80\x01 zZ~\x7f\xff\x80\x01 zZ~\x7f"),
                               std::string("abcdefghabcdefgh") + "QRSTUVWXQRSTUVWX"}) {
    EXPECT_EQ(Digest(s), zeros) << s;
  }
}

TEST_F(OneWayTest, OnlyTheFirst255CharactersCount) {
  const std::string base(255, 'x');
  EXPECT_EQ(Digest(base + "tail"), Digest(base));
  EXPECT_EQ(Digest(std::string(300, 'a')), Digest(std::string(255, 'a')));
  std::string mixed;
  // Runs through the 90 characters from '!' to 'z'. Since 90 is not a multiple of 8, neighbouring
  // 8-byte blocks differ, unlike in the single-letter texts above.
  for (int i = 0; i < 255; ++i) mixed += char('!' + i % 90);
  EXPECT_EQ(Digest(mixed + mixed), Digest(mixed));
}

TEST_F(OneWayTest, SixteenUpperCaseHexDigits) {
  // The inputs cover a single zero byte, bytes that are not valid UTF-8, a length that is no
  // multiple of 8 (20 characters) and one far beyond 255.
  for (const std::string& s : {std::string("a"), std::string("Hello, world"), std::string("password"),
                               std::string(1, '\0'), std::string("\xe9l\xe8ve"), std::string(1000, 'q'),
                               std::string("0123456789abcdef0123")}) {
    std::string d = Digest(s);
    ASSERT_EQ(d.size(), 16u) << s;
    for (char c : d) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << s << ": " << d;
    EXPECT_EQ(Digest(s), d);  // the same text gives the same digest
  }
}

// ---- the string functions, called as a script calls them ----------------------------

class StringFuncTest : public ::testing::Test {
 protected:
  void SetUp() override { lib.SetScript(&e); }
  Variant Call(const char* name, std::vector<Variant> args) {
    TFunction* fn = e.GetFunction(name);
    EXPECT_NE(fn, nullptr) << name;
    // consts owns the nodes and ptrs only borrows them. Each node is a separate heap object, so
    // its address holds while consts grows. Both lists live until Eval has returned.
    std::vector<std::unique_ptr<TConstExpr>> consts;
    std::vector<TExpr*> ptrs;
    for (Variant& a : args) {
      consts.push_back(std::make_unique<TConstExpr>(a, TScriptPos()));
      ptrs.push_back(consts.back().get());
    }
    return fn->Eval(TArgs(ptrs));
  }
  std::string Text(const char* name, std::vector<Variant> args) {
    Variant r = Call(name, std::move(args));
    // The type code is checked besides the text, so a number that merely reads the same does not
    // pass.
    EXPECT_EQ(V2AT(r), atSTRING) << name;
    return r.AsString();
  }
  TTessera e;
  TtssUtilsLib lib;
};

TEST_F(StringFuncTest, CaseMapsOnlyAsciiLetters) {
  // Bytes next to the letter ranges ('@' '[' '`' '{'), digits and UTF-8 sequences stay.
  struct Case {
    std::string in, upper, lower;
  };
  // The literal below is exactly 10 bytes, so 300 rounds repeat it 30 times and take the text past
  // 256 bytes. The expected texts are built byte by byte: 'a' becomes 'A' by subtracting 32, 'Z'
  // becomes 'z' by adding 32, and the other eight stay.
  std::string longIn, longUpper, longLower;
  for (int i = 0; i < 300; ++i) {
    const char c = "aZ\xc3\xa9@[`{_9"[i % 10];
    longIn += c;
    longUpper += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    longLower += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  }
  const std::vector<Case> cases = {
      {"", "", ""},
      {"key7_1", "KEY7_1", "key7_1"},
      {"MiXeD cAsE", "MIXED CASE", "mixed case"},
      {"@[`{azAZ", "@[`{AZAZ", "@[`{azaz"},
      {"\xc3\xa9t\xc3\xa9 \xc3\x89T\xc3\x89", "\xc3\xa9T\xc3\xa9 \xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9 \xc3\x89t\xc3\x89"},
      {"1234_5678", "1234_5678", "1234_5678"},
      {std::string("a\0b", 3), std::string("A\0B", 3), std::string("a\0b", 3)},
      {std::string(256, 'q'), std::string(256, 'Q'), std::string(256, 'q')},
      {std::string(257, 'Q'), std::string(257, 'Q'), std::string(257, 'q')},
      {longIn, longUpper, longLower},
  };
  for (const Case& c : cases) {
    // The string_view carries the length, so the case with an embedded zero byte arrives with all
    // three bytes.
    EXPECT_EQ(Text("UPPERCASE", {Variant(std::string_view(c.in))}), c.upper) << c.in;
    EXPECT_EQ(Text("LOWERCASE", {Variant(std::string_view(c.in))}), c.lower) << c.in;
  }
}

TEST_F(StringFuncTest, CopyClampsLikeFreePascal) {
  struct Case {
    int32_t index, count;
    const char* want;
  };
  // Positions count from 1. An index below 1 is taken as 1 without shortening the count, so (-5,
  // 3) gives "hel". The count is cut to what is left: (3, 2147483647) gives "llo", although index
  // plus count would overflow 32 bits. An index past the end or a count below 1 gives the empty
  // string.
  const std::vector<Case> cases = {
      {1, 100, "hello"}, {1, 5, "hello"}, {1, 4, "hell"}, {0, 2, "he"}, {-5, 3, "hel"},
      {5, 1, "o"}, {6, 1, ""}, {2, 0, ""}, {2, -1, ""}, {3, 2147483647, "llo"},
      {-2147483647 - 1, 2147483647, "hello"}, {2147483647, 1, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text("COPY", {Variant(std::string_view("hello")), Variant(c.index), Variant(c.count)}), c.want)
        << c.index << ',' << c.count;
  EXPECT_EQ(Text("COPY", {Variant(std::string_view()), Variant(1), Variant(1)}), "");
  // The whole text of an OLE string comes back as an ordinary string, as every copy does.
  EXPECT_EQ(Call("COPY", {Variant::OleStr("ole"), Variant(1), Variant(9)}).VType(), varString);
  // "_1" has no letter to change, yet even an unchanged text must come back as an ordinary string.
  EXPECT_EQ(Call("UPPERCASE", {Variant::OleStr("_1")}).VType(), varString);
}

TEST_F(StringFuncTest, IntToStrStrToIntAndPos) {
  // The values include steps where the number of digits changes, and the smallest integer, whose
  // magnitude does not fit a positive int32_t. Each text is also read back through STRTOINT.
  for (int32_t v : {0, 7, -7, 10, -10, 999999999, 1000000000, 2147483647, -2147483647 - 1}) {
    const std::string s = Text("INTTOSTR", {Variant(v)});
    EXPECT_EQ(s, std::to_string(v));
    EXPECT_EQ(Call("STRTOINT", {Variant(std::string_view(s))}).AsInteger(), v) << s;
  }
  EXPECT_EQ(Call("POS", {Variant(std::string_view("_")), Variant(std::string_view("KEY7_1"))}).AsInteger(), 5);
  // The 9 at position 2 is followed by 8, so the search must give up that partial match and find
  // "99" at 4.
  EXPECT_EQ(Call("POS", {Variant(std::string_view("99")), Variant(std::string_view("1989999"))}).AsInteger(), 4);
  // An empty search text is not found, rather than found at 1. One longer than the text gives 0
  // too.
  EXPECT_EQ(Call("POS", {Variant(std::string_view()), Variant(std::string_view("abc"))}).AsInteger(), 0);
  EXPECT_EQ(Call("POS", {Variant(std::string_view("abcd")), Variant(std::string_view("abc"))}).AsInteger(), 0);
}

}  // namespace
}  // namespace tss

namespace tss {
namespace {

// Bytes that are not UTF-8 stay themselves through the locale's case maps, and the
// collation tells strings apart by them: only equal strings compare 0.
TEST_F(StringFuncTest, AnsiFunctionsKeepBytesThatAreNotUtf8) {
  struct Case { std::string in, upper, lower; };
  const std::vector<Case> cases = {
      {"caf\xE9", "CAF\xE9", "caf\xE9"},
      {"\xC3\xA9t\xC3\xA9\xFF", "\xC3\x89T\xC3\x89\xFF", "\xC3\xA9t\xC3\xA9\xFF"},
      {"\xC3", "\xC3", "\xC3"},                                   // a truncated sequence
      {"a\xC3" "b\x80\xED\xA0\x80z", "A\xC3" "B\x80\xED\xA0\x80Z", "a\xC3" "b\x80\xED\xA0\x80z"},  // a surrogate
      {"\xC3\x89" "COLE", "\xC3\x89" "COLE", "\xC3\xA9" "cole"},  // well-formed: as before
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text("ANSIUPPERCASE", {Variant(std::string_view(c.in))}), c.upper) << c.in;
    EXPECT_EQ(Text("ANSILOWERCASE", {Variant(std::string_view(c.in))}), c.lower) << c.in;
  }
  auto cmp = [&](std::string_view a, std::string_view b) {
    const int r = Call("ANSICOMPARESTR", {Variant(a), Variant(b)}).AsInteger();
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  };
  EXPECT_EQ(cmp("\xE9", "\xE8"), 1);
  EXPECT_EQ(cmp("\xE8", "\xE9"), -1);
  EXPECT_EQ(cmp("\xE9", "\xE9"), 0);
  EXPECT_EQ(cmp("a\xE9", "a\xEF\xBF\xBD"), -1);  // the byte against the U+FFFD it used to become
  EXPECT_EQ(cmp("x\xE9", "y"), -1);              // the collation still orders what it can read
  EXPECT_EQ(cmp("a", "B"), -1);                  // well-formed: the collation, not bytes
}

}  // namespace
}  // namespace tss
