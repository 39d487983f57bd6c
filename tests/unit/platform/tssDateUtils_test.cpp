// tssDateUtils_test.cpp - date encoding and decoding, IncMonth, the clock and the
// FormatDateTime pattern language, expected values taken from Free Pascal 3.2 runs.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"

namespace tss {
namespace {

// Holds the date and time functions to tables of fixed results, one loop per table. A moment is a
// double whose whole part counts days from 30 December 1899 and whose fraction is the time of day.
// Before that day the fraction is read by its size, so -1.25 is 06:00 on 29 December. D and T
// build the inputs of the later tables through EncodeDate and EncodeTime, so a fault in those two,
// which have tests of their own, shows up there as well.
double D(uint16_t y, uint16_t m, uint16_t d) { return EncodeDate(y, m, d); }
// Adding T to D gives the intended moment from day 0 onwards. For an earlier date the sum moves
// towards zero and decodes to another time.
double T(uint16_t h, uint16_t n, uint16_t s, uint16_t ms) { return EncodeTime(h, n, s, ms); }

// Years run from 1 to 9999 and the Gregorian leap rule applies, so 29 February exists in 2000 but
// not in 1900. The error text shows the numbers as given, without padding.
TEST(EncodeDate, ValidAndInvalid) {
  struct Case { uint16_t y, m, d; bool ok; double want; const char* error; };
  const std::vector<Case> cases = {
      {2024, 2, 29, true, 45351.0, ""},
      {2023, 2, 29, false, 0.0, "2023-2-29 is not a valid date specification"},
      {1900, 2, 29, false, 0.0, "1900-2-29 is not a valid date specification"},
      {2000, 2, 29, true, 36585.0, ""},
      {1, 1, 1, true, -693593.0, ""},
      {9999, 12, 31, true, 2958465.0, ""},
      {0, 1, 1, false, 0.0, "0-1-1 is not a valid date specification"},
      {10000, 1, 1, false, 0.0, "10000-1-1 is not a valid date specification"},
      {2024, 0, 1, false, 0.0, "2024-0-1 is not a valid date specification"},
      {2024, 13, 1, false, 0.0, "2024-13-1 is not a valid date specification"},
      {2024, 4, 31, false, 0.0, "2024-4-31 is not a valid date specification"},
      {2024, 1, 0, false, 0.0, "2024-1-0 is not a valid date specification"},
      {1899, 12, 30, true, 0.0, ""},
      {1899, 12, 29, true, -1.0, ""},
      {1970, 1, 1, true, 25569.0, ""},
      {65535, 65535, 65535, false, 0.0, "65535-65535-65535 is not a valid date specification"},
  };
  for (const auto& c : cases) {
    // No row expects this start value, so a TryEncodeDate that reports success without storing a
    // result is caught.
    double got = -12345;
    EXPECT_EQ(TryEncodeDate(c.y, c.m, c.d, got), c.ok) << c.y << '-' << c.m << '-' << c.d;
    if (c.ok) {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.want);
      continue;
    }
    try {
      EncodeDate(c.y, c.m, c.d);
      ADD_FAILURE() << "no exception for " << c.error;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, c.error);
    }
  }
}

// The result is milliseconds since midnight over 86400000: 6:30:15.250 is 23415250 ms, or
// 0.27100983796. The hour 24 is refused, which keeps a time below 1.
TEST(EncodeTime, ValidAndInvalid) {
  // want is the value printed with 17 decimals, or the EConvertError message.
  struct Case { uint16_t h, n, s, ms; const char* want; };
  const std::vector<Case> cases = {
      {24, 0, 0, 0, "24:0:0.0 is not a valid time specification"},
      {0, 60, 0, 0, "0:60:0.0 is not a valid time specification"},
      {0, 0, 60, 0, "0:0:60.0 is not a valid time specification"},
      {0, 0, 0, 1000, "0:0:0.1000 is not a valid time specification"},
      {65535, 0, 0, 0, "65535:0:0.0 is not a valid time specification"},
      {0, 0, 0, 0, "0.00000000000000000"},
      {23, 59, 59, 999, "0.99999998842592597"},
      {12, 0, 0, 0, "0.50000000000000000"},
      {6, 30, 15, 250, "0.27100983796296296"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // Seventeen decimals expose differences in the last bits of the double. The error message
      // goes into the same string, so one comparison covers both kinds of row and an unexpected
      // error shows its text.
      got = FloatToStrF(EncodeTime(c.h, c.n, c.s, c.ms), TFloatFormat::ffFixed, 15, 17);
    } catch (const EConvertError& e) {
      got = e.Message;
    }
    EXPECT_EQ(got, c.want);
  }
}

// Times round to the nearest millisecond and can carry into the next day: 0.99999999999 is under a
// thousandth of a millisecond short of midnight and becomes 31 December 00:00, while 0.9999999 is
// 8.64 ms short and stays at 23:59:59.991. Day numbers past the end stop at 9999-12-31 but keep
// their time; those before year 1 give a zero date. Day 60 is 28 February 1900 and day 61 is 1
// March.
TEST(DecodeDateTime, Parts) {
  struct Case { double dt; uint16_t y, m, d, h, n, s, ms; };
  const std::vector<Case> cases = {
      {0.0, 1899, 12, 30, 0, 0, 0, 0},
      {-1.25, 1899, 12, 29, 6, 0, 0, 0},
      {-0.5, 1899, 12, 30, 12, 0, 0, 0},
      {36525.75, 1999, 12, 31, 18, 0, 0, 0},
      {2958465.99999999, 9999, 12, 31, 23, 59, 59, 999},
      {2958466.5, 9999, 12, 31, 12, 0, 0, 0},
      {-693593.0, 1, 1, 1, 0, 0, 0, 0},
      {-693594.0, 0, 0, 0, 0, 0, 0, 0},
      {0.99999999999, 1899, 12, 31, 0, 0, 0, 0},
      {0.9999999, 1899, 12, 30, 23, 59, 59, 991},
      {45356.588299131945, 2024, 3, 5, 14, 7, 9, 45},
      {1e10, 9999, 12, 31, 0, 0, 0, 0},
      {-1e10, 0, 0, 0, 0, 0, 0, 0},
      {0.000000005, 1899, 12, 30, 0, 0, 0, 0},
      {-0.000000005, 1899, 12, 30, 0, 0, 0, 0},
      {59.5, 1900, 2, 27, 12, 0, 0, 0},
      {60.5, 1900, 2, 28, 12, 0, 0, 0},
      {61.5, 1900, 3, 1, 12, 0, 0, 0},
      // NaN decodes as nothing (Free Pascal decodes garbage).
      {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Left unset on purpose of the check below: both calls must write their outputs even for NaN
    // and out-of-range input.
    uint16_t y, m, d, h, n, s, ms;
    DecodeDate(c.dt, y, m, d);
    // The date and the time come from separate calls, so both must apply the same carry at
    // midnight or the pair would be a day off.
    DecodeTime(c.dt, h, n, s, ms);
    EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{c.y, c.m, c.d, c.h, c.n, c.s, c.ms}))
        << FloatToStr(c.dt);
  }
}

TEST(IsLeapYear, Years) {
  const std::vector<std::pair<int, bool>> cases = {
      {1896, true}, {1897, false}, {1900, false}, {1904, true}, {2000, true},
      {2023, false}, {2024, true}, {2100, false}, {2400, true}, {0, true},
  };
  for (const auto& [year, leap] : cases) EXPECT_EQ(IsLeapYear(year), leap) << year;
}

// The day is cut to the length of the target month: 31 January plus one month is 29 February in
// 2000 and 28 February in 2001. The time survives a change of sign, so -1.25 (29 December, 06:00)
// plus one month is 30.25. A target outside years 1 to 9999 gives day 0 with the time kept.
TEST(IncMonth, ClampsAndKeepsTime) {
  // The target is printed by Free Pascal as text and as the value with 10 decimals.
  struct Case { double dt; int months; const char* text; double value; };
  const std::vector<Case> cases = {
      {D(2000, 1, 31), 1, "2000-02-29 00:00:00.000", 36585.0000000000},
      {D(2000, 3, 31), -1, "2000-02-29 00:00:00.000", 36585.0000000000},
      {D(2001, 1, 31), 1, "2001-02-28 00:00:00.000", 36950.0000000000},
      {D(2000, 1, 15) + T(13, 45, 0, 0), 13, "2001-02-15 13:45:00.000", 36937.5729166667},
      {D(2000, 1, 15), -13, "1998-12-15 00:00:00.000", 36144.0000000000},
      {D(2000, 12, 15), 1, "2001-01-15 00:00:00.000", 36906.0000000000},
      {D(2000, 1, 15), -1, "1999-12-15 00:00:00.000", 36509.0000000000},
      {D(2000, 1, 15), -12, "1999-01-15 00:00:00.000", 36175.0000000000},
      {D(2000, 1, 15), 0, "2000-01-15 00:00:00.000", 36540.0000000000},
      {D(2000, 5, 31), -24, "1998-05-31 00:00:00.000", 35946.0000000000},
      {D(2000, 5, 31), 1200, "2100-05-31 00:00:00.000", 73201.0000000000},
      {-1.25, 1, "1900-01-29 06:00:00.000", 30.2500000000},
      {-1.25, -1, "1899-11-29 06:00:00.000", -31.2500000000},
      {-400.75, 2, "1899-01-25 18:00:00.000", -339.7500000000},
      {D(9999, 12, 15), 1, "1899-12-30 00:00:00.000", 0.0000000000},
      {D(1, 1, 15) + 0.5, -1, "1899-12-30 12:00:00.000", 0.5000000000},
      {0.5, -11, "1899-01-30 12:00:00.000", -334.5000000000},
      {0.5, -12, "1898-12-30 12:00:00.000", -365.5000000000},
      {D(2000, 3, 31), -13, "1999-02-28 00:00:00.000", 36219.0000000000},
  };
  for (const auto& c : cases) {
    double got = IncMonth(c.dt, c.months);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", got), c.text) << FloatToStr(c.dt) << " " << c.months;
    // The expected numbers carry ten decimals, so equality would be too strict; 1e-9 of a day is
    // under a ten-thousandth of a second.
    EXPECT_NEAR(got, c.value, 1e-9) << FloatToStr(c.dt) << " " << c.months;
  }
}

// An m code after an hour means minutes across ':', '/' or quoted text, but a space brings the
// month back: "hh:mm" gives 14:07 and "hh mm" gives 14 03. An am/pm marker turns the hour to
// twelve-hour form even when it comes later, so 00:05 prints as 12:05. "c" drops the time at exact
// midnight where "f" keeps it, and an empty pattern acts as "c". Unquoted letters without a
// meaning print in upper case.
TEST(FormatDateTime, Patterns) {
  // Month 3 and minute 7 differ, so mixing them up shows, and the single digits show whether a
  // code pads.
  const double kD1 = D(2024, 3, 5) + T(14, 7, 9, 45);  // a Tuesday afternoon
  const double kD2 = D(1999, 12, 31) + T(0, 5, 0, 0);  // just after midnight
  const double kD3 = D(2024, 3, 5);                     // midnight
  // The day number is negative, so adding 0.50000008 leaves a fraction of size 0.49999992 on the
  // following day.
  const double kD4 = D(7, 11, 23) + T(12, 0, 0, 7);     // before 1899: reads as 24 Nov, 11:59:59.993
  struct Case { const char* fmt; double dt; const char* want; bool fails = false; };
  const std::vector<Case> cases = {
      {"c", kD1, "5-3-24 14:07:09"},
      {"c", kD3, "5-3-24"},
      {"", kD1, "5-3-24 14:07:09"},
      {"f", kD1, "5-3-24 14:07:09"},
      {"F", kD3, "5-3-24 00:00:00"},
      {"d", kD1, "5"},
      {"dd", kD1, "05"},
      {"ddd", kD1, "Tue"},
      {"dddd", kD1, "Tuesday"},
      {"ddddd", kD1, "5-3-24"},
      {"dddddd", kD1, "05 March 2024"},
      {"ddddddd", kD1, "05 March 2024"},
      {"m", kD1, "3"},
      {"mm", kD1, "03"},
      {"mmm", kD1, "Mar"},
      {"mmmm", kD1, "March"},
      {"mmmmm", kD1, "March"},
      {"y", kD1, "24"},
      {"yy", kD1, "24"},
      {"yyy", kD1, "2024"},
      {"yyyy", kD1, "2024"},
      {"yyyyy", kD1, "2024"},
      {"yyyy", kD4, "0007"},
      {"yy", kD4, "07"},
      {"h", kD1, "14"},
      {"hh", kD1, "14"},
      {"h", kD2, "0"},
      {"hh", kD2, "00"},
      {"hhh", kD2, "00"},
      {"n", kD1, "7"},
      {"nn", kD1, "07"},
      {"s", kD1, "9"},
      {"ss", kD1, "09"},
      {"z", kD1, "45"},
      {"zz", kD1, "045"},
      {"zzz", kD1, "045"},
      {"z", kD4, "993"},
      {"zzz", kD4, "993"},
      {"t", kD1, "14:07"},
      {"tt", kD1, "14:07:09"},
      {"ttt", kD1, "14:07:09"},
      {"am/pm", kD1, "pm"},
      {"AM/PM", kD1, "PM"},
      {"am/pm", kD2, "am"},
      {"Am/Pm", kD2, "Am"},
      {"a/p", kD1, "p"},
      {"A/P", kD2, "A"},
      {"ampm", kD1, "PM"},
      {"AMPM", kD2, "AM"},
      {"h:nn am/pm", kD1, "2:07 pm"},
      {"hh:nn a/p", kD2, "12:05 a"},
      {"h ampm", kD4, "11 AM"},
      {"hh ampm", kD3, "12 AM"},
      {"h:mm ampm", kD1, "2:07 PM"},
      {"yyyy/mm/dd", kD1, "2024-03-05"},
      {"hh:nn:ss", kD1, "14:07:09"},
      {"hh:mm", kD1, "14:07"},
      {"h:m:s", kD1, "14:7:9"},
      {"hh mm", kD1, "14 03"},
      {"mm hh", kD1, "03 14"},
      {"hh\"x\"mm", kD1, "14x07"},
      {"hhmm", kD1, "1407"},
      {"h'h'mm", kD1, "14h07"},
      {"\"yyyy\" yyyy", kD1, "yyyy 2024"},
      {"'dd' dd", kD1, "dd 05"},
      {"\"unterminated", kD1, "unterminated"},
      {"'abc", kD1, "abc"},
      {"dd 'it''s' mm", kD1, "05 its 03"},
      {"x", kD1, "X"},
      {"Week q", kD1, "WEEK Q"},
      {"[hh]", kD1, "[14]"},
      {"e g", kD1, "E G"},
      {"b", kD1, "B"},
      {"a", kD1, "Illegal character in format string", true},
      {"am", kD1, "Illegal character in format string", true},
      {"dd.mm.yyyy", kD1, "05.03.2024"},
      {"dd-mm-yyyy hh:nn:ss.zzz", kD1, "05-03-2024 14:07:09.045"},
      {"c", -1.25, "29-12-99 06:00:00"},
      {"yyyy-mm-dd hh:nn:ss.zzz ddd", -1.25, "1899-12-29 06:00:00.000 Fri"},
      {"yyyy-mm-dd hh:nn", -693593.5, "0001-01-01 12:00"},
      {"yyyy-mm-dd", -693594.0, "0000-00-00"},
      {"yyyy-mm-dd hh:nn", -693595.0, "0000-00-00 00:00"},
      {"yyyy-mm-dd hh:nn:ss.zzz", 2958465.99999999, "9999-12-31 23:59:59.999"},
      {"yyyy-mm-dd hh:nn:ss.zzz", 2958466.5, "9999-12-31 12:00:00.000"},
      {"yyyy-mm-dd hh:nn:ss.zzz", 0.0, "1899-12-30 00:00:00.000"},
      {"yyyy-mm-dd hh:nn:ss.zzz ddd", 0.99999999999, "1899-12-31 00:00:00.000 Sat"},
      {"yyyy-mm-dd hh:nn:ss.zzz", 0.9999999, "1899-12-30 23:59:59.991"},
      {"dddd d mmmm yyyy", kD2, "Friday 31 December 1999"},
      {"ddd", kD4, "Sat"},
      {"c", kD4, "24-11-07 11:59:59"},
      {"tt", kD4, "11:59:59"},
      {"ddddd t", kD1, "5-3-24 14:07"},
      {"h:n:s.z", kD4, "11:59:59.993"},
      {"mmmm ampm mm", kD1, "March PM 03"},
      {"hh 'lit' mm", kD1, "14 lit 03"},
      {"hh/mm", kD1, "14-07"},
      {"HH:NN:SS", kD1, "14:07:09"},
      {"DD/MM/YYYY", kD1, "05-03-2024"},
      {"Dddd", kD1, "Tuesday"},
      {"mMm", kD1, "Mar"},
  };
  for (const auto& c : cases) {
    if (!c.fails) {
      EXPECT_EQ(FormatDateTime(c.fmt, c.dt), c.want) << c.fmt;
      continue;
    }
    try {
      FormatDateTime(c.fmt, c.dt);
      ADD_FAILURE() << "no exception for " << c.fmt;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, c.want) << c.fmt;
    }
  }
}

// The two clock readings are not compared with each other, since midnight may fall between the
// calls.
TEST(Clock, NowAndTime) {
  double now = Now();
  double t = Time();
  EXPECT_GE(t, 0.0);
  EXPECT_LT(t, 1.0);
  // Now is a day number of this century with the time of day as fraction.
  EXPECT_GT(now, D(2000, 1, 1));
  EXPECT_LT(now, D(2100, 1, 1));
  uint16_t y, m, d;
  DecodeDate(now, y, m, d);
  EXPECT_TRUE(m >= 1 && m <= 12 && d >= 1 && d <= 31);
}

}  // namespace
}  // namespace tss
