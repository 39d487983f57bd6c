// tssStdRegexFuncs.cpp - the regular-expression functions of the standard library.
#include <algorithm>
#include <vector>

#include "stdlib/tssStdLibInternal.h"

namespace tss::stdlib {
namespace {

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
      if (rc2 == 0) {
        r = Unchanged(*v[0]);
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

}  // namespace

void AddRegexFunctions(TtssStdLib& lib) {
  constexpr int32_t I = atINTEGER, S = atSTRING, B = atBOOLEAN, AS = atARRAY | atSTRING;
  lib.AddF(new TRegexMatchFunc("RegexMatch", B, {S, S}));
  lib.AddF(new TRegexFindFunc("RegexFind", S, {S, S}))->AddArgs({S, S, I});
  lib.AddF(new TRegexReplaceFunc("RegexReplace", S, {S, S, S}));
  lib.AddF(new TRegexSplitFunc("RegexSplit", AS, {S, S}));
}

}  // namespace tss::stdlib
