// tssStdStringFuncs.cpp - the string and encoding functions of the standard library.
#include <algorithm>
#include <vector>

#include "diagnostics/tssErrors.h"
#include "stdlib/tssStdLibInternal.h"

namespace tss::stdlib {
namespace {

// ---- strings -----------------------------------------------------------------------

// Free Pascal trims every byte up to the blank, control characters and NUL included.
inline bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= ' '; }

enum class TTrim { Both, Left, Right };

template <TTrim Side>
class TTrimFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0);
    size_t b = 0, e = s.size();
    if (Side != TTrim::Right)
      while (b < e && IsTrimmed(s[b])) ++b;
    if (Side != TTrim::Left)
      while (e > b && IsTrimmed(s[e - 1])) --e;
    r = b == 0 && e == s.size() ? Unchanged(*v[0]) : Variant(s.substr(b, e - b));
  }
};

inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// StringReplace as Free Pascal's: the first occurrence, or every one with 'a'; 'i' compares
// the ASCII letters without case (as Free Pascal does without a wide-string manager).
class TStringReplaceFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int pat, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0), old = Str(v, 1), repl = Str(v, 2);
    bool all = false, nocase = false;
    if (pat == 1) {
      for (char f : Str(v, 3)) {
        if (f == 'a' || f == 'A') all = true;
        else if (f == 'i' || f == 'I') nocase = true;
        else Fail("StringReplace", std::string("unknown flag '") + f + "' (flags are 'a' and 'i')");
      }
    }
    if (old.empty() || s.size() < old.size()) {
      r = Unchanged(*v[0]);
      return;
    }
    std::string hay, needle;
    std::string_view h = s, n = old;
    if (nocase) {
      hay.resize(s.size());
      std::transform(s.begin(), s.end(), hay.begin(), AsciiUpper);
      needle.resize(old.size());
      std::transform(old.begin(), old.end(), needle.begin(), AsciiUpper);
      h = hay;
      n = needle;
    }
    std::string out;
    size_t from = 0;
    for (;;) {
      const size_t at = h.find(n, from);
      if (at == std::string_view::npos) break;
      CheckLength(Script, (long double)out.size() + (at - from) + repl.size() + (s.size() - at - old.size()));
      out.append(s.data() + from, at - from);
      out.append(repl);
      from = at + old.size();
      if (!all) break;
    }
    if (from == 0 && out.empty()) {
      r = Unchanged(*v[0]);
      return;
    }
    out.append(s.data() + from, s.size() - from);
    r = Variant(std::string_view(out));
  }
};

class TChrFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const int32_t c = Int(v, 0);
    if (c < 0 || c > 255) Fail("Chr", "code " + std::to_string(c) + " is outside 0..255");
    const char ch = char(uint8_t(c));
    r = Variant(std::string_view(&ch, 1));
  }
};

class TOrdFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0);
    if (s.size() != 1) Fail("Ord", "expects one character, got " + std::to_string(s.size()));
    r = Variant(int32_t(uint8_t(s[0])));
  }
};

class TDupeStringFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0);
    const int32_t n = Int(v, 1);
    if (n <= 0 || s.empty()) {
      r = Variant(std::string_view());
      return;
    }
    CheckLength(Script, (long double)s.size() * n);
    std::string out;
    out.reserve(s.size() * size_t(n));
    for (int32_t i = 0; i < n; ++i) out.append(s);
    r = Variant(std::string_view(out));
  }
};

template <bool Left>
class TSideStrFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0);
    const int32_t n = Int(v, 1);
    if (n <= 0) r = Variant(std::string_view());
    else if (size_t(n) >= s.size()) r = Unchanged(*v[0]);
    else r = Variant(Left ? s.substr(0, size_t(n)) : s.substr(s.size() - size_t(n)));
  }
};

class TReverseStringFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    std::string out(Str(v, 0));
    std::reverse(out.begin(), out.end());
    r = Variant(std::string_view(out));
  }
};

// PadLeft(s, n[, c]): s with blanks (or the one character c) in front, n bytes long.
template <bool Left>
class TPadFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int pat, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0);
    const int32_t n = Int(v, 1);
    char fill = ' ';
    if (pat == 1) {
      const std::string_view c = Str(v, 2);
      if (c.size() != 1) Fail(Left ? "PadLeft" : "PadRight", "the fill must be one character");
      fill = c[0];
    }
    if (n <= 0 || size_t(n) <= s.size()) {
      r = Unchanged(*v[0]);
      return;
    }
    CheckLength(Script, n);
    std::string out;
    out.reserve(size_t(n));
    if (!Left) out.append(s);
    out.append(size_t(n) - s.size(), fill);
    if (Left) out.append(s);
    r = Variant(std::string_view(out));
  }
};

enum class TFind { Starts, Ends, Contains };

// Free Pascal's argument orders: StartsStr(sub, s), EndsStr(sub, s), ContainsStr(s, sub).
template <TFind Kind>
class TFindStrFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    if constexpr (Kind == TFind::Starts) {
      r = Variant(Str(v, 1).starts_with(Str(v, 0)));
    } else if constexpr (Kind == TFind::Ends) {
      r = Variant(Str(v, 1).ends_with(Str(v, 0)));
    } else {
      // Free Pascal finds the empty string nowhere.
      const std::string_view sub = Str(v, 1);
      r = Variant(!sub.empty() && Str(v, 0).find(sub) != std::string_view::npos);
    }
  }
};

class TSplitFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0), sep = Str(v, 1);
    if (sep.empty()) Fail("Split", "the separator is empty");
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
      const size_t at = s.find(sep, from);
      if (at == std::string_view::npos) break;
      parts.push_back(s.substr(from, at - from));
      from = at + sep.size();
    }
    parts.push_back(s.substr(from));
    r = StringArray(Script, parts);
  }
};

class TJoinFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const Variant& arr = *v[0];
    if (arr.DimCount() != 1) Fail("Join", "the array must have one dimension");
    const std::string_view sep = Str(v, 1);
    std::string out;
    const size_t n = arr.ElementCount();
    for (size_t i = 0; i < n; ++i) {
      if (i) out.append(sep);
      arr.GetElement(i).AppendTo(out);  // as Send writes it
      CheckLength(Script, out.size());
    }
    r = Variant(std::string_view(out));
  }
};

// ---- encodings ---------------------------------------------------------------------

class THtmlEncodeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0);
    // Text without a special character, the common case, is shared as it is.
    if (s.find_first_of("&<>\"'") == std::string_view::npos) {
      r = Unchanged(*v[0]);
      return;
    }
    if (Script && s.size() * 6 > Script->Limits.MaxStringLength) CheckLength(Script, HtmlEncodedSize(s));
    thread_local std::string buf;
    buf.clear();
    HtmlEncodeTo(buf, s);
    r = Variant(std::string_view(buf));
    if (buf.capacity() > (size_t(1) << 20)) std::string().swap(buf);
  }
};

template <std::string (*Code)(std::string_view), int Growth>
class TCodeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    CheckLength(Script, (long double)Str(v, 0).size() * Growth / 3);
    r = Variant(std::string_view(Code(Str(v, 0))));
  }
};

}  // namespace

void AddStringFunctions(TtssStdLib& lib) {
  constexpr int32_t I = atINTEGER, S = atSTRING, B = atBOOLEAN, AS = atARRAY | atSTRING;
  constexpr int32_t ANYARRAY = atARRAY | atValueMask;
  lib.AddF(new TTrimFunc<TTrim::Both>("Trim", S, {S}));
  lib.AddF(new TTrimFunc<TTrim::Left>("TrimLeft", S, {S}));
  lib.AddF(new TTrimFunc<TTrim::Right>("TrimRight", S, {S}));
  lib.AddF(new TStringReplaceFunc("StringReplace", S, {S, S, S}))->AddArgs({S, S, S, S});
  lib.AddF(new TChrFunc("Chr", S, {I}));
  lib.AddF(new TOrdFunc("Ord", I, {S}));
  lib.AddF(new TDupeStringFunc("DupeString", S, {S, I}));
  lib.AddF(new TSideStrFunc<true>("LeftStr", S, {S, I}));
  lib.AddF(new TSideStrFunc<false>("RightStr", S, {S, I}));
  lib.AddF(new TReverseStringFunc("ReverseString", S, {S}));
  lib.AddF(new TPadFunc<true>("PadLeft", S, {S, I}))->AddArgs({S, I, S});
  lib.AddF(new TPadFunc<false>("PadRight", S, {S, I}))->AddArgs({S, I, S});
  lib.AddF(new TFindStrFunc<TFind::Starts>("StartsStr", B, {S, S}));
  lib.AddF(new TFindStrFunc<TFind::Ends>("EndsStr", B, {S, S}));
  lib.AddF(new TFindStrFunc<TFind::Contains>("ContainsStr", B, {S, S}));
  lib.AddF(new TSplitFunc("Split", AS, {S, S}));
  lib.AddF(new TJoinFunc("Join", S, {ANYARRAY, S}));
  lib.AddF(new THtmlEncodeFunc("HtmlEncode", S, {S}));
  lib.AddF(new TCodeFunc<UrlEncode, 9>("UrlEncode", S, {S}));
  lib.AddF(new TCodeFunc<UrlDecode, 3>("UrlDecode", S, {S}));
  lib.AddF(new TCodeFunc<Base64Encode, 5>("Base64Encode", S, {S}));
  lib.AddF(new TCodeFunc<Base64Decode, 3>("Base64Decode", S, {S}));
}

}  // namespace tss::stdlib
