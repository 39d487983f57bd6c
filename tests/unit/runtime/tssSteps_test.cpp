// tssSteps_test.cpp - the string rules the paths share: the joined length checked against
// the limit, and the room a growing string is given never beyond it.
#include "runtime/tssSteps.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tss
