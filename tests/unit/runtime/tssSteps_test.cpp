// tssSteps_test.cpp - the string rules the paths share: the joined length checked against
// the limit, and the room a growing string is given never beyond it; and the operator
// list as the engine expands it into its operations and built-ins.
#include "runtime/tssSteps.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>

namespace tss {
namespace {

TEST(Steps, JoinChecksTheLengthAtTheLimit) {
  const std::string a(6, 'a'), b(4, 'b');
  EXPECT_EQ(detail::Join(a, b, 10).AsString(), a + b);  // exactly at the limit
  try {
    detail::Join(a, b, 9);  // one past it
    ADD_FAILURE() << "no error";
  } catch (const ERTE& e) {
    EXPECT_EQ(e.Message, "String too long (limit 9 bytes)");
  }
}

TEST(Steps, GrowthRoomNeverPassesTheLimit) {
  struct TCase {
    size_t n, limit, room;
  } cases[] = {
      {0, 1000, 64},   {63, 1000, 64},    {64, 1000, 96},   {600, 1000, 900},  {667, 1000, 1000},
      {999, 1000, 1000}, {1000, 1000, 1000}, {10, 64, 64},    {10, 40, 40},      {40, 40, 40},
  };
  for (const TCase& c : cases) EXPECT_EQ(detail::GrowthRoom(c.n, c.limit), c.room) << c.n << " of " << c.limit;
}

// A row moved would move every later function's index that hosts see, so the rows are
// the built-ins between For and inc in exactly this order, each with its row's operation.
TEST(OperatorList, RowsAreTheOperatorBuiltInsInTableOrder) {
  struct TRow {
    TBuiltinOp op;
    std::string_view name;
  };
  constexpr TRow rows[] = {
#define TSS_ROW(id, name, token, level, kind, kernel) {TBuiltinOp::id, name},
      TSS_OPERATORS(TSS_ROW)
#undef TSS_ROW
  };
  std::string names;
  for (const TRow& r : rows) names += std::string(r.name) + " ";
  EXPECT_EQ(names, "> < = <> >= <= not and or xor ~ + - * / div mod ");

  TTessera e;
  int first = 0;
  while (e.GetFunctionIndex(first) && e.GetFunctionIndex(first)->BuiltinOp != TBuiltinOp::For) ++first;
  ++first;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const TFunction* f = e.GetFunctionIndex(first + int(i));
    ASSERT_NE(f, nullptr) << rows[i].name;
    EXPECT_EQ(f->BuiltinOp, rows[i].op) << rows[i].name;
    EXPECT_NE(OperatorKind(f->BuiltinOp), TOpKind::None) << rows[i].name;
  }
  const TFunction* after = e.GetFunctionIndex(first + int(std::size(rows)));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->BuiltinOp, TBuiltinOp::Inc);
  for (TBuiltinOp op : {TBuiltinOp::None, TBuiltinOp::Set, TBuiltinOp::Statement, TBuiltinOp::If, TBuiltinOp::IfElse, TBuiltinOp::Block,
                     TBuiltinOp::While, TBuiltinOp::For, TBuiltinOp::Repeat, TBuiltinOp::Inc, TBuiltinOp::Dec})
    EXPECT_EQ(OperatorKind(op), TOpKind::None) << int(op);
}

}  // namespace
}  // namespace tss
