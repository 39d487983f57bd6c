// tssStdLib.cpp - the standard library's function classes and registration table:
// strings, encodings, JSON, regular expressions, hashes and tokens. The routines behind
// the encodings, the JSON reader and the pattern cache are in the other files here.
#include "stdlib/tssStdLib.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "diagnostics/tssErrors.h"
#include "diagnostics/tssStrings.h"
#include "platform/tssException.h"
#include "stdlib/tssStdLibInternal.h"

namespace tss {
namespace {

using namespace stdlib;
using TVals = const Variant* const*;

inline std::string_view Str(TVals v, size_t i) { return v[i]->RawStr(); }
inline int32_t Int(TVals v, size_t i) { return v[i]->AsInteger(); }

[[noreturn]] void Fail(const char* fn, const std::string& what) { RaiseRTEText(std::string(fn) + ": " + what); }

// Strings a script builds stay below the engine's limit.
void CheckLength(const TTessera* scr, long double n) {
  const size_t limit = scr ? scr->Limits.MaxStringLength : size_t(1) << 30;
  if (n > (long double)limit) RaiseRTE(TMsg::rteStringTooLong, {(long long)limit});
}

TtssStdLib::TState& StateOf(const TFunction* fn) { return static_cast<TtssStdLib*>(fn->Lib)->State(); }

// A string array of the pieces, bounds 0 .. count - 1, as SetArray makes them.
Variant StringArray(const TTessera* scr, const std::vector<std::string_view>& parts) {
  const size_t n = parts.size();
  if (scr && (n > scr->Limits.MaxArrayElements || n * sizeof(Variant) > scr->Limits.MaxArrayBytes))
    RaiseRTE(TMsg::rteArrayTooLarge, {std::to_string(n)});
  const int32_t high = int32_t(n) - 1;
  Variant a = Variant::CreateArray(std::span<const int32_t>(&high, 1), varOleStr);
  std::vector<Variant>& strs = a.MutableArrayRep()->strs;
  for (size_t i = 0; i < n; ++i) strs[i] = Variant(parts[i], varOleStr);
  return a;
}

// The script-visible text of a value, as Send writes it.
void AppendText(std::string& out, const Variant& v) { v.AppendTo(out); }

// ---- strings -------------------------------------------------------------------------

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
    if (b == 0 && e == s.size() && v[0]->VType() == varString) r = *v[0];
    else r = Variant(s.substr(b, e - b));
  }
};

inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// StringReplace as Free Pascal's: the first occurrence, or every one with 'a'; 'i' compares
// the ASCII letters without case (as Free Pascal does without a wide-string manager).
class TStringReplaceFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int pat, TArgs a, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0), old = Str(v, 1), repl = Str(v, 2);
    bool all = false, nocase = false;
    if (pat == 1) {
      for (char f : Str(v, 3)) {
        if (f == 'a' || f == 'A') all = true;
        else if (f == 'i' || f == 'I') nocase = true;
        else Fail("StringReplace", std::string("unknown flag '") + f + "' (flags are 'a' and 'i')");
      }
    }
    (void)a;
    if (old.empty() || s.size() < old.size()) {
      r = *v[0];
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
      r = *v[0];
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
    else if (size_t(n) >= s.size()) r = *v[0];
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
      r = *v[0];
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
      AppendText(out, arr.GetElement(i));
      CheckLength(Script, out.size());
    }
    r = Variant(std::string_view(out));
  }
};

// ---- encodings -----------------------------------------------------------------------

class THtmlEncodeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0);
    // Text without a special character, the common case, is shared as it is.
    if (s.find_first_of("&<>\"'") == std::string_view::npos && v[0]->VType() == varString) {
      r = *v[0];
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

// ---- JSON ----------------------------------------------------------------------------

void JsonNumberTo(std::string& out, double d) {
  if (!std::isfinite(d)) Fail("JsonEncode", "JSON has no infinite or NaN numbers");
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view t(buf, size_t(res.ptr - buf));
  out.append(t);
  if (t.find_first_of(".e") == std::string_view::npos) out.append(".0");  // stays a float when read back
}

void JsonValueTo(std::string& out, const Variant& v) {
  if (v.IsString()) JsonQuoteTo(out, v.RawStr(), "JsonEncode");
  else if (v.IsInteger()) out.append(std::to_string(v.RawInt()));
  else if (v.IsDouble()) JsonNumberTo(out, v.RawDouble());
  else if (v.IsBoolean()) out.append(v.RawBool() ? "true" : "false");
  else if (v.IsEmpty()) out.append("null");
  else JsonQuoteTo(out, v.AsString(), "JsonEncode");
}

// Dimension d (from 1) of the elements from offset on, nested as arrays of arrays with
// the first index outermost.
void JsonArrayTo(const TTessera* scr, std::string& out, const Variant& a, int d, size_t offset, size_t stride) {
  const int dims = a.DimCount();
  const size_t n = size_t(int64_t(a.HighBound(d)) + 1);
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    if (d == dims) JsonValueTo(out, a.GetElement(offset + i * stride));
    else JsonArrayTo(scr, out, a, d + 1, offset + i * stride, stride * n);
    CheckLength(scr, out.size());
  }
  out += ']';
}

class TJsonEncodeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    std::string out;
    if (v[0]->IsArray()) JsonArrayTo(Script, out, *v[0], 1, 0, 1);
    else JsonValueTo(out, *v[0]);
    CheckLength(Script, out.size());
    r = Variant(std::string_view(out));
  }
};

const TJson* Lookup(const TFunction* fn, TVals v, const char* name) {
  const TJson& doc = StateOf(fn).Json.Parse(*v[0], name);
  return JsonFind(doc, Str(v, 1), name);
}

class TJsonGetFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const TJson* j = Lookup(this, v, "JsonGet");
    if (!j || j->is_null()) {
      r = Variant(std::string_view());
    } else if (j->is_string()) {
      r = Variant(std::string_view(j->get_ref<const std::string&>()));
    } else if (j->is_boolean()) {
      r = Variant(j->get<bool>());
    } else if (j->is_number_integer() || j->is_number_unsigned()) {
      if (j->is_number_unsigned()) {
        const uint64_t u = j->get<uint64_t>();
        r = u <= uint64_t(INT32_MAX) ? Variant(int32_t(u)) : Variant(double(u));
      } else {
        const int64_t x = j->get<int64_t>();
        r = std::in_range<int32_t>(x) ? Variant(int32_t(x)) : Variant(double(x));
      }
    } else if (j->is_number_float()) {
      r = Variant(j->get<double>());
    } else {
      const std::string text = j->dump();
      CheckLength(Script, text.size());
      r = Variant(std::string_view(text));
    }
  }
};

class TJsonCountFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const TJson* j = Lookup(this, v, "JsonCount");
    r = Variant(int32_t(j && (j->is_array() || j->is_object()) ? std::min<size_t>(j->size(), INT32_MAX) : 0));
  }
};

class TJsonKeysFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const TJson* j = Lookup(this, v, "JsonKeys");
    std::vector<std::string_view> keys;
    std::vector<std::string> indexes;
    if (j && j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    } else if (j && j->is_array()) {
      indexes.reserve(j->size());
      for (size_t i = 0; i < j->size(); ++i) indexes.push_back(std::to_string(i));
      for (const std::string& k : indexes) keys.push_back(k);
    }
    r = StringArray(Script, keys);
  }
};

class TJsonTypeFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const TJson* j = Lookup(this, v, "JsonType");
    const char* t = !j                ? ""
                    : j->is_object()  ? "object"
                    : j->is_array()   ? "array"
                    : j->is_string()  ? "string"
                    : j->is_number()  ? "number"
                    : j->is_boolean() ? "boolean"
                                      : "null";
    r = Variant(t);
  }
};

// ---- regular expressions -------------------------------------------------------------

// A subject that pcre2 may read: never a null pointer, also for the empty string.
inline std::string_view Subject(std::string_view s) { return s.data() ? s : std::string_view("", 0); }

class TRegexMatchFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    TRegexCache& rc = StateOf(this).Regex;
    TRegexCache::TEntry& e = rc.Get(Subject(Str(v, 1)), "RegexMatch");
    r = Variant(rc.Match(e, Subject(Str(v, 0)), 0, 0, "RegexMatch") >= 0);
  }
};

class TRegexFindFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int pat, TArgs, TVals v, Variant& r) override {
    TRegexCache& rc = StateOf(this).Regex;
    TRegexCache::TEntry& e = rc.Get(Subject(Str(v, 1)), "RegexFind");
    const int32_t group = pat == 1 ? Int(v, 2) : 0;
    uint32_t groups = 0;
    pcre2_pattern_info(e.code, PCRE2_INFO_CAPTURECOUNT, &groups);
    if (group < 0 || uint32_t(group) > groups)
      Fail("RegexFind", "group " + std::to_string(group) + " is outside 0.." + std::to_string(groups));
    const std::string_view s = Subject(Str(v, 0));
    const int n = rc.Match(e, s, 0, 0, "RegexFind");
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(e.data);
    if (n < 0 || group >= n || ov[2 * group] == PCRE2_UNSET) {
      r = Variant(std::string_view());
      return;
    }
    r = Variant(s.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
  }
};

class TRegexReplaceFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    TRegexCache& rc = StateOf(this).Regex;
    TRegexCache::TEntry& e = rc.Get(Subject(Str(v, 1)), "RegexReplace");
    const std::string_view s = Subject(Str(v, 0)), repl = Subject(Str(v, 2));
    const size_t limit = Script ? Script->Limits.MaxStringLength : size_t(1) << 30;
    std::string out(std::min(s.size() + s.size() / 2 + 64, limit + 1), '\0');
    const uint32_t opts = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    for (int round = 0;; ++round) {
      PCRE2_SIZE len = out.size();
      const int rc2 = pcre2_substitute(e.code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, opts, e.data,
                                       rc.MatchContext(), reinterpret_cast<PCRE2_SPTR>(repl.data()), repl.size(),
                                       reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc2 == PCRE2_ERROR_NOMEMORY && round == 0) {
        CheckLength(Script, len);
        out.assign(len, '\0');
        continue;
      }
      if (rc2 < 0) RaiseRegexError("RegexReplace", rc2);
      if (rc2 == 0 && v[0]->VType() == varString) {
        r = *v[0];
        return;
      }
      CheckLength(Script, len);
      r = Variant(std::string_view(out.data(), len));
      return;
    }
  }
};

// The pieces between the matches. An empty match splits only where it leaves a piece on
// both sides, so a pattern that can match nothing still makes no empty pieces of its own.
class TRegexSplitFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    TRegexCache& rc = StateOf(this).Regex;
    TRegexCache::TEntry& e = rc.Get(Subject(Str(v, 1)), "RegexSplit");
    const std::string_view s = Subject(Str(v, 0));
    std::vector<std::string_view> parts;
    size_t pieceStart = 0, start = 0;
    const auto nextChar = [&](size_t p) {
      ++p;
      while (p < s.size() && (uint8_t(s[p]) & 0xC0) == 0x80) ++p;
      return p;
    };
    while (start <= s.size()) {
      if (rc.Match(e, s, start, 0, "RegexSplit") < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(e.data);
      const size_t ms = ov[0], me = ov[1];
      if (me == ms && (ms == pieceStart || ms >= s.size())) {
        start = nextChar(ms);
        continue;
      }
      parts.push_back(s.substr(pieceStart, ms - pieceStart));
      pieceStart = me;
      start = me > ms ? me : nextChar(ms);
    }
    parts.push_back(s.substr(std::min(pieceStart, s.size())));
    r = StringArray(Script, parts);
  }
};

// ---- hashes and tokens ---------------------------------------------------------------

Variant Hex(const unsigned char* bin, size_t n) {
  char buf[2 * 64 + 1];
  sodium_bin2hex(buf, sizeof buf, bin, n);
  return Variant(std::string_view(buf, 2 * n));
}

class TSha256Func final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view s = Str(v, 0);
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    r = Hex(h, sizeof h);
  }
};

class THmacSha256Func final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view key = Str(v, 0), s = Str(v, 1);
    crypto_auth_hmacsha256_state st;
    unsigned char h[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    crypto_auth_hmacsha256_final(&st, h);
    sodium_memzero(&st, sizeof st);
    r = Hex(h, sizeof h);
  }
};

constexpr int32_t kMaxTokenBytes = 1024;

class TRandomTokenFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const int32_t n = Int(v, 0);
    if (n < 1 || n > kMaxTokenBytes)
      Fail("RandomToken", std::to_string(n) + " bytes asked, 1.." + std::to_string(kMaxTokenBytes) + " allowed");
    unsigned char bin[kMaxTokenBytes];
    randombytes_buf(bin, size_t(n));
    char text[kMaxTokenBytes * 4 / 3 + 4];
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    sodium_bin2base64(text, sizeof text, bin, size_t(n), variant);
    r = Variant(std::string_view(text, sodium_base64_ENCODED_LEN(size_t(n), variant) - 1));
  }
};

// Argon2id with the costs the session table hashes its passwords with.
constexpr unsigned long long kPwdOps = 2;
constexpr size_t kPwdMem = size_t(19) * 1024 * 1024;

class TPasswordHashFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view pwd = Str(v, 0);
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, pwd.data() ? pwd.data() : "", pwd.size(), kPwdOps, kPwdMem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
      throw EOutOfMemory();
    r = Variant(std::string_view(out));
  }
};

class TPasswordVerifyFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    const std::string_view pwd = Str(v, 0), hash = Str(v, 1);
    // A text that is no hash string verifies nothing.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES || hash.find('\0') != std::string_view::npos) {
      r = Variant(false);
      return;
    }
    char h[crypto_pwhash_STRBYTES] = {};
    std::memcpy(h, hash.data(), hash.size());
    r = Variant(crypto_pwhash_str_verify(h, pwd.data() ? pwd.data() : "", pwd.size()) == 0);
  }
};

void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw Exception("libsodium could not be initialised");
}

}  // namespace

TtssStdLib::TtssStdLib(TComponent* owner) : TtssLib(owner), state_(std::make_unique<TState>()) { EnsureSodium(); }
TtssStdLib::~TtssStdLib() {
  // The functions go before the state they reach.
  SetScript(nullptr);
}

void TtssStdLib::AddFunctions() {
  constexpr int32_t I = atINTEGER, S = atSTRING, B = atBOOLEAN, AS = atARRAY | atSTRING;
  constexpr int32_t VALUE = atADD | atBOOLEAN, ANYARRAY = atARRAY | atValueMask;
  const size_t first = OwnFunctions.size();
  // Strings.
  AddF(new TTrimFunc<TTrim::Both>("Trim", S, {S}));
  AddF(new TTrimFunc<TTrim::Left>("TrimLeft", S, {S}));
  AddF(new TTrimFunc<TTrim::Right>("TrimRight", S, {S}));
  AddF(new TStringReplaceFunc("StringReplace", S, {S, S, S}))->AddArgs({S, S, S, S});
  AddF(new TChrFunc("Chr", S, {I}));
  AddF(new TOrdFunc("Ord", I, {S}));
  AddF(new TDupeStringFunc("DupeString", S, {S, I}));
  AddF(new TSideStrFunc<true>("LeftStr", S, {S, I}));
  AddF(new TSideStrFunc<false>("RightStr", S, {S, I}));
  AddF(new TReverseStringFunc("ReverseString", S, {S}));
  AddF(new TPadFunc<true>("PadLeft", S, {S, I}))->AddArgs({S, I, S});
  AddF(new TPadFunc<false>("PadRight", S, {S, I}))->AddArgs({S, I, S});
  AddF(new TFindStrFunc<TFind::Starts>("StartsStr", B, {S, S}));
  AddF(new TFindStrFunc<TFind::Ends>("EndsStr", B, {S, S}));
  AddF(new TFindStrFunc<TFind::Contains>("ContainsStr", B, {S, S}));
  AddF(new TSplitFunc("Split", AS, {S, S}));
  AddF(new TJoinFunc("Join", S, {ANYARRAY, S}));
  // Encodings.
  AddF(new THtmlEncodeFunc("HtmlEncode", S, {S}));
  AddF(new TCodeFunc<UrlEncode, 9>("UrlEncode", S, {S}));
  AddF(new TCodeFunc<UrlDecode, 3>("UrlDecode", S, {S}));
  AddF(new TCodeFunc<Base64Encode, 5>("Base64Encode", S, {S}));
  AddF(new TCodeFunc<Base64Decode, 3>("Base64Decode", S, {S}));
  // JSON.
  AddF(new TJsonEncodeFunc("JsonEncode", S, {atALL}));
  AddF(new TJsonGetFunc("JsonGet", VALUE, {S, S}));
  AddF(new TJsonCountFunc("JsonCount", I, {S, S}));
  AddF(new TJsonKeysFunc("JsonKeys", AS, {S, S}));
  AddF(new TJsonTypeFunc("JsonType", S, {S, S}));
  // Regular expressions.
  AddF(new TRegexMatchFunc("RegexMatch", B, {S, S}));
  AddF(new TRegexFindFunc("RegexFind", S, {S, S}))->AddArgs({S, S, I});
  AddF(new TRegexReplaceFunc("RegexReplace", S, {S, S, S}));
  AddF(new TRegexSplitFunc("RegexSplit", AS, {S, S}));
  // Hashes and tokens.
  AddF(new TSha256Func("Sha256", S, {S}));
  AddF(new THmacSha256Func("HmacSha256", S, {S, S}));
  AddF(new TRandomTokenFunc("RandomToken", S, {I}));
  AddF(new TPasswordHashFunc("PasswordHash", S, {S}));
  AddF(new TPasswordVerifyFunc("PasswordVerify", B, {S, S}));
  for (size_t i = first; i < OwnFunctions.size(); ++i) OwnFunctions[i]->RunsNoHostCode = true;
}

}  // namespace tss
