// tssConvert_test.cpp - integer and float text conversions: IntToStr, IntToHex, StrToInt,
// TryStrToInt, TryStrToFloat and FloatToStr, checked against Free Pascal 3.2's output;
// Variants made from the host's integer types and from C strings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"
#include "platform/tssVariant.h"

namespace tss {
namespace {

// A char is text, not a number: a Variant is not made from one, by construction or by
// assignment (a one-character string says what is meant).
static_assert(!std::is_constructible_v<Variant, char>);
static_assert(!std::is_constructible_v<Variant, char32_t>);
static_assert(!std::is_assignable_v<Variant&, char>);
static_assert(std::is_constructible_v<Variant, size_t>);
static_assert(std::is_constructible_v<Variant, int64_t>);
static_assert(std::is_constructible_v<Variant, long>);
static_assert(std::is_constructible_v<Variant, unsigned>);

// The host's integer types become script integers when the value fits in 32 bits, and
// raise the range error ("Range check error", as Free Pascal's range check) otherwise.
TEST(VariantFromHostIntegers, FitOrRangeError) {
  auto expectInt = [](const Variant& v, int32_t want) {
    EXPECT_EQ(v.VType(), varInteger);
    EXPECT_EQ(v.AsInteger(), want);
  };
  expectInt(Variant(size_t(42)), 42);
  expectInt(Variant(int64_t(-2147483648LL)), INT32_MIN);
  expectInt(Variant(2147483647L), INT32_MAX);
  expectInt(Variant(7u), 7);
  expectInt(Variant(uint8_t(200)), 200);
  expectInt(Variant(int16_t(-5)), -5);
  const std::function<Variant()> outOfRange[] = {
      [] { return Variant(size_t(1) << 31); },         [] { return Variant(int64_t(-2147483649LL)); },
      [] { return Variant(std::numeric_limits<long>::max()); }, [] { return Variant(4294967295u); },
      [] { return Variant(std::numeric_limits<uint64_t>::max()); },
  };
  for (const auto& make : outOfRange) {
    try {
      make();
      ADD_FAILURE() << "no range error";
    } catch (const ERangeError& e) {
      EXPECT_EQ(e.Message, "Range check error");
    }
  }
  Variant v("text");
  v = size_t(3);
  expectInt(v, 3);
  EXPECT_THROW(v = uint32_t(3000000000u), ERangeError);
  expectInt(v, 3);  // a refused value leaves the old one
}

TEST(VariantFromCString, NullIsTheEmptyString) {
  const char* none = nullptr;
  Variant v(none);
  EXPECT_EQ(v.VType(), varString);
  EXPECT_EQ(v.AsString(), "");
  v = "x";
  v = none;
  EXPECT_EQ(v.VType(), varString);
  EXPECT_EQ(v.AsString(), "");
}

TEST(FloatToStr, MatchesFreePascal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double v; const char* want; };
  const std::vector<Case> cases = {
      {0.5, "0.5"}, {2.0, "2"}, {1e20, "1E20"}, {1.5e-7, "1.5E-7"},
      {123456789012345678.0, "1.23456789012346E17"}, {-0.0, "0"}, {0.0, "0"},
      {1e15, "1E15"}, {1e-5, "0.00001"}, {0.0001, "0.0001"}, {100, "100"},
      {std::nan(""), "Nan"}, {inf, "+Inf"}, {-inf, "-Inf"},
      // 15-digit rounding that carries into a new exponent
      {0.999999999999999999, "1"}, {9.9999999999999999e14, "1E15"},
      {999999999999999.6, "1E15"}, {999999999999999.4, "999999999999999"},
      {999999999999999.0, "999999999999999"}, {9999999999999999.0, "1E16"},
      {1e14, "100000000000000"}, {99999999999999.99, "100000000000000"},
      {0.000099999999999999999, "0.0001"},
      {0.1, "0.1"}, {1.0 / 3, "0.333333333333333"}, {2.0 / 3, "0.666666666666667"},
      {-1.5, "-1.5"}, {123.456, "123.456"}, {1.2345e-5, "0.000012345"},
      {0.00012345, "0.00012345"}, {9.5e-5, "0.000095"}, {-1e-7, "-1E-7"},
      {1e100, "1E100"}, {1e-100, "1E-100"}, {1e-15, "1E-15"}, {1.25e-10, "1.25E-10"},
      {1.7976931348623157e308, "1.79769313486232E308"},
      {5e-324, "4.94065645841247E-324"}, {2.2250738585072014e-308, "2.2250738585072E-308"},
      {0.30000000000000004, "0.3"}, {0.1 + 0.2, "0.3"}, {1e21, "1E21"}, {1.5e21, "1.5E21"},
      {12345678901234.5, "12345678901234.5"}, {123456789012345.6, "123456789012346"},
      {1234567890123456.7, "1.23456789012346E15"}, {3.14159265358979, "3.14159265358979"},
      {-123456789, "-123456789"}, {4294967296.0, "4294967296"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.v), c.want) << c.want;
}

TEST(IntToStr, Values) {
  const std::vector<std::pair<int64_t, const char*>> cases = {
      {0, "0"}, {-1, "-1"}, {2147483647, "2147483647"}, {-2147483648LL, "-2147483648"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(IntToStr(v), want);
}

TEST(StrToInt, AcceptsAndRejects) {
  struct Case { const char* s; bool ok; int32_t v; };
  const std::vector<Case> cases = {
      {"123", true, 123}, {"-123", true, -123}, {"+123", true, 123}, {"007", true, 7},
      {"-0", true, 0}, {"$FF", true, 255}, {"$ff", true, 255}, {"-$FF", true, -255},
      {"+$10", true, 16}, {"$80000000", true, -2147483647 - 1}, {"$FFFFFFFF", true, -1},
      {"$7FFFFFFF", true, 2147483647}, {"$00000000FF", true, 255},
      {"-$80000000", true, -2147483647 - 1}, {"-$7FFFFFFF", true, -2147483647},
      {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
      // Nine digits and fewer skip the range check; longer texts, leading zeros among
      // them, are checked digit by digit.
      {"999999999", true, 999999999}, {"-999999999", true, -999999999},
      {"000000000", true, 0}, {"1234567890", true, 1234567890},
      {"0000000002147483647", true, 2147483647}, {"-0000000002147483648", true, -2147483647 - 1},
      {"12345678a", false, 0}, {"9999999999", false, 0}, {"00000000002147483648", false, 0},
      {"12\x01", false, 0}, {"12/4", false, 0}, {"12:4", false, 0},
      {"123 ", false, 0}, {"", false, 0}, {"abc", false, 0}, {"$", false, 0},
      {"#10", false, 0}, {"-", false, 0}, {"+", false, 0}, {"1e3", false, 0},
      {"12a", false, 0}, {"--1", false, 0}, {"$-1", false, 0}, {"1.0", false, 0},
      // Free Pascal accepts these: leading blanks, C and Pascal radix prefixes, and it
      // wraps values outside the 32-bit range around. Here they all fail.
      {" 123", false, 0}, {"0x10", false, 0}, {"0X10", false, 0}, {"x10", false, 0},
      {"&17", false, 0}, {"%101", false, 0}, {"2147483648", false, 0},
      {"-2147483649", false, 0}, {"4294967296", false, 0}, {"$100000000", false, 0},
      {"-$FFFFFFFF", false, 0}, {"-$80000001", false, 0},
      {"99999999999999999999999", false, 0}, {"$FFFFFFFFFFFFFFFFFFFF", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = 12345;
    EXPECT_EQ(TryStrToInt(c.s, v), c.ok) << '[' << c.s << ']';
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.s;
      EXPECT_EQ(StrToInt(c.s), c.v) << c.s;
    } else {
      try {
        StrToInt(c.s);
        ADD_FAILURE() << "no exception for [" << c.s << ']';
      } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message, std::string("\"") + c.s + "\" is an invalid integer");
      }
    }
  }
}

TEST(IntToHex, Values) {
  struct Case { int64_t v; int digits; const char* want; };
  const std::vector<Case> cases = {
      {255, 2, "FF"}, {255, 4, "00FF"}, {255, 0, "FF"}, {0, 0, "0"}, {0, 3, "000"},
      {-1, 2, "FFFFFFFF"}, {-2147483648LL, 1, "80000000"}, {2147483647, 1, "7FFFFFFF"},
      {0xABCDEF, 8, "00ABCDEF"}, {4294967295LL, 1, "FFFFFFFF"},
      {0x123456789LL, 1, "123456789"}, {-4294967296LL, 1, "FFFFFFFF00000000"},
      {255, 20, "000000000000000000FF"},
      // Free Pascal gives 16 digits for an Int64 -1; a value that fits in 32 bits shows 8 here.
      {-2, 1, "FFFFFFFE"},
  };
  for (const auto& c : cases) EXPECT_EQ(IntToHex(c.v, c.digits), c.want) << c.v;
}

TEST(TryStrToFloat, Grammar) {
  struct Case { const char* s; bool ok; double v; };
  const std::vector<Case> cases = {
      {"1", true, 1}, {"1.5", true, 1.5}, {"-1.5", true, -1.5}, {"+2.5", true, 2.5},
      {"1e5", true, 1e5}, {"1E-5", true, 1e-5}, {".5", true, 0.5}, {"5.", true, 5},
      {"1e+5", true, 1e5}, {"-.5e-1", true, -0.05}, {"1.e5", true, 1e5}, {"+.5", true, 0.5},
      {"00.5", true, 0.5}, {"1e-400", true, 0}, {"-1e-400", true, -0.0},
      {"1e-320", true, 1e-320}, {"4.9e-324", true, 4.9e-324},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"0e999999999999", true, 0},
      {"", false, 0}, {"abc", false, 0}, {"1,5", false, 0}, {"1e", false, 0},
      {"1E", false, 0}, {"1.2.3", false, 0}, {"$10", false, 0}, {"1e400", false, 0},
      {"1.8e308", false, 0}, {"1d5", false, 0}, {"0x10", false, 0}, {"-", false, 0},
      {"+", false, 0}, {"--1", false, 0}, {"1e++5", false, 0},
      // Free Pascal accepts these (blanks around the number, "e5", "inf", "nan", "."
      // and "1e+"); they are neither an integer nor a float, so they fail here.
      {" 1", false, 0}, {"1 ", false, 0}, {"e5", false, 0}, {"inf", false, 0},
      {"nan", false, 0}, {".", false, 0}, {"-.", false, 0}, {"1e+", false, 0},
  };
  for (const auto& c : cases) {
    double v = -999;
    EXPECT_EQ(TryStrToFloat(c.s, v), c.ok) << '[' << c.s << ']';
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.s;
      EXPECT_EQ(std::signbit(v), std::signbit(c.v)) << c.s;
    }
  }
}

}  // namespace
}  // namespace tss
