// tssSysUtils.h - the run-time routines the engine and its libraries format, convert and
// compute with: number and date formatting, integer parsing, calendar arithmetic,
// Power, the process-wide pseudo-random generator, and locale-aware case and collation.
// Behaviour follows Free Pascal 3.2 ({$mode delphi}, DefaultFormatSettings) unless a
// comment on the routine says otherwise.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "../platform/tssExport.h"

namespace tss {

// The product's format settings. Their values are documented where they are defined.
struct TFormatSettings {
  char DecimalSeparator;
  char ThousandSeparator;
  char DateSeparator;
  char TimeSeparator;
  char ListSeparator;
  uint8_t CurrencyFormat;
  uint8_t NegCurrFormat;
  uint8_t CurrencyDecimals;
  std::string CurrencyString;
  std::string ShortDateFormat;
  std::string LongDateFormat;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortMonthNames[12];
  std::string LongMonthNames[12];
  std::string ShortDayNames[7];
  std::string LongDayNames[7];
  int TwoDigitYearCenturyWindow;
};

TSS_API const TFormatSettings& DefaultFormatSettings();

enum class TFloatFormat { ffGeneral = 0, ffExponent = 1, ffFixed = 2, ffNumber = 3, ffCurrency = 4 };

// General format, up to 15 significant digits, '.' separator: 0.5, 2, 1E20, 1.5E-7.
TSS_API std::string FloatToStr(double v);
TSS_API std::string FloatToStrF(double v, TFloatFormat format, int precision, int digits);

// One argument of Format.
struct TFormatArg {
  enum class Kind : uint8_t { Int, Float, String };
  Kind kind;
  int64_t i = 0;
  double f = 0.0;
  std::string_view s{};
  static TFormatArg Of(int64_t v) { TFormatArg a{Kind::Int}; a.i = v; return a; }
  static TFormatArg Of(double v) { TFormatArg a{Kind::Float}; a.f = v; return a; }
  static TFormatArg Of(std::string_view v) { TFormatArg a{Kind::String}; a.s = v; return a; }
};

// The directive language %[index:][-][width][.precision]type, types d u e f g n m p s x.
// A directive that does not fit its argument raises EConvertError.
TSS_API std::string Format(std::string_view fmt, std::span<const TFormatArg> args);
TSS_API std::string FormatDateTime(std::string_view fmt, double dateTime);

// Accepts an optionally signed decimal number or '$' with hex digits, inside the 32-bit
// range, and nothing else (no blanks, no wrap-around); raises EConvertError otherwise.
TSS_API int32_t StrToInt(std::string_view s);
TSS_API bool TryStrToInt(std::string_view s, int32_t& out);
TSS_API std::string IntToStr(int64_t v);
TSS_API std::string IntToHex(int64_t v, int digits);
// A decimal integer or a '.' float, whatever the host locale; false when it is neither.
TSS_API bool TryStrToFloat(std::string_view s, double& out);

// Dates are days since 1899-12-30, the fraction being the time of day, local time.
TSS_API bool IsLeapYear(int year);
TSS_API double EncodeDate(uint16_t year, uint16_t month, uint16_t day);
TSS_API double EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec);
TSS_API bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, double& out);
TSS_API void DecodeDate(double dt, uint16_t& year, uint16_t& month, uint16_t& day);
TSS_API void DecodeTime(double dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
TSS_API double IncMonth(double dt, int months);
TSS_API double Now();
TSS_API double Time();

// Raises EInvalidOp / EOverflow instead of returning NaN or infinity.
TSS_API double Power(double base, double exponent);

// The process-wide generator: a 32-bit seed fixes the whole sequence; safe to draw from
// on several threads at once.
TSS_API void RandSeed(uint32_t seed);
TSS_API uint32_t GetRandSeed();
TSS_API void Randomize();
TSS_API double Random();              // [0, 1)
TSS_API int32_t RandomInt(int32_t n); // [0, n); 0 for n <= 0
TSS_API double RandG(double mean, double stddev);

// Byte strings are UTF-8. The plain forms touch ASCII letters only; the Ansi forms use
// full Unicode case mapping and collation (root locale unless SetLocale chose another).
TSS_API std::string UpperCase(std::string_view s);
TSS_API std::string LowerCase(std::string_view s);
TSS_API std::string AnsiUpperCase(std::string_view s);
TSS_API std::string AnsiLowerCase(std::string_view s);
TSS_API int AnsiCompareStr(std::string_view a, std::string_view b);
TSS_API void SetLocale(const char* icuLocaleName);

}  // namespace tss
