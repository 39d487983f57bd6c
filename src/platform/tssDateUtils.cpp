// tssDateUtils.cpp - calendar arithmetic on TDateTime values (days since 1899-12-30, the
// fraction being the time of day), the local clock, and FormatDateTime's pattern language.
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"

namespace tss {

namespace {

constexpr double kMSecsPerDay = 86400000.0;
// Day numbers of 0001-01-01 and 9999-12-31 relative to 1899-12-30.
constexpr double kMinDate = -693593.0;
constexpr double kMaxDateTime = 2958465.99999999;
// 1970-01-01 relative to 1899-12-30.
constexpr int64_t kUnixEpochDay = 25569;

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (valid year, month, day).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// A date before 1899-12-30 counts its time of day away from zero: -1.25 is 1899-12-29
// 06:00. This joins a day number and a time of day under that rule.
double ComposeDateTime(double date, double time) {
  double t = std::fabs(time - std::trunc(time));
  return date < 0 ? std::trunc(date) - t : std::trunc(date) + t;
}

uint32_t MillisecondOfDay(double dt) {
  if (!std::isfinite(dt)) return 0;
  double d = dt * kMSecsPerDay;
  // Finite dates beyond 1e300 days overflow to infinity here; they have no time of day.
  if (!std::isfinite(d)) return 0;
  d += d < 0 ? -0.5 : 0.5;
  // fmod is exact, so even day numbers far outside the calendar cannot overflow.
  return static_cast<uint32_t>(std::fmod(std::fabs(std::trunc(d)), kMSecsPerDay));
}

// 1 = Sunday. Free Pascal takes the day from the truncated value, not from the rounded one
// DecodeDate uses, so 0.99999999999 is a Saturday dated 1899-12-31.
int DayOfWeek(double dt) {
  if (!(std::fabs(dt) < 9e18)) return 1;  // NaN or beyond any int64 day number
  int64_t r = (static_cast<int64_t>(std::trunc(dt)) - 1) % 7;
  return static_cast<int>(r <= -1 ? r + 8 : r + 1);
}

std::string TwoOrMore(unsigned v, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::string s;
  if (width > n) s.append(static_cast<size_t>(width - n), '0');
  while (n > 0) s += buf[--n];
  return s;
}

bool StartsWithNoCase(const char* p, const char* end, const char* word) {
  for (; *word; ++word, ++p) {
    if (p >= end) return false;
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != *word) return false;
  }
  return true;
}

struct DateParts {
  uint16_t year, month, day, hour, minute, second, msec;
  int dayOfWeek;  // 1 = Sunday
};

class DateFormatter {
 public:
  DateFormatter(const DateParts& p, const TFormatSettings& fs) : p_(p), fs_(fs) {}

  void Run(std::string_view fmt, int nesting, bool timeFlag) {
    // Patterns nest one level deep only (the settings' formats inside the caller's).
    if (nesting > 1) return;
    const char* cur = fmt.data();
    const char* end = cur + fmt.size();
    // Any unquoted am/pm token anywhere in the pattern turns every hour into 12-hour form.
    bool clock12 = false;
    for (const char* q = cur; q < end; ++q) {
      if (*q == '\'' || *q == '"') {
        char quote = *q++;
        while (q < end && *q != quote) ++q;
        if (q >= end) break;
      } else if ((*q == 'a' || *q == 'A') &&
                 (StartsWithNoCase(q, end, "A/P") || StartsWithNoCase(q, end, "AMPM") ||
                  StartsWithNoCase(q, end, "AM/PM"))) {
        clock12 = true;
        break;
      }
    }
    char lastToken = ' ';
    while (cur < end) {
      char token = *cur;
      if (token >= 'a' && token <= 'z') token = static_cast<char>(token - 'a' + 'A');
      const char* p = cur + 1;
      switch (token) {
        case '\'':
        case '"': {
          while (p < end && *p != *cur) ++p;
          out_.append(cur + 1, p);  // an unterminated quote runs to the end
          cur = p < end ? p + 1 : end;
          continue;
        }
        case 'A':
          if (StartsWithNoCase(cur, end, "AMPM")) {
            out_ += p_.hour < 12 ? fs_.TimeAMString : fs_.TimePMString;
            cur += 4;
          } else if (StartsWithNoCase(cur, end, "AM/PM")) {
            // Written as in the pattern: "am/pm" gives "am" or "pm".
            out_.append(p_.hour < 12 ? cur : cur + 3, 2);
            cur += 5;
          } else if (StartsWithNoCase(cur, end, "A/P")) {
            out_ += p_.hour < 12 ? cur[0] : cur[2];
            cur += 3;
          } else {
            RaiseConvertError("Illegal character in format string");
          }
          continue;
        case '/':
          out_ += fs_.DateSeparator;
          ++cur;
          continue;
        case ':':
          out_ += fs_.TimeSeparator;
          ++cur;
          continue;
        case ' ': case 'C': case 'D': case 'H': case 'M': case 'N':
        case 'S': case 'T': case 'Y': case 'Z': case 'F':
          break;
        default:
          // Free Pascal writes other characters upper-cased ("x" gives "X").
          out_ += token;
          ++cur;
          continue;
      }
      while (p < end && (*p == token || (*p >= 'a' && *p <= 'z' && *p - 'a' + 'A' == token))) ++p;
      const int count = static_cast<int>(p - cur);
      switch (token) {
        case ' ':
          out_.append(cur, p);
          break;
        case 'Y':
          out_ += count > 2 ? TwoOrMore(p_.year, 4) : TwoOrMore(p_.year % 100u, 2);
          break;
        case 'M':
          // Right after an hour (or inside a time format) m means minutes.
          if (lastToken == 'H' || timeFlag) {
            out_ += TwoOrMore(p_.minute, count == 1 ? 0 : 2);
          } else if (count <= 2) {
            out_ += TwoOrMore(p_.month, count == 1 ? 0 : 2);
          } else if (p_.month >= 1 && p_.month <= 12) {
            out_ += count == 3 ? fs_.ShortMonthNames[p_.month - 1] : fs_.LongMonthNames[p_.month - 1];
          }
          break;
        case 'D':
          switch (count) {
            case 1: out_ += TwoOrMore(p_.day, 0); break;
            case 2: out_ += TwoOrMore(p_.day, 2); break;
            case 3: out_ += fs_.ShortDayNames[p_.dayOfWeek - 1]; break;
            case 4: out_ += fs_.LongDayNames[p_.dayOfWeek - 1]; break;
            case 5: Run(fs_.ShortDateFormat, nesting + 1, false); break;
            default: Run(fs_.LongDateFormat, nesting + 1, false); break;
          }
          break;
        case 'H': {
          unsigned h = p_.hour;
          if (clock12) {
            h %= 12;
            if (h == 0) h = 12;
          }
          out_ += TwoOrMore(h, count == 1 ? 0 : 2);
          break;
        }
        case 'N':
          out_ += TwoOrMore(p_.minute, count == 1 ? 0 : 2);
          break;
        case 'S':
          out_ += TwoOrMore(p_.second, count == 1 ? 0 : 2);
          break;
        case 'Z':
          out_ += TwoOrMore(p_.msec, count == 1 ? 0 : 3);
          break;
        case 'T':
          Run(count == 1 ? fs_.ShortTimeFormat : fs_.LongTimeFormat, nesting + 1, true);
          break;
        case 'C':
          Run(fs_.ShortDateFormat, nesting + 1, false);
          // The time is left out at midnight (milliseconds do not count).
          if (p_.hour != 0 || p_.minute != 0 || p_.second != 0) {
            out_ += ' ';
            Run(fs_.LongTimeFormat, nesting + 1, true);
          }
          break;
        case 'F':
          Run(fs_.ShortDateFormat, nesting + 1, false);
          out_ += ' ';
          Run(fs_.LongTimeFormat, nesting + 1, true);
          break;
        default:
          break;
      }
      lastToken = token;
      cur = p;
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  const DateParts& p_;
  const TFormatSettings& fs_;
  std::string out_;
};

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, double& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  out = static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDay);
  return true;
}

double EncodeDate(uint16_t year, uint16_t month, uint16_t day) {
  double d;
  if (!TryEncodeDate(year, month, day, d)) {
    RaiseConvertError(std::to_string(year) + '-' + std::to_string(month) + '-' + std::to_string(day) +
                      " is not a valid date specification");
  }
  return d;
}

double EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec) {
  if (hour >= 24 || min >= 60 || sec >= 60 || msec >= 1000) {
    RaiseConvertError(std::to_string(hour) + ':' + std::to_string(min) + ':' + std::to_string(sec) + '.' +
                      std::to_string(msec) + " is not a valid time specification");
  }
  return (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / kMSecsPerDay;
}

void DecodeDate(double dt, uint16_t& year, uint16_t& month, uint16_t& day) {
  // Before 0001-01-01 (and for NaN) the parts are all 0, as in Free Pascal.
  if (!(dt > kMinDate - 1)) {
    year = month = day = 0;
    return;
  }
  // Half a millisecond of slack so that a time a hair below midnight is the next day,
  // matching DecodeTime's rounding to the millisecond.
  dt += dt > 0 ? 1.0 / (kMSecsPerDay * 2) : -1.0 / (kMSecsPerDay * 2);
  if (dt > kMaxDateTime) dt = kMaxDateTime;
  int64_t y;
  int m, d;
  CivilFromDays(static_cast<int64_t>(std::trunc(dt)) - kUnixEpochDay, y, m, d);
  year = static_cast<uint16_t>(y);
  month = static_cast<uint16_t>(m);
  day = static_cast<uint16_t>(d);
}

void DecodeTime(double dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec) {
  uint32_t ms = MillisecondOfDay(dt);
  hour = static_cast<uint16_t>(ms / 3600000);
  min = static_cast<uint16_t>(ms / 60000 % 60);
  sec = static_cast<uint16_t>(ms / 1000 % 60);
  msec = static_cast<uint16_t>(ms % 1000);
}

double IncMonth(double dt, int months) {
  uint16_t y, m, d;
  DecodeDate(dt, y, m, d);
  // Free Pascal's arithmetic, kept for the dates it decodes as 0-0-0: whole years first,
  // then the remaining months with a carry into the year.
  int64_t year = y + months / 12;
  int month0 = m + months % 12 - 1;
  if (month0 > 11 || month0 < 0) {
    int s = months >= 0 ? 1 : -1;
    month0 -= s * 12;
    year += s;
  }
  double date = 0;  // a target outside 0001..9999 becomes day 0, as in Free Pascal
  if (year >= 1 && year <= 9999 && month0 >= 0 && month0 <= 11) {
    int month = month0 + 1;
    int day = std::min<int>(d, DaysInMonth(static_cast<int>(year), month));
    if (day >= 1) date = static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDay);
  }
  return ComposeDateTime(date, dt);
}

namespace {

void LocalNow(DateParts& p) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  p.year = static_cast<uint16_t>(tm.tm_year + 1900);
  p.month = static_cast<uint16_t>(tm.tm_mon + 1);
  p.day = static_cast<uint16_t>(tm.tm_mday);
  p.hour = static_cast<uint16_t>(tm.tm_hour);
  p.minute = static_cast<uint16_t>(tm.tm_min);
  // A leap second shows as 59.
  p.second = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  p.msec = static_cast<uint16_t>(tv.tv_usec / 1000);
}

}  // namespace

double Now() {
  DateParts p;
  LocalNow(p);
  double date = 0;
  TryEncodeDate(p.year, p.month, p.day, date);
  return ComposeDateTime(date, EncodeTime(p.hour, p.minute, p.second, p.msec));
}

double Time() {
  DateParts p;
  LocalNow(p);
  return EncodeTime(p.hour, p.minute, p.second, p.msec);
}

std::string FormatDateTime(std::string_view fmt, double dateTime) {
  DateParts p;
  DecodeDate(dateTime, p.year, p.month, p.day);
  DecodeTime(dateTime, p.hour, p.minute, p.second, p.msec);
  p.dayOfWeek = DayOfWeek(dateTime);
  DateFormatter f(p, DefaultFormatSettings());
  f.Run(fmt.empty() ? std::string_view("c") : fmt, 0, false);
  return f.Take();
}

}  // namespace tss
