// tssFormat.cpp - float to text conversion (FloatToStr, FloatToStrF) and the Format
// directive language, rounding in decimal the way Free Pascal does.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"

namespace tss {

namespace {

// Digits d[0].d[1]d[2]... times 10^exp10 of a positive finite double.
struct Decimal {
  char d[24];
  int n;      // significant digits in d, trailing zeros removed (at least 1)
  int exp10;
};

// True when v lies exactly halfway between two multiples of 10^k, with the lower one
// having an even last digit. std::to_chars breaks such ties towards the even digit;
// the scripts expect them rounded away from zero (as Free Pascal and Delphi do), so these
// are the cases that need one extra unit in the last place.
// With v = m * 2^e (m odd), v is a tie at 10^k exactly when 2v/10^k is an odd integer,
// which happens iff e == k-1 and, for k > 0, 5^k divides m. The lower neighbour's last
// digit is (2v/10^k - 1)/2, even iff 2v/10^k = m/5^k (or m*5^-k) is 1 mod 4, i.e. m is.
bool TieRoundsDownToEven(double v, int k) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int biased = static_cast<int>((bits >> 52) & 0x7FF);
  int e;
  if (biased == 0) {
    e = -1074;
  } else {
    m |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  if (m == 0) return false;
  int tz = std::countr_zero(m);
  m >>= tz;
  e += tz;
  if (e != k - 1) return false;
  if (k > 0) {
    if (k > 22) return false;  // 5^23 exceeds any 53-bit mantissa
    uint64_t p5 = 1;
    for (int i = 0; i < k; ++i) p5 *= 5;
    if (m % p5 != 0) return false;
  }
  return (m & 3u) == 1u;
}

// Free Pascal's float-to-text conversion rounds twice: first to `need` significant digits
// (17 for a Double, 21 when Format sees the value as an Extended), ties to even, then
// that digit string to the digits asked for, ties away from zero, with one more quirk
// (RoundsUpAnyway). FloatToStr's text is printed by every script, so the general and
// exponent formats reproduce this exactly instead of rounding the binary value once.
constexpr int kDoubleDigits = 17;
constexpr int kExtendedDigits = 21;
// Format's fixed, number and currency directives round as FloatToStrF does, from the
// Double's own 17-digit image: the two routines give one text for one value, and a
// script's 2.675 prints as the 2.68 its author wrote (an invoice total of 2.67 would be a
// wrong amount). Free Pascal's Format widens a Double argument to Extended and rounds its
// 21 digits instead, so there a Double variable holding 2.675 prints as 2.67.
constexpr int kFixedFormatDigits = kDoubleDigits;

struct DigitImage {
  char d[24];
  int n;       // digits Free Pascal keeps after the first rounding
  int exp10;   // d[0] is at 10^exp10
};

// How many of the `need` digits Free Pascal keeps: a rounding that carried drops the
// zeros it produced, and a value with fewer digits keeps only its own (integer digits
// included). Only the quirk below depends on this, so it is worked out only when needed,
// from the exact expansion (a double has at most 767 significant digits).
int KeptDigits(double a, int need, const DigitImage& img) {
  char buf[800];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 780);
  char digits[784];
  int n = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  bool roundedUp = exp10 != img.exp10 || std::memcmp(digits, img.d, static_cast<size_t>(need)) != 0;
  if (roundedUp) {
    int k = need;
    while (k > 1 && img.d[k - 1] == '0') --k;
    return k;
  }
  int last = n - 1;
  while (last > 0 && digits[last] == '0') --last;
  int exactLen = std::max(last + 1, exp10 + 1);
  return std::min(need, exactLen);
}

// Free Pascal rounds "...4 9...9 8x" (a 4, then nines, then an 8 or 9 as the last but one
// kept digit) up, guessing that such a tail is a decimal ...5 seen through binary.
bool RoundsUpAnyway(const char* d, int n, int at) {
  if (d[at] != '4' || at >= n - 3 || d[n - 2] < '8') return false;
  for (int i = n - 3; i > at; --i)
    if (d[i] != '9') return false;
  return true;
}

// Reads to_chars' scientific output ("d[.ddd]e+dd" or "e-ddd") into its digits and decimal exponent.
int ParseScientific(const char* p, const char* end, char* digits, int& exp10) {
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.')
    for (++p; *p != 'e'; ++p) digits[n++] = *p;
  const bool negative = p[1] == '-';
  int e = 0;
  for (p += 2; p < end; ++p) e = e * 10 + (*p - '0');
  exp10 = negative ? -e : e;
  return n;
}

// Rounds a positive finite v to sig (2..17) significant digits the way Free Pascal does.
void ToSignificant(double v, int sig, int need, Decimal& out) {
  DigitImage img;
  char buf[48];
  // The shortest digits that read back as v come cheap. When there are no more than sig
  // (at most 15) of them they are the answer: the first rounding moves v by far less than
  // half a unit of the sig-th digit. When there are exactly `need` (17) they are the first
  // rounding itself, to_chars rounding its last digit correctly.
  // A subnormal has fewer bits than its shortest digits suggest, so it takes the long way.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  int n = ParseScientific(buf, r.ptr, img.d, img.exp10);
  const bool normal = v >= std::numeric_limits<double>::min();
  if (normal && n <= sig && sig <= 15) {
    std::memcpy(out.d, img.d, static_cast<size_t>(n));
    out.n = n;
    out.exp10 = img.exp10;
    return;
  }
  // FloatToStr's case, 16 shortest digits: they are v rounded to 16 digits, and rounding
  // those to 15 agrees with rounding the 17-digit image unless the 16th digit is a 5.
  const bool sixteen = n == 16 && sig == 15 && need == kDoubleDigits && img.d[15] != '5';
  if (sixteen) img.d[n++] = '0';
  if (n != need) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, need - 1);
    n = ParseScientific(buf, r.ptr, img.d, img.exp10);
  }
  img.n = n;
  int exp10 = img.exp10;
  bool up = false;
  if (sig < need) {
    char round = img.d[sig];
    if (round >= '5') {
      up = true;
    } else if (round == '4' && sig + 1 < need && img.d[sig + 1] == '9') {
      up = RoundsUpAnyway(img.d, KeptDigits(v, need, img), sig);
    }
  }
  int k = std::min(sig, need);
  std::memcpy(out.d, img.d, static_cast<size_t>(k));
  if (up) {
    int i = k - 1;
    while (i >= 0 && out.d[i] == '9') out.d[i--] = '0';
    if (i >= 0) {
      ++out.d[i];
    } else {
      out.d[0] = '1';
      ++exp10;
    }
  }
  while (k > 1 && out.d[k - 1] == '0') --k;
  out.n = k;
  out.exp10 = exp10;
}

// Appends "Nan", "+Inf" or "-Inf" (Free Pascal's texts) and returns true for non-finite v.
bool AppendSpecial(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "Nan";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

// The general format: plain notation while the exponent is in (-6, sig), otherwise
// d.dddE[-]x with trailing zeros removed; "0" for both zeros.
void AppendGeneral(double v, int sig, int need, char ds, std::string& out) {
  if (AppendSpecial(v, out)) return;
  if (v == 0) {
    out += '0';
    return;
  }
  Decimal dec;
  ToSignificant(std::fabs(v), sig, need, dec);
  char buf[64];
  int n = 0;
  if (v < 0) buf[n++] = '-';
  int e = dec.exp10;
  if (e > -6 && e < sig) {
    if (e >= 0) {
      for (int i = 0; i <= e; ++i) buf[n++] = i < dec.n ? dec.d[i] : '0';
      if (dec.n > e + 1) {
        buf[n++] = ds;
        for (int i = e + 1; i < dec.n; ++i) buf[n++] = dec.d[i];
      }
    } else {
      buf[n++] = '0';
      buf[n++] = ds;
      for (int i = 0; i < -e - 1; ++i) buf[n++] = '0';
      for (int i = 0; i < dec.n; ++i) buf[n++] = dec.d[i];
    }
  } else {
    buf[n++] = dec.d[0];
    if (dec.n > 1) {
      buf[n++] = ds;
      for (int i = 1; i < dec.n; ++i) buf[n++] = dec.d[i];
    }
    buf[n++] = 'E';
    if (e < 0) {
      buf[n++] = '-';
      e = -e;
    }
    n = static_cast<int>(std::to_chars(buf + n, buf + sizeof buf, e).ptr - buf);
  }
  out.append(buf, static_cast<size_t>(n));
}

// Significant digits of the general and exponent formats: Free Pascal never shows fewer
// than 2 nor more than 17 (the digits that identify a double); -1 asks for 17.
int ClampPrecision(int precision) {
  if (precision == -1 || precision > 17) return 17;
  return precision < 2 ? 2 : precision;
}

void AppendExponentFormat(double v, int precision, int digits, int need, char ds, std::string& out) {
  if (AppendSpecial(v, out)) return;
  int sig = ClampPrecision(precision);
  Decimal dec;
  if (v == 0) {
    dec.d[0] = '0';
    dec.n = 1;
    dec.exp10 = 0;
  } else {
    ToSignificant(std::fabs(v), sig, need, dec);
    if (v < 0) out += '-';
  }
  out += dec.d[0];
  out += ds;
  for (int i = 1; i < sig; ++i) out += i < dec.n ? dec.d[i] : '0';
  // The exponent has at least `digits` (at most 4) digits; with none asked for and a
  // zero exponent Free Pascal drops the exponent altogether ("1.0").
  int minDigits = std::clamp(digits, 0, 4);
  int e = dec.exp10;
  if (e == 0 && minDigits == 0) return;
  out += 'E';
  out += e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  char eb[8];
  int en = static_cast<int>(std::to_chars(eb, eb + sizeof eb, e).ptr - eb);
  if (en < minDigits) out.append(static_cast<size_t>(minDigits - en), '0');
  out.append(eb, static_cast<size_t>(en));
}

// The fixed, number and currency formats, as Free Pascal writes them: the value's decimal
// image of `need` significant digits (17 for FloatToStrF's Double, 21 for the Extended that
// Format receives), correctly rounded, is cut after the decimals asked for and rounded half
// away from zero, with the "...4 9...9 8x" round-up of the other formats; decimals past the
// image are zeros. So 2.675 (2.67499999999999982...) is "2.68" from FloatToStrF, whose image
// 2.6749999999999998 ends in that pattern, and "2.67" from Format, whose image
// 2.67499999999999982236 does not.
//
// Free Pascal builds the text in a ShortString; one longer than 255 characters comes out as
// an exponent form ("1.0E+300") instead. That is no fixed-point text at all, so such values
// are written with the exact digits of their binary value here.
constexpr int kMaxFixedText = 255;

// The unsigned text of a finite value: integer digits, then '.' and the decimals when
// there are any. The integer part of the largest double has 309 digits.
struct FixedText {
  char buf[400];
  const char* first = buf;
  int len = 0;
  int intLen = 0;
  bool zero = true;  // every digit is a 0, so no minus sign belongs in front
};

// Drops the digits from position cut on, carrying a round-up into those kept; cut may be 0,
// when a round-up leaves the single digit 1 one place further left.
void CutDigits(DigitImage& img, int cut, bool up) {
  img.n = cut;
  if (!up) return;
  int i = cut - 1;
  while (i >= 0 && img.d[i] == '9') --i;
  if (i < 0) {
    img.d[0] = '1';
    img.n = 1;
    ++img.exp10;
    return;
  }
  ++img.d[i];
  img.n = i + 1;
}

// Free Pascal's digits for a >= 0 with dec decimals; false when its text would be too long.
bool ImageFixed(double a, int dec, int need, bool negative, FixedText& t) {
  DigitImage img;
  img.n = 0;
  img.exp10 = 0;
  bool up = false;
  int cut = 0;
  if (a != 0) {
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    const int ns = ParseScientific(buf, r.ptr, img.d, img.exp10);
    cut = img.exp10 + 1 + dec;
    // The shortest digits s come cheap, and with the cut inside the first 15 digits they
    // decide alone. With up to 15 of them, s is within 1.1 units of the 16th digit of the
    // value; with 16 or 17 they are the value correctly rounded to that many digits. Either
    // way the image differs from s by less than the distance from s to a half at the cut,
    // unless the last digit of s, a 5, is the first one dropped, and (borrowing at most
    // from the last digit of s) it cannot form "4 9...9 8x" at the cut unless s has a 4
    // and a 9 there. Those two cases take the long way, and so does a subnormal, which has
    // fewer bits than its shortest digits suggest.
    const bool fast = a >= std::numeric_limits<double>::min() && ns <= 17 && cut <= 14 &&
                      !(cut >= 0 && cut == ns - 1 && img.d[cut] == '5') &&
                      !(cut >= 0 && cut + 1 < ns && img.d[cut] == '4' && img.d[cut + 1] == '9');
    if (fast) {
      img.n = ns;
      up = cut >= 0 && cut < ns && img.d[cut] >= '5';
    } else {
      r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, need - 1);
      img.n = ParseScientific(buf, r.ptr, img.d, img.exp10);
      cut = img.exp10 + 1 + dec;
      if (cut >= 0 && cut < img.n) {
        const char c = img.d[cut];
        if (c >= '5') {
          up = true;
        } else if (c == '4' && cut + 1 < img.n && img.d[cut + 1] == '9') {
          // An image that ends in a nonzero digit is kept whole; only one that ends in a
          // zero needs the exact expansion to tell how many digits Free Pascal kept.
          const int kept = img.d[img.n - 1] != '0' ? img.n : KeptDigits(a, need, img);
          up = RoundsUpAnyway(img.d, kept, cut);
        }
      }
    }
    if (cut < 0) {
      img.n = 0;  // below half a unit of the last decimal: Free Pascal does not round there
    } else if (cut < img.n) {
      CutDigits(img, cut, up);
    }
  }
  const int k = img.n;
  const int e = img.exp10;
  const int intLen = k > 0 && e >= 0 ? e + 1 : 1;
  if (int(negative) + intLen + (dec > 0 ? dec + 1 : 0) > kMaxFixedText) return false;
  char* p = t.buf;
  if (intLen == 1 && (k == 0 || e < 0)) {
    *p++ = '0';
  } else {
    for (int i = 0; i < intLen; ++i) *p++ = i < k ? img.d[i] : '0';
  }
  if (dec > 0) {
    *p++ = '.';
    for (int j = 0, i = e + 1; j < dec; ++j, ++i) *p++ = k > 0 && i >= 0 && i < k ? img.d[i] : '0';
  }
  t.first = t.buf;
  t.len = static_cast<int>(p - t.buf);
  t.intLen = intLen;
  t.zero = k == 0;
  return true;
}

// The exact binary value of a >= 0 rounded to dec decimals, ties away from zero.
void ExactFixed(double a, int dec, FixedText& t) {
  char* first = t.buf + 1;  // room for a carry out of the first digit
  char* last = std::to_chars(first, t.buf + sizeof t.buf, a, std::chars_format::fixed, dec).ptr;
  if (TieRoundsDownToEven(a, -dec)) {
    char* q = last - 1;
    for (;; --q) {
      if (q < first) {
        *--first = '1';
        break;
      }
      if (*q == '.') continue;
      if (*q != '9') {
        ++*q;
        break;
      }
      *q = '0';
    }
  }
  t.first = first;
  t.len = static_cast<int>(last - first);
  t.intLen = dec > 0 ? t.len - dec - 1 : t.len;
  t.zero = std::all_of(first, last, [](char c) { return c == '0' || c == '.'; });
}

// Appends the text with the locale's separators, grouped by thousands unless fixed.
void AppendAmount(const FixedText& t, bool grouped, const TFormatSettings& fs, std::string& out) {
  const char* s = t.first;
  const int il = t.intLen;
  const char ts = fs.ThousandSeparator;
  if (!grouped || ts == '\0' || il <= 3) {
    out.append(s, static_cast<size_t>(il));
  } else {
    const int head = il % 3 == 0 ? 3 : il % 3;
    out.append(s, static_cast<size_t>(head));
    for (int i = head; i < il; i += 3) {
      out += ts;
      out.append(s + i, 3);
    }
  }
  if (t.len > il) {
    out += fs.DecimalSeparator;
    out.append(s + il + 1, static_cast<size_t>(t.len - il - 1));
  }
}

// Places the amount and the currency string as the locale's currency formats say.
template <class Amount>
void AppendCurrency(bool negative, const TFormatSettings& fs, Amount&& amount, std::string& out) {
  const std::string& cs = fs.CurrencyString;
  if (!negative) {
    switch (fs.CurrencyFormat) {
      case 0: out += cs; amount(); break;
      case 1: amount(); out += cs; break;
      case 2: out += cs; out += ' '; amount(); break;
      default: amount(); out += ' '; out += cs; break;
    }
    return;
  }
  switch (fs.NegCurrFormat) {
    case 0: out += '('; out += cs; amount(); out += ')'; break;
    case 1: out += '-'; out += cs; amount(); break;
    case 2: out += cs; out += '-'; amount(); break;
    case 3: out += cs; amount(); out += '-'; break;
    case 4: out += '('; amount(); out += cs; out += ')'; break;
    case 5: out += '-'; amount(); out += cs; break;
    case 6: amount(); out += '-'; out += cs; break;
    case 7: amount(); out += cs; out += '-'; break;
    case 8: out += '-'; amount(); out += ' '; out += cs; break;
    case 9: out += '-'; out += cs; out += ' '; amount(); break;
    case 10: amount(); out += ' '; out += cs; out += '-'; break;
    case 11: out += cs; out += ' '; amount(); out += '-'; break;
    case 12: out += cs; out += ' '; out += '-'; amount(); break;
    case 13: amount(); out += '-'; out += ' '; out += cs; break;
    case 14: out += '('; out += cs; out += ' '; amount(); out += ')'; break;
    default: out += '('; amount(); out += ' '; out += cs; out += ')'; break;
  }
}

void AppendFixedFormat(double v, TFloatFormat format, int digits, int need, const TFormatSettings& fs,
                       std::string& out) {
  bool negative = std::signbit(v) && !std::isnan(v);
  if (std::isnan(v) || std::isinf(v)) {
    // Free Pascal puts a thousands separator into "+Inf" ("+,Inf"); that is dropped.
    if (format != TFloatFormat::ffCurrency) {
      AppendSpecial(v, out);
      return;
    }
    const char* text = std::isnan(v) ? "Nan" : negative ? "Inf" : "+Inf";
    AppendCurrency(negative, fs, [&] { out += text; }, out);
    return;
  }
  // Free Pascal takes only -1 as "the default"; any negative count is that here, where
  // Free Pascal falls back to an exponent form.
  if (format == TFloatFormat::ffCurrency) {
    if (digits < 0) digits = fs.CurrencyDecimals;
    digits = std::min(digits, 18);
  } else {
    if (digits < 0) digits = 2;
    digits = std::min(digits, format == TFloatFormat::ffNumber ? 17 : 18);
  }
  const double a = std::fabs(v);
  FixedText t;
  if (!ImageFixed(a, digits, need, negative, t)) ExactFixed(a, digits, t);
  if (t.zero) negative = false;
  const bool grouped = format != TFloatFormat::ffFixed;
  if (format != TFloatFormat::ffCurrency) {
    if (negative) out += '-';
    AppendAmount(t, grouped, fs, out);
    return;
  }
  AppendCurrency(negative, fs, [&] { AppendAmount(t, true, fs, out); }, out);
}

void AppendFloatF(double v, TFloatFormat format, int precision, int digits, int need, std::string& out) {
  const TFormatSettings& fs = DefaultFormatSettings();
  switch (format) {
    case TFloatFormat::ffExponent:
      AppendExponentFormat(v, precision, digits, need, fs.DecimalSeparator, out);
      break;
    case TFloatFormat::ffFixed:
    case TFloatFormat::ffNumber:
    case TFloatFormat::ffCurrency:
      AppendFixedFormat(v, format, digits, need, fs, out);
      break;
    default:  // ffGeneral, and any value outside the enumeration
      AppendGeneral(v, ClampPrecision(precision), need, fs.DecimalSeparator, out);
      break;
  }
}

[[noreturn]] void RaiseInvalidFormat(std::string_view fmt) {
  std::string msg = "Invalid format specifier : \"";
  msg += fmt;
  msg += '"';
  RaiseConvertError(std::move(msg));
}

[[noreturn]] void RaiseInvalidArgIndex(std::string_view fmt) {
  std::string msg = "Invalid argument index in format \"";
  msg += fmt;
  msg += '"';
  RaiseConvertError(std::move(msg));
}

bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Appends the hex digits of bits, at least minDigits of them.
void AppendHex(uint64_t bits, int minDigits, std::string& out) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = "0123456789ABCDEF"[bits & 15u];
    bits >>= 4;
  } while (bits != 0);
  if (minDigits > n) out.append(static_cast<size_t>(minDigits - n), '0');
  while (n > 0) out += buf[--n];
}

constexpr int64_t kMaxFormatWidth = int64_t(1) << 24;
constexpr int64_t kMaxFormatOutput = int64_t(1) << 27;

// One directive's parser state. Free Pascal's grammar is %[index:][-][width][.prec]type
// where index, width and prec may each be '*' (taken from the next Int argument); a
// number read before a '-' that is not followed by ':' becomes the width ("%5-d" is "%-5d").
class FormatParser {
 public:
  FormatParser(std::string_view fmt, std::span<const TFormatArg> args) : fmt_(fmt), args_(args) {}

  std::string Run() {
    std::string out;
    out.reserve(fmt_.size() + 16);
    size_t pos = 0;
    const size_t len = fmt_.size();
    while (pos < len) {
      size_t pct = fmt_.find('%', pos);
      if (pct == std::string_view::npos) {
        out.append(fmt_.substr(pos));
        break;
      }
      out.append(fmt_.substr(pos, pct - pos));
      pos_ = pct + 1;
      // Free Pascal silently drops a '%' that ends the format; here it is an error like
      // every other incomplete directive.
      if (pos_ >= len) RaiseInvalidFormat(fmt_);
      if (fmt_[pos_] == '%') {
        out += '%';
        pos = pos_ + 1;
        continue;
      }
      Directive(out);
      // Many large directives together are refused like one huge one.
      if (out.size() > size_t(kMaxFormatOutput)) throw EOutOfMemory();
      pos = pos_ + 1;
    }
    return out;
  }

 private:
  char At(size_t i) const { return i < fmt_.size() ? fmt_[i] : '\0'; }

  // Reads digits or '*' at pos_ into value (-1 when there is neither).
  void ReadInteger(int64_t& value) {
    if (value != -1) return;
    size_t start = pos_;
    int64_t v = 0;
    while (pos_ < fmt_.size() && fmt_[pos_] >= '0' && fmt_[pos_] <= '9') {
      v = v * 10 + (fmt_[pos_] - '0');
      // A width or precision beyond the 32-bit range is refused rather than wrapped.
      if (v > INT32_MAX) RaiseInvalidFormat(fmt_);
      ++pos_;
    }
    if (pos_ >= fmt_.size()) RaiseInvalidFormat(fmt_);
    if (fmt_[pos_] == '*') {
      size_t argN;
      if (index_ == -1) {
        argN = argPos_;
      } else {
        argN = static_cast<size_t>(index_);
        ++index_;
      }
      if (pos_ > start || argN >= args_.size()) RaiseInvalidFormat(fmt_);
      argPos_ = argN + 1;
      const TFormatArg& a = args_[argN];
      if (a.kind != TFormatArg::Kind::Int || !FitsInt32(a.i)) RaiseInvalidFormat(fmt_);
      value = a.i;
      ++pos_;
    } else if (pos_ > start) {
      value = v;
    }
  }

  // The argument a directive of this kind formats: the explicit index or the next one.
  const TFormatArg& Arg(TFormatArg::Kind kind) {
    size_t doArg = index_ == -1 ? argPos_ : static_cast<size_t>(index_);
    argPos_ = doArg + 1;
    if (doArg >= args_.size() || args_[doArg].kind != kind) RaiseInvalidArgIndex(fmt_);
    return args_[doArg];
  }

  void Directive(std::string& out) {
    index_ = -1;
    int64_t width = -1, prec = -1, value = -1;
    if (At(pos_) == ':') {
      value = 0;  // "%:s" is argument 0, as in Delphi
    } else {
      ReadInteger(value);
    }
    if (At(pos_) == ':') {
      index_ = value;
      value = -1;
      ++pos_;
    }
    bool left = false;
    if (At(pos_) == '-') {
      left = true;
      ++pos_;
    }
    ReadInteger(value);
    if (value != -1) width = value;
    if (At(pos_) == '.') {
      ++pos_;
      value = -1;
      ReadInteger(value);
      // "%.f" has precision 0, and so has "%.*f" with -1 (as in Free Pascal); any other
      // negative precision taken from an argument counts as none given.
      prec = value == -1 ? 0 : value < 0 ? -1 : value;
    }
    // A width or precision in the hundreds of millions would build a text of that many
    // bytes: no format asks for that honestly, so it is refused before anything grows.
    if (width > kMaxFormatWidth || width < -kMaxFormatWidth || prec > kMaxFormatWidth) throw EOutOfMemory();
    char type = At(pos_);
    if (type >= 'a' && type <= 'z') type = static_cast<char>(type - 'a' + 'A');
    const size_t start = out.size();
    const int p = static_cast<int>(prec);
    switch (type) {
      case 'D': {
        int64_t v = Arg(TFormatArg::Kind::Int).i;
        char buf[24];
        char* e = std::to_chars(buf, buf + sizeof buf, v).ptr;
        const char* digits = buf;
        if (v < 0) {
          out += '-';
          ++digits;
        }
        int64_t nd = e - digits;
        if (prec > nd) out.append(static_cast<size_t>(prec - nd), '0');
        out.append(digits, static_cast<size_t>(e - digits));
        if (width < 0) width = -width;
        break;
      }
      case 'U': {
        int64_t v = Arg(TFormatArg::Kind::Int).i;
        // The scripts' Integer is 32 bits, so a value that fits shows as a Cardinal.
        uint64_t u = FitsInt32(v) ? static_cast<uint32_t>(static_cast<int32_t>(v)) : static_cast<uint64_t>(v);
        char buf[24];
        char* e = std::to_chars(buf, buf + sizeof buf, u).ptr;
        int64_t nd = e - buf;
        if (prec > nd) out.append(static_cast<size_t>(prec - nd), '0');
        out.append(buf, static_cast<size_t>(e - buf));
        if (width < 0) width = -width;
        break;
      }
      case 'X': {
        int64_t v = Arg(TFormatArg::Kind::Int).i;
        bool narrow = FitsInt32(v);
        uint64_t u = narrow ? static_cast<uint32_t>(static_cast<int32_t>(v)) : static_cast<uint64_t>(v);
        // Free Pascal caps the zero padding at 16 digits for an Integer and 31 for an Int64.
        int cap = narrow ? 16 : 31;
        AppendHex(u, static_cast<int>(std::min<int64_t>(prec, cap)), out);
        break;
      }
      case 'P':
        // %p takes only a pointer, and no argument is one: Free Pascal refuses an integer
        // there like any other argument of the wrong kind.
        RaiseInvalidArgIndex(fmt_);
      case 'E':
        AppendExponentFormat(Arg(TFormatArg::Kind::Float).f, p, 3, kExtendedDigits,
                             DefaultFormatSettings().DecimalSeparator, out);
        break;
      case 'G':
        AppendGeneral(Arg(TFormatArg::Kind::Float).f, ClampPrecision(p), kExtendedDigits,
                      DefaultFormatSettings().DecimalSeparator, out);
        break;
      case 'F':
        AppendFixedFormat(Arg(TFormatArg::Kind::Float).f, TFloatFormat::ffFixed, p, kFixedFormatDigits,
                          DefaultFormatSettings(), out);
        break;
      case 'N':
        AppendFixedFormat(Arg(TFormatArg::Kind::Float).f, TFloatFormat::ffNumber, p, kFixedFormatDigits,
                          DefaultFormatSettings(), out);
        break;
      case 'M':
        AppendFixedFormat(Arg(TFormatArg::Kind::Float).f, TFloatFormat::ffCurrency, p, kFixedFormatDigits,
                          DefaultFormatSettings(), out);
        break;
      case 'S': {
        std::string_view sv = Arg(TFormatArg::Kind::String).s;
        // Lengths count bytes, as Free Pascal's AnsiString does.
        if (prec >= 0 && static_cast<size_t>(prec) < sv.size()) sv = sv.substr(0, static_cast<size_t>(prec));
        out.append(sv);
        break;
      }
      default:
        // Free Pascal repeats the previous directive's text for an unknown type letter.
        RaiseInvalidFormat(fmt_);
    }
    const int64_t added = static_cast<int64_t>(out.size() - start);
    if (width > added) {
      size_t pad = static_cast<size_t>(width - added);
      if (left) {
        out.append(pad, ' ');
      } else {
        out.insert(start, pad, ' ');
      }
    }
  }

  std::string_view fmt_;
  std::span<const TFormatArg> args_;
  size_t pos_ = 0;
  size_t argPos_ = 0;
  int64_t index_ = -1;
};

}  // namespace

std::string FloatToStr(double v) {
  std::string out;
  AppendGeneral(v, 15, kDoubleDigits, DefaultFormatSettings().DecimalSeparator, out);
  return out;
}

std::string FloatToStrF(double v, TFloatFormat format, int precision, int digits) {
  if (digits > kMaxFormatWidth || precision > kMaxFormatWidth) throw EOutOfMemory();
  std::string out;
  AppendFloatF(v, format, precision, digits, kDoubleDigits, out);
  return out;
}

std::string Format(std::string_view fmt, std::span<const TFormatArg> args) {
  return FormatParser(fmt, args).Run();
}

}  // namespace tss
