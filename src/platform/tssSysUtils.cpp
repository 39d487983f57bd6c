// tssSysUtils.cpp - the product's format settings, integer and float text conversions
// (IntToStr, IntToHex, StrToInt, TryStrToFloat) and the ASCII-only case mappings.
#include "platform/tssSysUtils.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "platform/tssException.h"

namespace tss {

namespace {

TFormatSettings MakeDefaultFormatSettings() {
  TFormatSettings f{};
  // The values Free Pascal uses on Linux when no locale unit is linked in: they are the
  // product's defaults and are never taken from the host's locale, so that a script prints
  // the same text everywhere. English names; '.' is the decimal separator.
  f.DecimalSeparator = '.';
  f.ThousandSeparator = ',';
  f.DateSeparator = '-';  // replaces '/' in date patterns
  f.TimeSeparator = ':';  // replaces ':' in time patterns
  f.ListSeparator = ',';
  f.CurrencyFormat = 1;    // "1.00$": the currency string follows the amount, no space
  f.NegCurrFormat = 5;     // "-1.00$"
  f.CurrencyDecimals = 2;
  f.CurrencyString = "$";
  f.ShortDateFormat = "d/m/y";               // the 'c' and 'ddddd' patterns
  f.LongDateFormat = "dd\" \"mmmm\" \"yyyy";  // the 'dddddd' pattern
  f.ShortTimeFormat = "hh:nn";               // the 't' pattern
  f.LongTimeFormat = "hh:nn:ss";             // the 'tt' pattern and the time part of 'c'
  f.TimeAMString = "AM";
  f.TimePMString = "PM";
  static const char* const shortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const longMonths[12] = {"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  static const char* const shortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const longDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 12; ++i) {
    f.ShortMonthNames[i] = shortMonths[i];
    f.LongMonthNames[i] = longMonths[i];
  }
  // Index 0 is Sunday, as in Free Pascal's DayOfWeek numbering (1 = Sunday).
  for (int i = 0; i < 7; ++i) {
    f.ShortDayNames[i] = shortDays[i];
    f.LongDayNames[i] = longDays[i];
  }
  // Two-digit years within 50 years of the current year.
  f.TwoDigitYearCenturyWindow = 50;
  return f;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const TFormatSettings& DefaultFormatSettings() {
  static const TFormatSettings settings = MakeDefaultFormatSettings();
  return settings;
}

std::string IntToStr(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string IntToHex(int64_t v, int digits) {
  // Hundreds of millions of padding zeros are no honest request.
  if (digits > (1 << 26)) throw EOutOfMemory();
  // A value that fits in 32 bits shows its 32-bit pattern, as the 32-bit Integer of the
  // scripts does: IntToHex(-1, 2) is FFFFFFFF, not 16 F's.
  uint64_t bits = (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
                      ? static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(v)))
                      : static_cast<uint64_t>(v);
  char buf[16];
  int n = 0;
  do {
    buf[n++] = "0123456789ABCDEF"[bits & 15u];
    bits >>= 4;
  } while (bits != 0);
  std::string out;
  out.reserve(static_cast<size_t>(digits > n ? digits : n));
  if (digits > n) out.append(static_cast<size_t>(digits - n), '0');
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

bool TryStrToInt(std::string_view s, int32_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size()) return false;
  if (s[i] == '$') {
    // Hex digits give a 32-bit pattern, so $80000000..$FFFFFFFF are the negative numbers
    // (as Free Pascal reads them). With a sign, the digits are a magnitude instead: -$80000000
    // is the smallest Integer, and -$FFFFFFFF fails rather than wrapping around to 1.
    ++i;
    if (i >= s.size()) return false;
    uint64_t mag = 0;
    for (; i < s.size(); ++i) {
      int h = HexValue(s[i]);
      if (h < 0) return false;
      mag = mag * 16 + static_cast<uint64_t>(h);
      if (mag > 0xFFFFFFFFu) return false;
    }
    if (neg) {
      if (mag > 0x80000000u) return false;
      out = static_cast<int32_t>(-static_cast<int64_t>(mag));
    } else {
      out = static_cast<int32_t>(static_cast<uint32_t>(mag));
    }
    return true;
  }
  // Nine digits cannot pass the range, so only longer texts check it digit by digit.
  int64_t mag = 0;
  if (s.size() - i <= 9) {
    for (; i < s.size(); ++i) {
      const unsigned d = unsigned(static_cast<unsigned char>(s[i])) - '0';
      if (d > 9) return false;
      mag = mag * 10 + d;
    }
  } else {
    for (; i < s.size(); ++i) {
      const unsigned d = unsigned(static_cast<unsigned char>(s[i])) - '0';
      if (d > 9) return false;
      mag = mag * 10 + d;
      if (mag > 2147483648LL) return false;
    }
  }
  int64_t v = neg ? -mag : mag;
  if (v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(std::string_view s) {
  int32_t v;
  if (!TryStrToInt(s, v)) {
    std::string msg;
    msg.reserve(s.size() + 24);
    msg += '"';
    msg += s;
    msg += "\" is an invalid integer";
    RaiseConvertError(std::move(msg));
  }
  return v;
}

bool TryStrToFloat(std::string_view s, double& out) {
  // Validated here rather than by from_chars so that "inf", "nan", hex floats and a
  // leading '+' are judged by one grammar: [+-] digits [. [digits]] | [+-] . digits,
  // then an optional exponent [eE] [+-] digits.
  const char* p = s.data();
  const char* end = p + s.size();
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
  }
  const char* numStart = p;
  int intDigits = 0, fracDigits = 0;
  // The decimal position of the first non-zero digit relative to the point tells an
  // underflow from an overflow when from_chars reports a value out of range.
  long long firstNonZeroPos = 0;
  bool seenNonZero = false;
  while (p < end && *p >= '0' && *p <= '9') {
    if (!seenNonZero && *p != '0') seenNonZero = true;
    if (seenNonZero) ++firstNonZeroPos;
    ++intDigits;
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && *p >= '0' && *p <= '9') {
      if (!seenNonZero) {
        if (*p != '0') seenNonZero = true;
        else --firstNonZeroPos;
      }
      ++fracDigits;
      ++p;
    }
  }
  if (intDigits + fracDigits == 0) return false;
  long long exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < end && (*p == '+' || *p == '-')) {
      eneg = *p == '-';
      ++p;
    }
    if (p >= end) return false;
    for (; p < end; ++p) {
      if (*p < '0' || *p > '9') return false;
      if (exp < 100000000) exp = exp * 10 + (*p - '0');
    }
    if (eneg) exp = -exp;
  }
  if (p != end) return false;
  double v = 0;
  auto r = std::from_chars(numStart, end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    if (firstNonZeroPos + exp > 0) return false;  // too large for a double
    v = 0.0;                                      // too small: it is zero, as in Free Pascal
  } else if (r.ec != std::errc() || r.ptr != end) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tss
