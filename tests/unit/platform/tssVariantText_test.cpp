// tssVariantText_test.cpp - string values as the hot paths make and drop them: joins of
// every short length (the small-block sizes and their edges), blocks made on one thread
// and released on another, and the text forms AppendTo writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/tssVariant.h"

namespace tss {
namespace {

// Distinct bytes at every position, so that a misplaced or short copy shows.
std::string Pattern(size_t n, char first) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char(first + int(i % 23));
  return s;
}

TEST(VariantConcat, EveryShortLengthOnEitherSide) {
  for (size_t a = 0; a <= 72; ++a) {
    const std::string x = Pattern(a, 'a');
    for (size_t b = 0; b <= 72; ++b) {
      const std::string y = Pattern(b, 'A');
      const Variant v = Variant::Concat(x, y);
      ASSERT_EQ(v.RawStr(), x + y) << a << '+' << b;
      ASSERT_EQ(v.VType(), varString) << a << '+' << b;
    }
  }
  EXPECT_EQ(Variant::Concat("ab", "c", varOleStr).VType(), varOleStr);
}

TEST(VariantString, ReusedBlocksCarryNoOldBytes) {
  // A freed block handed out again must hold exactly the new text, whatever was there.
  for (int round = 0; round < 3; ++round) {
    std::vector<Variant> keep;
    for (size_t n = 0; n <= 80; ++n) keep.emplace_back(std::string_view(Pattern(n, 'k')));
    keep.clear();
    for (size_t n = 80;; --n) {
      const std::string want = Pattern(n, char('0' + round));
      const Variant v{std::string_view(want)};
      ASSERT_EQ(v.RawStr(), want) << n;
      ASSERT_EQ(v.AsString(), want) << n;
      if (n == 0) break;
    }
  }
}

TEST(VariantString, MadeOnOneThreadReleasedOnAnother) {
  // Blocks travel between threads and are freed where the last owner lets go; the threads
  // end with blocks still held for reuse.
  constexpr int kRounds = 200;
  std::vector<Variant> made(kRounds * 3);
  std::thread maker([&] {
    for (int i = 0; i < kRounds * 3; ++i) made[size_t(i)] = Variant(std::string_view(Pattern(size_t(i % 70), 'm')));
  });
  maker.join();
  std::vector<Variant> copies = made;
  std::thread releaser([&] {
    made.clear();
    for (int i = 0; i < kRounds; ++i) {
      const Variant v = Variant::Concat(Pattern(size_t(i % 40), 'r'), "!");
      ASSERT_EQ(v.RawStr(), Pattern(size_t(i % 40), 'r') + "!");
    }
  });
  releaser.join();
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i].RawStr(), Pattern(i % 70, 'm')) << i;
  copies.clear();
  const Variant after{std::string_view("after")};
  EXPECT_EQ(after.RawStr(), "after");
}

TEST(VariantAppendTo, TextFormsAfterExistingText) {
  struct Case {
    Variant v;
    const char* want;
  };
  const std::vector<Case> cases = {
      {Variant(0), "0"},
      {Variant(7), "7"},
      {Variant(-7), "-7"},
      {Variant(10), "10"},
      {Variant(-10), "-10"},
      {Variant(999999), "999999"},
      {Variant(std::numeric_limits<int32_t>::max()), "2147483647"},
      {Variant(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {Variant(std::string_view("text")), "text"},
      {Variant(std::string_view()), ""},
      {Variant::OleStr("ole"), "ole"},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant(), ""},
      {Variant::Smallint(-32768), "-32768"},
      {Variant::Byte(255), "255"},
      {Variant(2.5), "2.5"},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    c.v.AppendTo(out);
    EXPECT_EQ(out, std::string("<") + c.want) << c.want;
    EXPECT_EQ(c.v.AsString(), c.want);
  }
}

TEST(VariantAppendTo, ArraysAndNullRaise) {
  std::string out = "kept";
  const int32_t highs[] = {2};
  EXPECT_THROW(Variant::CreateArray(highs, varInteger).AppendTo(out), EVariantError);
  EXPECT_THROW(Variant::Null().AppendTo(out), EVariantError);
  EXPECT_EQ(out, "kept");
}

// A string grows in place only while it alone holds its storage and the storage has the
// room; a copy sharing it, or a value that is no string, is left as it was.
TEST(VariantAppendInPlace, OnlyTheSoleOwnerWithRoom) {
  Variant s = Variant::Concat("ab", "cd", varString, 100);
  const char* before = s.RawStr().data();
  ASSERT_TRUE(s.AppendInPlace("ef"));
  EXPECT_EQ(s.RawStr(), "abcdef");
  EXPECT_EQ(s.RawStr().data(), before);
  ASSERT_TRUE(s.AppendInPlace(s.RawStr()));  // a view of itself
  EXPECT_EQ(s.RawStr(), "abcdefabcdef");
  Variant shared = s;
  EXPECT_FALSE(s.AppendInPlace("x"));
  EXPECT_EQ(shared.RawStr(), "abcdefabcdef");
  shared.Clear();
  EXPECT_TRUE(s.AppendInPlace("x"));
  EXPECT_EQ(s.RawStr(), "abcdefabcdefx");
  Variant tight("abc");
  EXPECT_FALSE(tight.AppendInPlace(std::string(200, 'y')));
  EXPECT_EQ(tight.RawStr(), "abc");
  Variant n(int32_t(5));
  EXPECT_FALSE(n.AppendInPlace("x"));
  EXPECT_EQ(n.AsInteger(), 5);
}

}  // namespace
}  // namespace tss
