// tssUtilsLib_test.cpp - the utility library component: its registration table, a second
// library on the same engine, unbinding, and the properties of the OneWay digest.
#include "utilslib/tssUtilsLib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tssValues.h"
#include "tssTestHelpers.h"

namespace tss {
namespace {

using namespace tss::test;

TEST(UtilsLib, FortyThreeFunctionsInTableOrder) {
  using P = std::vector<std::vector<int32_t>>;
  const int32_t I = atINTEGER, F = atFLOAT, S = atSTRING, B = atBOOLEAN, V = atVOID;
  struct Row {
    const char* name;
    int32_t result;
    P patterns;
  };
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
  const size_t builtins = e.Functions().size();
  TtssUtilsLib lib;
  lib.SetScript(&e);
  ASSERT_EQ(e.Functions().size(), builtins + std::size(rows));
  ASSERT_EQ(lib.OwnFunctions.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    TFunction* f = e.GetFunctionIndex(int(builtins + i));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Name, rows[i].name) << i;
    EXPECT_EQ(f->ResultType, rows[i].result) << rows[i].name;
    EXPECT_EQ(PatternCodes(f), rows[i].patterns) << rows[i].name;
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
  const std::vector<TFunction*> table = e.Functions();
  try {
    second.SetScript(&e);
    ADD_FAILURE() << "bound";
  } catch (const Exception& err) {
    EXPECT_EQ(err.Message, "A function with this name (\"ABS\") is already existing");
  }
  EXPECT_EQ(e.Functions(), table);
  EXPECT_TRUE(second.OwnFunctions.empty());
  second.SetScript(nullptr);  // withdraws nothing of the first
  EXPECT_EQ(e.Functions(), table);
  e.SetText("Send(Sqr(1.5))");
  EXPECT_TRUE(e.Execute());
  EXPECT_EQ(e.Output, "2.25");
}

TEST(UtilsLib, EngineDestroyedBeforeTheLibrary) {
  auto* e = new TTessera();
  auto* lib = new TtssUtilsLib();
  lib->SetScript(e);
  e->SetText("Send(IntToStr(42))");
  EXPECT_TRUE(e->Execute());
  delete e;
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
  for (int i = 0; i < 255; ++i) mixed += char('!' + i % 90);
  EXPECT_EQ(Digest(mixed + mixed), Digest(mixed));
}

TEST_F(OneWayTest, SixteenUpperCaseHexDigits) {
  for (const std::string& s : {std::string("a"), std::string("Hello, world"), std::string("password"),
                               std::string(1, '\0'), std::string("\xe9l\xe8ve"), std::string(1000, 'q'),
                               std::string("0123456789abcdef0123")}) {
    std::string d = Digest(s);
    ASSERT_EQ(d.size(), 16u) << s;
    for (char c : d) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << s << ": " << d;
    EXPECT_EQ(Digest(s), d);  // the same text gives the same digest
  }
}

}  // namespace
}  // namespace tss
