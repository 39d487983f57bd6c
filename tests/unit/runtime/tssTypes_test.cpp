// tssTypes_test.cpp - type codes and their printed form, host value normalisation, and
// the matching of arguments against patterns with its exact messages.
#include "runtime/tssTypes.h"

#include <gtest/gtest.h>

#include <vector>

#include "diagnostics/tssErrors.h"
#include "runtime/tssValues.h"

namespace tss {
namespace {

// A code is a sum of flags, so 415 is 256 (OPEN) + 128 (FUNC) + 31 (the five value kinds). The
// prefixes print in the order ARRAY, VAR, FUNC, the kinds follow joined by slashes, and OPEN comes
// last. BOOLEAN is bit 2 yet prints after the others, and a flag without a kind keeps its
// separating space.
TEST(TypeCodes, PrintedForms) {
  struct {
    int32_t type;
    const char* text;
  } cases[] = {
      {4, "INTEGER"}, {12, "INTEGER/FLOAT"}, {31, "VOID/INTEGER/FLOAT/STRING/BOOLEAN"}, {33, "VAR VOID"},
      {100, "ARRAY VAR INTEGER"}, {415, "FUNC VOID/INTEGER/FLOAT/STRING/BOOLEAN OPEN"}, {0, ""},
      {32, "VAR "}, {256, " OPEN"}, {224 | 2, "ARRAY VAR FUNC BOOLEAN"},
  };
  for (auto& c : cases) EXPECT_EQ(AT2STR(c.type), c.text) << c.type;
}

TEST(TypeCodes, KindTables) {
  EXPECT_EQ(VT2AT(varSingle), atVOID);
  // varSingle has no script type of its own, so a host's single only counts as a float once
  // ScriptCast has normalised it.
  EXPECT_EQ(V2AT(ScriptCast(Variant::Single(1.5f))), atFLOAT);
  // The round trip is not an identity: both string kinds share one script type, and that type maps
  // back to varString.
  EXPECT_EQ(AT2VT(VT2AT(varOleStr)), varString);
  EXPECT_EQ(AT2VT(33), varEmpty);
  // 72 is 64 (ARRAY) + 8 (FLOAT). An array of singles has no such mapping and falls back to
  // atVOID.
  EXPECT_EQ(VT2AT(varArray | varDouble), 72);
  EXPECT_EQ(VT2AT(varArray | varSingle), atVOID);
  EXPECT_EQ(ScriptCast(Variant::Null()).VType(), varEmpty);
  EXPECT_EQ(ScriptCast(Variant::Currency(2.5)).AsFloat(), 2.5);
  EXPECT_EQ(ScriptCast(Variant::Smallint(7)).VType(), varInteger);
  EXPECT_EQ(ScriptCast(Variant("x")).VType(), varOleStr);
}

struct MatchCase {
  std::vector<int32_t> pattern, args;
  bool test;                       // what Test answers
  const char* positive;            // TestPositive's message, or nullptr when it matches
  std::vector<int32_t> effective;  // on a match
};

TEST(Matching, TestAndTestPositive) {
  // The message counts the arguments given against the elements of the pattern. For INTEGER OPEN,
  // STRING with two integers, the open element takes both and STRING stays unmatched, hence "2
  // instead of 2". The effective types drop flags the pattern does not ask for: a VAR INTEGER
  // passed to a plain INTEGER becomes atINTEGER.
  const MatchCase cases[] = {
      {{atINTEGER, atSTRING | atOPEN}, {atINTEGER}, true, nullptr, {atINTEGER}},
      {{atINTEGER, atSTRING | atOPEN}, {atINTEGER, atSTRING, atSTRING}, true, nullptr, {4, 16, 16}},
      {{atINTEGER, atSTRING | atOPEN}, {atINTEGER, atINTEGER}, false,
       "Funktion F expects type STRING OPEN instead of type INTEGER at argument 2", {}},
      {{atINTEGER | atOPEN, atSTRING}, {atINTEGER, atINTEGER, atSTRING}, true, nullptr, {4, 4, 16}},
      {{atINTEGER | atOPEN, atSTRING}, {atINTEGER, atINTEGER}, false,
       "Not enough arguments for function F (2 instead of 2).", {}},
      // TestPositive skips both open elements; Test tries only the next one.
      {{atINTEGER | atOPEN, atBOOLEAN | atOPEN, atSTRING}, {atSTRING}, false, nullptr, {16}},
      {{}, {}, true, nullptr, {}},
      {{}, {atINTEGER}, false, "Too many arguments for function F!", {}},
      {{atINTEGER}, {atINTEGER | atVAR}, true, nullptr, {atINTEGER}},
      {{atINTEGER | atVAR}, {atINTEGER | atVAR}, true, nullptr, {atINTEGER | atVAR}},
      {{atINTEGER | atVAR}, {atINTEGER}, false,
       "Funktion F expects type VAR INTEGER instead of type INTEGER at argument 1", {}},
      {{atINTEGER}, {atVOID | atFUNC}, false,
       "Funktion F expects type INTEGER instead of type FUNC VOID at argument 1", {}},
      {{atALL}, {atVOID | atFUNC}, true, nullptr, {atVOID}},
      {{atFUNC | atALL}, {atINTEGER | atFUNC}, true, nullptr, {atINTEGER | atFUNC}},
      {{atINTEGER, atINTEGER}, {atINTEGER}, false, "Not enough arguments for function F (1 instead of 2).", {}},
      {{atSTRING | atOPEN}, {atINTEGER}, false,
       "Funktion F expects type STRING OPEN instead of type INTEGER at argument 1", {}},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(TTypes(c.pattern.data(), int(c.pattern.size())).AsString() + " <- " +
                 TTypes(c.args.data(), int(c.args.size())).AsString());
    TTypes pattern(c.pattern.data(), int(c.pattern.size()));
    // The extra element keeps data() pointing at real storage when there are no arguments, and -7
    // equals no expected type, so a slot that was never written shows up.
    std::vector<int32_t> eff(c.args.size() + 1, -7);
    EXPECT_EQ(pattern.Test(c.args.data(), int(c.args.size()), eff.data()), c.test);
    if (c.positive) {
      try {
        pattern.TestPositive("F", c.args.data(), int(c.args.size()), eff.data());
        // Reached only when no exception came; without it a wrong match would pass unnoticed.
        ADD_FAILURE() << "matched";
      } catch (const ERTE& e) {
        EXPECT_EQ(e.Message, c.positive);
      }
    } else {
      pattern.TestPositive("F", c.args.data(), int(c.args.size()), eff.data());
      for (size_t i = 0; i < c.effective.size(); ++i) EXPECT_EQ(eff[i], c.effective[i]) << i;
    }
  }
}

TEST(Matching, ListOperations) {
  TTypes t;
  EXPECT_EQ(t.Capacity, 3);
  for (int i = 0; i < 4; ++i) t.AddType(atINTEGER);
  // The initial three slots are full after three additions, so the fourth makes the list grow by
  // another three.
  EXPECT_EQ(t.Capacity, 6);
  // An index outside the list on either side reads as 1, which is atVOID, rather than failing.
  EXPECT_EQ(t.GetType(-1), 1);
  EXPECT_EQ(t.GetType(t.Count), 1);
  t.SetType(9, 8);  // ignored
  EXPECT_EQ((TTypes{atVAR | atALL, atALL}).AsString(),
            "(VAR VOID/INTEGER/FLOAT/STRING/BOOLEAN, VOID/INTEGER/FLOAT/STRING/BOOLEAN)");
  EXPECT_EQ(TTypes().AsString(), "()");
  EXPECT_TRUE(TTypes::TypeCompare(atMULT, atINTEGER | atVAR | atFUNC));
  EXPECT_FALSE(TTypes::TypeCompare(atARRAY | atINTEGER, atINTEGER));
}

}  // namespace
}  // namespace tss
