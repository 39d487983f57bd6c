// tssLocale_test.cpp - the ASCII-only and the Unicode (ICU) case mappings, collation, and
// switching the ICU locale while other threads use it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/tssSysUtils.h"

namespace tss {
namespace {

// Every test leaves the root locale behind.
class Locale : public ::testing::Test {
 protected:
  void TearDown() override { SetLocale(""); }
};

TEST_F(Locale, AsciiCaseMappingTouchesAsciiOnly) {
  struct Case { std::string in, upper, lower; };
  const std::vector<Case> cases = {
      {"\xC3\xA9lan", "\xC3\xA9LAN", "\xC3\xA9lan"},  // élan: é stays
      {"Hello, World 123", "HELLO, WORLD 123", "hello, world 123"},
      {"", "", ""},
      {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},
      {std::string("a\0b", 3), std::string("A\0B", 3), std::string("a\0b", 3)},
      {"\xFF\xFEz", "\xFF\xFEZ", "\xFF\xFEz"},  // bytes that are not UTF-8 pass through
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpperCase(c.in), c.upper) << c.in;
    EXPECT_EQ(LowerCase(c.in), c.lower) << c.in;
  }
}

TEST_F(Locale, UnicodeCaseMapping) {
  struct Case { const char* locale; std::string in, upper, lower; };
  const std::vector<Case> cases = {
      {"", "\xC3\xA9lan", "\xC3\x89LAN", "\xC3\xA9lan"},              // élan / ÉLAN
      {"", "Hello World", "HELLO WORLD", "hello world"},
      {"", "stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},         // ß upper-cases to SS
      {"", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},                              // ΟΔΟΣ / οδος, final ς
      {"", "i I", "I I", "i i"},
      {"tr", "i I", "\xC4\xB0 I", "i \xC4\xB1"},                        // dotted İ, dotless ı
      {"", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
       "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},              // привет
      // Ill-formed UTF-8 becomes U+FFFD.
      {"", "a\xFFz", "A\xEF\xBF\xBDZ", "a\xEF\xBF\xBDz"},
      {"", "\xC3", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SetLocale(c.locale);
    EXPECT_EQ(AnsiUpperCase(c.in), c.upper) << c.locale << ' ' << c.in;
    EXPECT_EQ(AnsiLowerCase(c.in), c.lower) << c.locale << ' ' << c.in;
  }
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST_F(Locale, Collation) {
  struct Case { const char* locale; std::string a, b; int want; };
  const std::vector<Case> cases = {
      {"", "a", "b", -1}, {"", "b", "a", 1}, {"", "abc", "abc", 0}, {"", "", "", 0},
      {"", "", "a", -1},
      // Case counts only at the last (tertiary) level: a < A < b.
      {"", "a", "A", -1}, {"", "A", "b", -1}, {"", "B", "a", 1},
      // Accents sort next to their base letter, not by code point.
      {"", "\xC3\xA9", "f", -1}, {"", "e", "\xC3\xA9", -1}, {"", "\xC3\xA9t\xC3\xA9", "ete", 1},
      {"", "\xC3\xA4", "z", -1},
      // In Swedish, ä comes after z.
      {"sv", "\xC3\xA4", "z", 1},
      {"", "10", "9", -1},
  };
  for (const auto& c : cases) {
    SetLocale(c.locale);
    EXPECT_EQ(Sign(AnsiCompareStr(c.a, c.b)), c.want) << c.locale << " [" << c.a << "] [" << c.b << ']';
  }
}

TEST_F(Locale, SwitchingWhileOtherThreadsCompare) {
  const int threads = 4, rounds = 3000;
  std::atomic<int> running{threads};
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // True in every locale used below.
        if (AnsiCompareStr("a", "b") >= 0) ++wrong[static_cast<size_t>(t)];
        if (AnsiUpperCase("\xC3\xA9") != "\xC3\x89") ++wrong[static_cast<size_t>(t)];
      }
      --running;
    });
  }
  const char* locales[] = {"sv", "de", "", "fr", "sv_SE"};
  for (int i = 0; running.load() > 0; ++i) SetLocale(locales[i % 5]);
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace tss
