// tssUtilsLib.cpp - the 43 utility functions and their registration table: mathematics,
// dates and times, strings, number formatting, pseudo-random numbers and OneWay.
// The run-time routines behind them live in platform/tssSysUtils.
#include "utilslib/tssUtilsLib.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/tssException.h"
#include "platform/tssSysUtils.h"
#include "runtime/tssKernelFunc.h"
#include "utilslib/tssUtf8.h"

namespace tss {
namespace {

// Domain errors and overflow end the run instead of carrying NaN or infinity on.

using TVals = const Variant* const*;
// These helpers fetch argument i converted to the type wanted. None of them checks i, so an index
// must fit the argument list registered for the function in AddFunctions.
inline double F(TVals v, size_t i) { return v[i]->AsFloat(); }
inline int32_t I(TVals v, size_t i) { return v[i]->AsInteger(); }
inline std::string S(TVals v, size_t i) { return v[i]->AsString(); }
// Gives the argument itself, unconverted. Views taken from it with RawStr point into that
// argument, so they must not outlive the call.
inline const Variant& V(TVals v, size_t i) { return *v[i]; }

// The string results below are written on the stack and copied once into the value:
// IntToStr, uppercase and lowercase run in loops, where a std::string between would be
// one more allocation and copy for all but the shortest texts.
Variant IntText(int32_t i) {
  // The longest text, "-2147483648", has 11 characters, so to_chars cannot run out of room. It
  // writes no terminating zero; the length comes from r.ptr.
  char buf[12];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  return Variant(std::string_view(buf, size_t(r.ptr - buf)));
}

// The ASCII letters mapped, every other byte kept: the case mappings that ignore the locale.
// Eight bytes at a time: a byte's top bit marks it as a letter of the range From..From+25,
// and that bit shifted down to 0x20 flips the letter's case.
template <char From>
bool MapAsciiInto(char* d, const char* s, size_t n) {
  // Multiplying by kOnes repeats a byte value in all eight bytes of the word, and kTops selects
  // the top bit of each byte.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
  // Adding kBelow sets a byte's top bit from From upwards, and adding kAbove sets it from From+26
  // upwards. For 'a' (0x61) the bytes are 0x1F and 0x05: 'a' + 0x1F = 0x80 sets the bit, 'z'
  // (0x7A) + 0x05 = 0x7F does not, and '{' (0x7B) + 0x05 = 0x80 does.
  constexpr uint64_t kBelow = (0x80u - unsigned(From)) * kOnes, kAbove = (0x80u - unsigned(From) - 26u) * kOnes;
  uint64_t changed = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy allows any alignment of s. The byte order of the machine does not matter, because
    // every byte is treated alone and goes back to its own place.
    std::memcpy(&w, s + i, 8);
    const uint64_t low = w & ~kTops;  // each byte below 0x80, so the additions carry nowhere
    // A top bit survives where the byte has reached From, has not passed From+25 and was below
    // 0x80 to begin with. Without ~w, a byte such as 0xE1 would count as 'a', since its low seven
    // bits are 0x61.
    const uint64_t hits = (low + kBelow) & ~(low + kAbove) & ~w & kTops;
    // 0x80 >> 2 is 0x20, still inside the same byte, so no neighbour is touched: 0x61 ^ 0x20 =
    // 0x41 turns 'a' into 'A'.
    w ^= hits >> 2;
    changed |= hits;
    std::memcpy(d + i, &w, 8);
  }
  // The last n % 8 bytes go one at a time, so nothing is read or written beyond n.
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // One comparison covers both ends of the range: a byte below From gives a negative difference,
    // which becomes a huge unsigned number and fails the test.
    const unsigned hit = unsigned(c - static_cast<unsigned char>(From)) < 26u ? 0x20u : 0u;
    d[i] = char(c ^ hit);
    changed |= hit;
  }
  // True if at least one letter was mapped. The output is written in full either way, so a caller
  // may ignore it and keep its input when the result is false.
  return changed != 0;
}

// From names the first letter of the range to be replaced: 'a' gives upper case, 'A' lower case.
// The argument is handed back as it is only if it is a varString already; another type gets a new
// string value even when no letter changed.
template <char From>
Variant MapAscii(const Variant& v) {
  const std::string_view s = v.RawStr();
  constexpr size_t kOnStack = 256;
  if (s.size() > kOnStack) {
    std::string out(s.size(), '\0');
    // The mapping must stay the first operand, because it also fills out. With the type test in
    // front, a value of another type would skip it and the result would be zero bytes.
    if (!MapAsciiInto<From>(out.data(), s.data(), s.size()) && v.VType() == varString) return v;
    return Variant(std::string_view(out));
  }
  char buf[kOnStack];
  // Nothing to map: the text is shared, not copied.
  if (!MapAsciiInto<From>(buf, s.data(), s.size()) && v.VType() == varString) return v;
  return Variant(std::string_view(buf, s.size()));
}

// The locale's case map of the well-formed UTF-8 runs of s; a byte that starts no
// well-formed sequence is kept as it is (the collation library would write U+FFFD for
// it, changing the string's length and merging distinct strings).
std::string AnsiMapCase(std::string_view s, bool upper) {
  size_t bad = FirstInvalidUtf8(s);
  if (bad == std::string_view::npos) return upper ? AnsiUpperCase(s) : AnsiLowerCase(s);
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (;;) {
    const std::string_view run = s.substr(from, bad - from);
    if (!run.empty()) out += upper ? AnsiUpperCase(run) : AnsiLowerCase(run);
    if (bad == s.size()) break;
    out += s[bad];
    from = bad + 1;
    const size_t next = FirstInvalidUtf8(s.substr(from));
    bad = next == std::string_view::npos ? s.size() : from + next;
  }
  return out;
}

// The collation orders what it can read; strings it cannot tell apart because one holds
// bytes that are not UTF-8 go by byte value, so that only equal strings compare 0.
int AnsiCompare(std::string_view a, std::string_view b) {
  const int r = AnsiCompareStr(a, b);
  if (r != 0 || a == b) return r;
  if (FirstInvalidUtf8(a) == std::string_view::npos && FirstInvalidUtf8(b) == std::string_view::npos) return r;
  return a < b ? -1 : 1;
}

// Round and Trunc keep the low 32 bits of the 64-bit result, wrapping like the
// platform's integer conversion.
int32_t Low32(double d) {
  // The range is tested before the cast, since converting a double that does not fit int64_t is
  // undefined. The upper bound is 2^63, which no longer fits, hence >=; the lower bound -2^63 does
  // fit, hence <.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) RaiseInvalidOp();
  int64_t v = int64_t(d);
  // Going through unsigned types drops the high half: 4294967297.0 gives 1, and 3000000000.0 gives
  // -1294967296.
  return int32_t(uint32_t(uint64_t(v)));
}

// OneWay's fold-index table: 8 rows of 6 indexes into the 8-byte fold buffer.
constexpr uint8_t kOneWayTable[8][6] = {
    {0, 3, 6, 1, 4, 7}, {1, 5, 2, 6, 3, 0}, {2, 7, 4, 0, 5, 1}, {3, 1, 7, 5, 0, 6},
    {4, 2, 0, 7, 6, 3}, {5, 0, 3, 2, 7, 4}, {6, 4, 1, 3, 2, 5}, {7, 6, 5, 4, 1, 2},
};

// Folds the text into the eight bytes of k, then computes each byte of h from six of them, chosen
// by one row of kOneWayTable, and writes h as 16 hex digits. There is no other input or state, so
// equal texts give equal results; changing the table or a step changes the result for texts
// already converted.
std::string OneWay(std::string_view s) {
  // Bytes after the 255th have no influence on the result.
  if (s.size() > 255) s = s.substr(0, 255);
  uint8_t k[8] = {}, h[8] = {};
  // Bytes whose positions differ by a multiple of 8 share a slot: positions 0, 8 and 16 are
  // combined by XOR in k[0].
  for (size_t p = 0; p < s.size(); ++p) k[p % 8] ^= uint8_t(s[p]);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The operation depends on the value h[i] has reached so far, so the order of the indexes
      // within a row matters.
      uint8_t c = h[i], kk = k[kOneWayTable[i][j]];
      switch (c % 3) {
        case 0: h[i] = uint8_t(c ^ kk); break;
        // The product is formed as unsigned and cut to its low byte: c = 100 leaves remainder 1,
        // and with kk = 3 the result is 300 % 256 = 44.
        case 1: h[i] = uint8_t((unsigned(c) * kk) % 256); break;
        default: h[i] = uint8_t((unsigned(c) + kk) % 256); break;
      }
    }
  }
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  for (int i = 0; i < 8; ++i) {
    // The low half of the byte comes first, so 0x41 is written as "14", the reverse of ordinary
    // hex notation.
    r += hex[h[i] & 15];
    r += hex[h[i] >> 4];
  }
  return r;
}

// Strings a script builds stay below the engine's limit, also when a width or a digit
// count asks for more.
void CheckLength(TTessera* scr, long long n) {
  // Without a script to ask, the limit is 2^30 characters.
  const size_t limit = scr ? scr->Limits.MaxStringLength : size_t(1) << 30;
  // A negative n has to be sorted out before the cast, where it would turn into a huge size. A
  // length equal to the limit is still accepted.
  if (n > 0 && size_t(n) > limit) RaiseRTE(TMsg::rteStringTooLong, {(long long)limit});
}

// The largest width or precision written in a format piece; '*' takes the value.
long long LargestWidth(std::string_view piece, const Variant& value) {
  // cur is the number being read and most the largest so far. In "%10.3f" the digits bring cur to
  // 10, the point sets it back to 0, the 3 follows and f ends the directive, so the answer is 10.
  long long most = 0, cur = 0;
  bool in = false;
  for (char c : piece) {
    if (c == '%') {
      in = true;
      cur = 0;
    } else if (in && c >= '0' && c <= '9') {
      // The cap at 2^40 keeps a long row of digits from overflowing cur, while the number stays
      // far above the 2^30 default limit.
      cur = std::min<long long>(cur * 10 + (c - '0'), 1LL << 40);
      most = std::max(most, cur);
    } else if (in && c == '*') {
      // A negative value leaves most unchanged, as most starts at 0.
      if (value.IsInteger()) most = std::max<long long>(most, value.RawInt());
    } else if (in && (c == '.' || c == ':' || c == '-')) {
      cur = 0;
    } else {
      in = false;
    }
  }
  // Zero means that no width or precision was found, which CheckLength lets pass.
  return most;
}

// The cast is unchecked. It relies on the argument being registered with atVAR, as the second of
// insert and the first of delete are.
TVarExpr* VarArg(TArgs a, size_t i) { return static_cast<TVarExpr*>(a[i]); }

// The pieces of format: each carries one directive and the literal text after it.
std::string FormatPieces(TTessera* scr, TVals args, size_t argc) {
  // Cuts the pattern before every '%' but the first and formats one piece per value. With
  // "a%db%sc", 5 and "x", the first '%' sets a = 2 and s = "db%sc"; the next one gives b = 3, so
  // len = 4 and the piece is "a%db". Then t = "%sc", s = "sc", a = 1, b = 3 and len = 3 gives the
  // piece "%sc". The result is "a5bxc".
  const std::string pattern = S(args, 0);
  std::string t = pattern, s = pattern, result;
  size_t pa = s.find('%');
  size_t a = pa == std::string::npos ? 0 : pa + 1;
  s.erase(0, a);
  // Output is produced per value, so a call with the pattern alone gives an empty string.
  if (argc < 2) return std::string();
  for (size_t vi = 1; vi < argc; ++vi) {
    size_t pb = s.find('%');
    // With no further '%', b is one past the end of s, which makes len reach to the end of t.
    size_t b = pb == std::string::npos ? s.size() + 1 : pb + 1;
    size_t len = a + b - 1;
    // Matters once the pattern is used up: with t and s empty, len comes out as 1 and is cut to 0,
    // so a surplus value meets an empty piece.
    if (len > t.size()) len = t.size();
    std::string piece = t.substr(0, len);
    const Variant& v = V(args, vi);
    // Done before Format is called, so that an excessive width is refused before any text of that
    // size is built.
    CheckLength(scr, LargestWidth(piece, v));
    TFormatArg fa;
    if (v.IsInteger())
      fa = TFormatArg::Of(int64_t(v.RawInt()));
    else if (v.IsDouble())
      fa = TFormatArg::Of(v.RawDouble());
    else {
      // A string value enters Format with its first 255 bytes at most.
      std::string_view sv = v.RawStr();
      if (sv.size() > 255) sv = sv.substr(0, 255);
      fa = TFormatArg::Of(sv);
    }
    result += Format(piece, std::span<const TFormatArg>(&fa, 1));
    t.erase(0, len);
    s.erase(0, b > s.size() ? s.size() : b);
    // From the second round on, t begins with the '%' that s has already lost, so t is one
    // character ahead of s.
    a = 1;
  }
  return result;
}

// One class per script function, named after what it computes.
class TAbsFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  // The work is done on a double, so an integer argument gives a floating result too.
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(std::fabs(F(v, 0))); }
};

class TRoundFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  // nearbyint follows the current rounding mode. In the default mode halves go to the even
  // neighbour: 2.5 gives 2 and 3.5 gives 4.
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(Low32(std::nearbyint(F(v, 0)))); }
};

class TTruncFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  // Cuts towards zero, so -2.7 gives -2, and then wraps to 32 bits in Low32.
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(Low32(std::trunc(F(v, 0)))); }
};

// The float functions of one float, as kernels the lowered form calls straight.
double IntK(double x) { return std::trunc(x); }
double FracK(double x) { return x - std::trunc(x); }
double ExpK(double x) { return CheckFloat(std::exp(x)); }
double LnK(double x) {
  if (!(x > 0)) RaiseInvalidOp();
  return CheckFloat(std::log(x));
}
double SqrK(double x) { return CheckFloat(x * x); }
double SqrtK(double x) {
  if (x < 0) RaiseInvalidOp();
  return std::sqrt(x);
}
double SinK(double x) { return CheckFloat(std::sin(x)); }
double CosK(double x) { return CheckFloat(std::cos(x)); }
double TanK(double x) { return CheckFloat(std::tan(x)); }

class TPowerFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(Power(F(v, 0), F(v, 1))); }
};

class TLogNFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    double base = F(v, 0), y = F(v, 1);
    // Base 1 is excluded because its logarithm is 0 and would be the divisor below.
    if (!(base > 0) || base == 1.0 || !(y > 0)) RaiseInvalidOp();
    // The base is the first argument: LogN(2, 8) is ln 8 / ln 2, about 3.
    r = Variant(CheckFloat(std::log(y) / std::log(base)));
  }
};

class TPiFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(3.1415926535897932385); }
};

class TNowFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(Now()); }
};

class TTimeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(Time()); }
};

class TEncodeDateFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    // The casts keep the low 16 bits of each argument, so 65537 reaches EncodeDate as 1 and -1 as
    // 65535.
    r = Variant(EncodeDate(uint16_t(I(v, 0)), uint16_t(I(v, 1)), uint16_t(I(v, 2))));
  }
};

class TEncodeTimeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    r = Variant(EncodeTime(uint16_t(I(v, 0)), uint16_t(I(v, 1)), uint16_t(I(v, 2)), uint16_t(I(v, 3))));
  }
};

class TIncMonthFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(IncMonth(F(v, 0), I(v, 1))); }
};

class TIsLeapYearFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(IsLeapYear(I(v, 0))); }
};

class TFormatDateTimeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    // The temporary string lives until the end of the statement, so the view stays valid while the
    // Variant is built from it.
    r = Variant(std::string_view(FormatDateTime(S(v, 0), F(v, 1))));
  }
};

class TInsertFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, [[maybe_unused]] Variant& r) override {
    std::string src = S(v, 0);
    TVarExpr* target = VarArg(a, 1);
    // The text is read through the variable's expression, and the result goes back the same way
    // with SetValue. r is left alone, as the function is registered without a result.
    std::string s = target->Eval().AsString();
    int32_t index = I(v, 2);
    // index counts from 1. Inserting "X" into "abc" at 2 gives at = 1 and "aXbc"; an index below 1
    // puts it in front, and 9 is cut to 3, giving "abcX".
    size_t at = index < 1 ? 0 : std::min(size_t(index - 1), s.size());
    // Checked before the variable is assigned, so it keeps its old text when the limit is
    // exceeded.
    CheckLength(Script, (long long)(s.size() + src.size()));
    s.insert(at, src);
    target->SetValue(Variant(std::string_view(s)));
  }
};

class TDeleteFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, [[maybe_unused]] Variant& r) override {
    TVarExpr* target = VarArg(a, 0);
    std::string s = target->Eval().AsString();
    int32_t index = I(v, 1), count = I(v, 2);
    // index counts from 1, and one outside the text, or a count below 1, removes nothing. erase
    // stops at the end of the text by itself: "abcdef" with 2 and 3 becomes "aef". Testing index
    // >= 1 first keeps a negative number out of the cast.
    if (index >= 1 && size_t(index) <= s.size() && count > 0) s.erase(size_t(index - 1), size_t(count));
    target->SetValue(Variant(std::string_view(s)));
  }
};

class TCopyFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    std::string_view s = V(v, 0).RawStr();
    int32_t index = I(v, 1), count = I(v, 2);
    // Raising the index does not shorten the count: copying 2 characters of "abc" from -1 gives
    // "ab". The cast in the next test relies on index being at least 1.
    if (index < 1) index = 1;
    if (size_t(index) > s.size() || count <= 0)
      r = Variant(std::string_view());
    else if (index == 1 && size_t(count) >= s.size() && V(v, 0).VType() == varString)
      r = V(v, 0);  // the whole text: shared, not copied
    else
      r = Variant(s.substr(size_t(index - 1), size_t(count)));
  }
};

class TPosFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    std::string_view sub = V(v, 0).RawStr(), s = V(v, 1).RawStr();
    // A one-character needle, the common case, is a plain byte search.
    size_t p = sub.size() == 1 ? s.find(sub[0]) : sub.empty() ? std::string_view::npos : s.find(sub);
    // Positions count from 1, which leaves 0 for "not found": "c" in "abc" is found at 2 and
    // reported as 3. An empty needle also reports 0, because the search is skipped for it; find
    // itself would return position 0, reported as 1.
    r = Variant(int32_t(p == std::string_view::npos ? 0 : p + 1));
  }
};

class TStrToIntFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    // Only a text that is no integer goes the way that raises.
    int32_t i;
    const std::string_view s = V(v, 0).RawStr();
    r = Variant(TryStrToInt(s, i) ? i : StrToInt(s));
  }
};

class TIntToStrFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = IntText(I(v, 0)); }
};

class TFormatFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    // a.size() includes the pattern, so the values to format are arguments 1 to a.size() - 1.
    r = Variant(std::string_view(FormatPieces(Script, v, a.size())));
  }
};

class TFloatToStrFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(std::string_view(FloatToStr(F(v, 0)))); }
};

class TFloatToStrFFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    int32_t fmt = I(v, 1);
    // The number comes from the script, so its range is tested before it is cast to TFloatFormat.
    if (fmt < 0 || fmt > 4) throw EConvertError("Invalid float format " + std::to_string(fmt));
    // Both the precision and the digit count can lengthen the text; testing the larger covers the
    // two.
    CheckLength(Script, std::max<long long>(I(v, 2), I(v, 3)));
    r = Variant(std::string_view(FloatToStrF(F(v, 0), TFloatFormat(fmt), I(v, 2), I(v, 3))));
  }
};

class TIntToHexFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    CheckLength(Script, I(v, 1));
    r = Variant(std::string_view(IntToHex(I(v, 0), I(v, 1))));
  }
};

class TUpperCaseFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  // The template argument is the range to be changed, not the target: 'a' turns lower case into
  // upper case.
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = MapAscii<'a'>(V(v, 0)); }
};

class TLowerCaseFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = MapAscii<'A'>(V(v, 0)); }
};

class TAnsiUpperCaseFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    r = Variant(std::string_view(AnsiMapCase(V(v, 0).RawStr(), true)));
  }
};

class TAnsiLowerCaseFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    r = Variant(std::string_view(AnsiMapCase(V(v, 0).RawStr(), false)));
  }
};

class TCompareStrFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    std::string_view x = V(v, 0).RawStr(), y = V(v, 1).RawStr();
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) {
        // The result is the difference of the first unequal bytes, not just a sign: "a" against
        // "c" gives -2. The casts to uint8_t make bytes from 0x80 up sort after ASCII, even where
        // char is signed.
        r = Variant(int32_t(uint8_t(x[i])) - int32_t(uint8_t(y[i])));
        return;
      }
    }
    // Reached when one text begins with the other or they are equal. The lengths decide, so "abc"
    // against "ab" gives 1 and equal texts give 0.
    r = Variant(int32_t(int64_t(x.size()) - int64_t(y.size())));
  }
};

class TAnsiCompareStrFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    r = Variant(int32_t(AnsiCompare(V(v, 0).RawStr(), V(v, 1).RawStr())));
  }
};

class TRandGFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(RandG(F(v, 0), F(v, 1))); }
};

class TRandomFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override {
    // pat tells which registered argument list the call matched: 0 is the empty one, where there
    // is no v[0] to read. The integer from RandomInt becomes a double because both forms share the
    // result type F8.
    r = pat == 0 ? Variant(Random()) : Variant(double(RandomInt(I(v, 0))));
  }
};

class TRandomizeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, [[maybe_unused]] Variant& r) override { Randomize(); }
};

class TRandSeedFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  // The cast maps negative seeds to the upper half of the unsigned range: -1 becomes 4294967295.
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, [[maybe_unused]] Variant& r) override { RandSeed(uint32_t(I(v, 0))); }
};

class TOneWayFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast([[maybe_unused]] int pat, [[maybe_unused]] TArgs a, [[maybe_unused]] const Variant* const* v, Variant& r) override { r = Variant(std::string_view(OneWay(V(v, 0).RawStr()))); }
};

}  // namespace

// Seeds the generator on creation, so a script need not call Randomize first. A repeatable
// sequence needs RandSeed after this point.
TtssUtilsLib::TtssUtilsLib(TComponent* owner) : TtssLib(owner) { Randomize(); }
TtssUtilsLib::~TtssUtilsLib() = default;

void TtssUtilsLib::AddFunctions() {
  constexpr int32_t I4 = atINTEGER, F8 = atFLOAT, S16 = atSTRING, B2 = atBOOLEAN, V1 = atVOID;
  AddF(new TAbsFunc("Abs", atMULT, {atMULT}));
  AddF(new TRoundFunc("Round", I4, {F8}));
  AddF(new TTruncFunc("Trunc", I4, {F8}));
  AddF(new detail::TFloatKernelFunc("Int", F8, {F8}, &IntK));
  AddF(new detail::TFloatKernelFunc("Frac", F8, {F8}, &FracK));
  AddF(new detail::TFloatKernelFunc("Exp", F8, {F8}, &ExpK));
  AddF(new detail::TFloatKernelFunc("Ln", F8, {F8}, &LnK));
  AddF(new TPowerFunc("Power", F8, {F8, F8}));
  AddF(new TLogNFunc("LogN", F8, {F8, F8}));
  AddF(new detail::TFloatKernelFunc("Sqr", F8, {F8}, &SqrK));
  AddF(new detail::TFloatKernelFunc("Sqrt", F8, {F8}, &SqrtK));
  AddF(new detail::TFloatKernelFunc("Sin", F8, {F8}, &SinK));
  AddF(new detail::TFloatKernelFunc("Cos", F8, {F8}, &CosK));
  AddF(new detail::TFloatKernelFunc("Tan", F8, {F8}, &TanK));
  AddF(new TPiFunc("Pi", F8, {}));
  AddF(new TNowFunc("now", F8, {}));
  AddF(new TTimeFunc("time", F8, {}));
  AddF(new TEncodeDateFunc("encodedate", F8, {I4, I4, I4}));
  AddF(new TEncodeTimeFunc("encodetime", F8, {I4, I4, I4, I4}));
  AddF(new TIncMonthFunc("incmonth", F8, {F8, I4}));
  AddF(new TIsLeapYearFunc("isleapyear", B2, {I4}));
  AddF(new TFormatDateTimeFunc("formatdatetime", S16, {S16, F8}));
  AddF(new TInsertFunc("insert", V1, {S16, atVAR | S16, I4}));
  AddF(new TDeleteFunc("delete", V1, {atVAR | S16, I4, I4}));
  AddF(new TCopyFunc("copy", S16, {S16, I4, I4}));
  AddF(new TPosFunc("pos", I4, {S16, S16}));
  AddF(new TStrToIntFunc("StrToInt", I4, {S16}));
  AddF(new TIntToStrFunc("IntToStr", S16, {I4}));
  AddF(new TFormatFunc("format", S16, {S16, atOPEN | atADD}));
  AddF(new TFloatToStrFunc("FloatToStr", S16, {F8}));
  AddF(new TFloatToStrFFunc("floattostrf", S16, {F8, I4, I4, I4}));
  AddF(new TIntToHexFunc("inttohex", S16, {I4, I4}));
  AddF(new TUpperCaseFunc("uppercase", S16, {S16}));
  AddF(new TLowerCaseFunc("lowercase", S16, {S16}));
  AddF(new TAnsiUpperCaseFunc("ansiuppercase", S16, {S16}));
  AddF(new TAnsiLowerCaseFunc("ansilowercase", S16, {S16}));
  AddF(new TCompareStrFunc("comparestr", I4, {S16, S16}));
  AddF(new TAnsiCompareStrFunc("ansicomparestr", I4, {S16, S16}));
  AddF(new TRandGFunc("RandG", F8, {F8, F8}));
  TFunction* rnd = AddF(new TRandomFunc("Random", F8, {}));
  rnd->AddArgs({I4});
  AddF(new TRandomizeFunc("Randomize", V1, {}));
  AddF(new TRandSeedFunc("RandSeed", V1, {I4}));
  AddF(new TOneWayFunc("OneWay", S16, {S16}));
  for (TFunction* fn : OwnFunctions) fn->RunsNoHostCode = true;
}

}  // namespace tss
