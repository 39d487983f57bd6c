// tssIsapiLib.cpp - TtssIsapiLib: binding a request and response, the seven web
// functions and their registration with the nine global constants.
// The session table, the login and the lookup live in tssIsapiSessions.cpp.
#include "tssIsapiLib.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <string_view>

#include "tssIsapiInternal.h"

namespace tss {
namespace {

// Type masks, combined with | in the signatures AddFunctions registers: VS | F8 there lets a
// result be nothing, a string or a float.
constexpr int32_t V1 = atVOID, I4 = atINTEGER, F8 = atFLOAT, S16 = atSTRING, ANY = atALL;

// The position (1-based) of key in keys as the key lookups use it; 0 when absent. An
// empty key occurs nowhere, so it takes the fallback like any unknown key.
constexpr size_t KeyPos(std::string_view keys, std::string_view key) {
  // find would report an empty key at offset 0, so without this test WebRequest("") would answer
  // with the Authorization header.
  if (key.empty()) return 0;
  // The first occurrence counts, and a part of a key is found as well: "CONTENT" gives 14 and so
  // acts as CONTENTLENGTH, while "LENGTH" gives 21, which no case label uses.
  size_t p = keys.find(key);
  return p == std::string_view::npos ? 0 : p + 1;
}

// All keys run together, so one search replaces a chain of comparisons. Neighbours may share a
// letter: REFERER covers 58 to 64 and its last R also starts REMOTEADDR at 64. HOST has to stand
// before REMOTEHOST, or the search for it would stop inside the longer key.
constexpr std::string_view kRequestKeys =
    "AUTHORIZATIONCONTENTLENGTHCONTENTTYPEDATEFROMHOSTPATHINFOREFEREREMOTEADDREMOTEHOSTSCRIPTNAMETITLEURLUSERAGENT";
// Each value is the 1-based position KeyPos returns for that key; inserting or moving a key shifts
// the values of those behind it.
enum TRequestKey : size_t {
  rkAuthorization = 1, rkContentLength = 14, rkContentType = 27, rkDate = 38, rkFrom = 42, rkHost = 46,
  rkPathInfo = 50, rkReferer = 58, rkRemoteAddr = 64, rkRemoteHost = 73, rkScriptName = 83, rkTitle = 93,
  rkUrl = 98, rkUserAgent = 101
};
// Ties the positions to the key string at compile time, so an edit to one without the other does
// not build.
static_assert(KeyPos(kRequestKeys, "AUTHORIZATION") == rkAuthorization && KeyPos(kRequestKeys, "CONTENTLENGTH") == rkContentLength &&
              KeyPos(kRequestKeys, "CONTENTTYPE") == rkContentType && KeyPos(kRequestKeys, "DATE") == rkDate &&
              KeyPos(kRequestKeys, "FROM") == rkFrom && KeyPos(kRequestKeys, "HOST") == rkHost &&
              KeyPos(kRequestKeys, "PATHINFO") == rkPathInfo && KeyPos(kRequestKeys, "REFERER") == rkReferer &&
              KeyPos(kRequestKeys, "REMOTEADDR") == rkRemoteAddr && KeyPos(kRequestKeys, "REMOTEHOST") == rkRemoteHost &&
              KeyPos(kRequestKeys, "SCRIPTNAME") == rkScriptName && KeyPos(kRequestKeys, "TITLE") == rkTitle &&
              KeyPos(kRequestKeys, "URL") == rkUrl && KeyPos(kRequestKeys, "USERAGENT") == rkUserAgent);

// Searched like kRequestKeys; the positions 1, 5, 9 and 17 are the case labels in
// TtssScriptDocFunc.
constexpr std::string_view kDocKeys = "DATESIZEFILENAMEPATH";
static_assert(KeyPos(kDocKeys, "SIZE") == 5 && KeyPos(kDocKeys, "FILENAME") == 9 && KeyPos(kDocKeys, "PATH") == 17);

// The text of a string argument without a copy; other kinds are converted into tmp.
std::string_view Text(const Variant& v, std::string& tmp) {
  // The view points into v or into tmp, so both must outlive it, and two arguments in use together
  // need a tmp each.
  if (v.IsString()) return v.RawStr();
  tmp = v.AsString();
  return tmp;
}

// A string result taken from a field list without an intermediate copy.
void SetFieldResult(const TFieldList& list, std::string_view name, Variant& r) {
  int i = list.IndexOfName(name);
  // A missing field gives an empty string, not a void value, so a script cannot tell it from a
  // field that is present but empty.
  r = i < 0 ? Variant(std::string_view()) : Variant(std::string_view(list.ValueAt(i)));
}

// Header names are HTTP tokens; anything else could end the header early or start a new
// one in the response.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Compares plain ASCII ranges, so the result does not depend on the process locale and bytes
    // above 127 are refused.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) {
      switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': ok = true; break;
        default: break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool IsSafeHeaderValue(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; as a plain C string the set would end
  // in front of it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A cookie value must not break the Set-Cookie line nor start another attribute.
bool IsSafeCookieValueText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0;,", 5)) == std::string_view::npos;
}

// Days since 30 December 1899 of a broken-down local time.
double LocalDateTime(const std::tm& t, int msec) {
  double d = 0;
  // A date that cannot be encoded becomes 0, the value UnixToLocalDateTime and FileDate also
  // return on failure.
  if (!TryEncodeDate(uint16_t(t.tm_year + 1900), uint16_t(t.tm_mon + 1), uint16_t(t.tm_mday), d)) return 0;
  // tm_sec can be 60 in a leap second; it is held at 59 to stay within an ordinary minute.
  double tm = EncodeTime(uint16_t(t.tm_hour), uint16_t(t.tm_min), uint16_t(std::min(t.tm_sec, 59)), uint16_t(msec));
  // Before day 0 the fraction still counts the time since midnight, so it moves the number away
  // from zero: 29 December 1899 06:00 is -1 - 0.25 = -1.25.
  return d >= 0 ? d + tm : d - tm;
}

double UnixToLocalDateTime(int64_t secs, int msec) {
  std::time_t tt = std::time_t(secs);
  // localtime_r fills a caller's buffer; localtime would share one static buffer between the
  // worker threads.
  std::tm t{};
  if (!localtime_r(&tt, &t)) return 0;
  return LocalDateTime(t, msec);
}

double FileDate(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  // The file time has nanoseconds, the day number takes milliseconds, hence the division by
  // 1000000.
  return UnixToLocalDateTime(int64_t(st.st_mtim.tv_sec), int(st.st_mtim.tv_nsec / 1000000));
}

// ---- HTTP dates ------------------------------------------------------------------

struct TDateScan {
  // p only moves forward. Eat leaves it alone when the character differs, so callers can branch on
  // Eat; the other readers may have consumed text when they fail, and the parse is then given up.
  std::string_view s;
  size_t p = 0;
  bool Eat(char c) {
    if (p < s.size() && s[p] == c) return ++p, true;
    return false;
  }
  void SkipSpaces() {
    while (p < s.size() && s[p] == ' ') ++p;
  }
  // minDigits..maxDigits decimal digits.
  bool Num(int minDigits, int maxDigits, int& out) {
    // Stops after maxDigits and leaves further digits in place: Num(1, 2) on "123" yields 12, and
    // the separator expected next then fails on the 3. Callers ask for at most four digits, so v
    // cannot overflow.
    int n = 0, v = 0;
    while (n < maxDigits && p < s.size() && s[p] >= '0' && s[p] <= '9') v = v * 10 + (s[p++] - '0'), ++n;
    out = v;
    return n >= minDigits;
  }
  bool Letters(std::string_view& out) {
    size_t b = p;
    while (p < s.size() && ((s[p] >= 'a' && s[p] <= 'z') || (s[p] >= 'A' && s[p] <= 'Z'))) ++p;
    // A view into the scanned text, valid as long as that text is.
    out = s.substr(b, p - b);
    return p > b;
  }
  bool Month(int& m) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string_view w;
    if (!Letters(w)) return false;
    // The whole run of letters must equal the short name, letter case included: "November" and
    // "nov" both fail.
    for (int i = 0; i < 12; ++i)
      if (w == kMonths[i]) return m = i + 1, true;
    return false;
  }
  bool Clock(int& h, int& mi, int& sec) {
    // Checks the shape only, exactly two digits per part; ParseHttpDate tests the ranges
    // afterwards.
    return Num(2, 2, h) && Eat(':') && Num(2, 2, mi) && Eat(':') && Num(2, 2, sec);
  }
  bool End() {
    SkipSpaces();
    return p == s.size();
  }
};

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so that the leap day is the last day of a year: January and February
  // belong to the year before.
  y -= m <= 2;
  // Integer division rounds towards zero; subtracting 399 makes it round down for negative years,
  // so yoe stays within 0 to 399. January of year 0 becomes y = -1, era -1, yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 gives the days before that month. 6 November:
  // month 8, 1226 / 5 = 245, so doy = 245 + 6 - 1 = 250.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, 719468 the days from 1 March of year 0 to 1 January
  // 1970. For 6 November 1994: 4 * 146097 + 144155 - 719468 = 9075.
  return era * 146097 + doe - 719468;
}

}  // namespace

namespace detail {

// The three forms HTTP allows for a date: "Sun, 06 Nov 1994 08:49:37 GMT" (the current
// one), "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
bool ParseHttpDate(std::string_view text, int64_t& unixSeconds) {
  TDateScan sc{text};
  sc.SkipSpaces();
  std::string_view weekday;
  // The weekday must be there but is not compared with the date.
  if (!sc.Letters(weekday)) return false;
  int day = 0, month = 0, year = 0, h = 0, mi = 0, sec = 0;
  // The comma after the weekday separates the first two forms from the third, which has none.
  if (sc.Eat(',')) {
    sc.SkipSpaces();
    if (!sc.Num(1, 2, day)) return false;
    if (sc.Eat('-')) {  // the obsolete form with a two-digit year
      if (!sc.Month(month) || !sc.Eat('-') || !sc.Num(2, 4, year)) return false;
      // Two-digit years turn at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
      if (year < 100) year += year < 70 ? 2000 : 1900;
    } else {
      if (!sc.Eat(' ') || !sc.Month(month) || !sc.Eat(' ') || !sc.Num(4, 4, year)) return false;
    }
    if (!sc.Eat(' ') || !sc.Clock(h, mi, sec)) return false;
    sc.SkipSpaces();
    std::string_view zone;
    if (!sc.Letters(zone) || (zone != "GMT" && zone != "UTC") || !sc.End()) return false;
  } else {
    if (!sc.Eat(' ') || !sc.Month(month)) return false;
    // The third form pads a one-digit day with a second space, as in "Nov  6".
    sc.SkipSpaces();
    // This form names no zone; its time is taken as UTC like the others.
    if (!sc.Num(1, 2, day) || !sc.Eat(' ') || !sc.Clock(h, mi, sec) || !sc.Eat(' ') || !sc.Num(4, 4, year) ||
        !sc.End())
      return false;
  }
  // February has 29 here, and the line after the range test refuses the 29th outside leap years.
  // Every path to this point has read a month name, so month - 1 is a valid index.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > kDays[month - 1] || h > 23 || mi > 59 || sec > 60) return false;
  if (month == 2 && day == 29 && !IsLeapYear(year)) return false;
  // The first example in the comment above gives 9075 * 86400 + 31777 = 784111777. A leap second,
  // 60, counts as 59. On failure unixSeconds keeps its old value.
  unixSeconds = DaysFromCivil(year, month, day) * 86400 + h * 3600 + mi * 60 + std::min(sec, 59);
  return true;
}

// The result is in the server's local time, as FileDate's is, so a script can compare the two.
double HttpDateToLocal(int64_t unixSeconds) { return UnixToLocalDateTime(unixSeconds, 0); }

bool IsSafeCookieValue(std::string_view s) { return IsSafeCookieValueText(s); }

}  // namespace detail

namespace {

// The common shape of the web functions: a host handler, when assigned, takes over the
// call; otherwise the built-in form runs straight from the argument values, without the
// constant nodes that only a handler's argument accessor needs.
class TWebFunction : public TFunction {
 public:
  using TEvent = TOnEvalEvent TtssIsapiLib::*;
  // The event is kept as a pointer to member and looked up in the library on each call, so a host
  // may set or clear a handler after AddFunctions.
  TWebFunction(TtssIsapiLib* lib, TEvent event, std::string_view name, int32_t resultType,
               std::initializer_list<int32_t> types)
      : TFunction(name, resultType, types), lib_(lib), event_(event) {}

  void Evaluate(int pat, TArgs args, Variant& Result) override {
    if (usesSession_) lib_->UseSession();
    if (event_ && lib_->*event_) {
      const TOnEvalEvent& handler = lib_->*event_;
      // The accessor lives for the call only; a handler must not keep it.
      TArgList list(args);
      handler(lib_, Script ? Script : lib_->GetScript(), pat, &list, Result);
      AfterHandler(pat, args);
      return;
    }
    // Only tssCustom takes more than four arguments (Cookie with options takes four), and
    // its built-in form reads none.
    constexpr size_t kMostRead = 4;
    const Variant* vals[kMostRead] = {};
    const size_t n = std::min<size_t>(args.size(), kMostRead);
    for (size_t i = 0; i < n; ++i) vals[i] = &Val(args, i);
    Builtin(pat, vals, Result);
  }

  void EvaluateFast(int pat, TArgs args, const Variant* const* vals, Variant& Result) override {
    if (event_ && lib_->*event_) {
      TFunction::EvaluateFast(pat, args, vals, Result);
      return;
    }
    if (usesSession_) lib_->UseSession();
    Builtin(pat, vals, Result);
  }

 protected:
  virtual void Builtin(int pat, const Variant* const* vals, Variant& Result) = 0;
  virtual void AfterHandler(int, TArgs) {}
  TtssIsapiLib* lib_;
  // tssUser reads and writes the record, so a login put off must run before it; a host
  // handler that takes the call over works on the record too.
  bool usesSession_ = false;

 private:
  TEvent event_;  // null: no host handler can take the call over
};

class TtssRequestFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int, const Variant* const* vals, Variant& r) override {
    const TWebRequest* rq = lib_->Request;
    if (!rq) {
      r = Variant(std::string_view());
      return;
    }
    std::string tmp;
    const std::string_view key = Text(*vals[0], tmp);
    // The upper-case copy serves the lookup only; an unknown key goes to GetServerVariable as the
    // script wrote it.
    const std::string upper = AnsiUpperCase(key);
    switch (KeyPos(kRequestKeys, upper)) {
      case rkAuthorization: return SetFieldResult(rq->Headers, "Authorization", r);
      case rkContentLength: r = Variant(std::string_view(rq->Content)); return;
      case rkContentType: return SetFieldResult(rq->Headers, "Content-Type", r);
      case rkDate: {
        int i = rq->Headers.IndexOfName("Date");
        int64_t secs = 0;
        // A missing or unreadable Date header gives an empty string instead of a number, so a
        // script has to expect both kinds.
        if (i >= 0 && detail::ParseHttpDate(rq->Headers.ValueAt(i), secs))
          r = Variant(detail::HttpDateToLocal(secs));
        else
          r = Variant(std::string_view());
        return;
      }
      case rkFrom: return SetFieldResult(rq->Headers, "From", r);
      case rkHost: return SetFieldResult(rq->Headers, "Host", r);
      case rkPathInfo: r = Variant(std::string_view(rq->PathInfo)); return;
      case rkReferer: return SetFieldResult(rq->Headers, "Referer", r);
      case rkRemoteAddr: r = Variant(std::string_view(rq->RemoteAddr)); return;
      case rkRemoteHost: r = Variant(std::string_view(rq->RemoteHost)); return;
      case rkScriptName: r = Variant(std::string_view(rq->ScriptName)); return;
      case rkTitle: return SetFieldResult(rq->Headers, "Title", r);
      case rkUrl: r = Variant(std::string_view(rq->URL)); return;
      case rkUserAgent: return SetFieldResult(rq->Headers, "User-Agent", r);
      default: r = Variant(rq->GetServerVariable(key)); return;
    }
  }
};

class TtssResponseFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int, const Variant* const* vals, Variant&) override {
    std::string t0, t1;
    const std::string_view name = Text(*vals[0], t0), value = Text(*vals[1], t1);
    // Both checks come before the test for a response, so a bad name or value raises even when no
    // response is bound.
    if (!IsToken(name)) RaiseRTE(TMsg::rteHeaderNameInvalid, {"WebResponse", "header"});
    if (!IsSafeHeaderValue(value)) RaiseRTE(TMsg::rteHeaderValueInvalid, {"WebResponse", "header"});
    if (TWebResponse* rs = lib_->Response) rs->CustomHeaders.Add(std::string(name), std::string(value));
  }
};

// The attributes Cookie's fourth argument may give, "Path=/app; Secure; HttpOnly;
// SameSite=Strict" (names in any letter case, items between semicolons).
struct TCookieOptions {
  std::string Path, Domain;
  bool Secure = false, HttpOnly = false;
  const char* SameSite = "";
};

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A path as an attribute can carry it: from the root, visible characters but ";".
bool IsCookiePath(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7F || c == ';' || c == ',') return false;
  return true;
}

// A host name, or a domain with a leading dot.
bool IsCookieDomain(std::string_view s) {
  if (!s.empty() && s[0] == '.') s.remove_prefix(1);
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.' || s.front() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

// Every item is checked: an attribute the browser would read differently, or text that
// would add one, fails the call instead of reaching the header.
void ParseCookieOptions(std::string_view text, TCookieOptions& o) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t semi = text.find(';', start);
    if (semi == std::string_view::npos) semi = text.size();
    const std::string_view item = TrimSpaces(text.substr(start, semi - start));
    start = semi + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string_view name = TrimSpaces(item.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : TrimSpaces(item.substr(eq + 1));
    const bool hasValue = eq != std::string_view::npos;
    bool ok = false;
    if (SameText(name, "Path")) {
      ok = hasValue && IsCookiePath(value);
      if (ok) o.Path.assign(value);
    } else if (SameText(name, "Domain")) {
      ok = hasValue && IsCookieDomain(value);
      if (ok) o.Domain.assign(value);
    } else if (SameText(name, "Secure")) {
      ok = o.Secure = !hasValue;
    } else if (SameText(name, "HttpOnly")) {
      ok = o.HttpOnly = !hasValue;
    } else if (SameText(name, "SameSite") && hasValue) {
      ok = true;
      if (SameText(value, "Strict")) o.SameSite = "Strict";
      else if (SameText(value, "Lax")) o.SameSite = "Lax";
      else if (SameText(value, "None")) o.SameSite = "None";
      else ok = false;
    }
    if (!ok) RaiseRTE(TMsg::rteCookieOptionInvalid, {item});
  }
  if (std::string_view(o.SameSite) == "None" && !o.Secure) RaiseRTE(TMsg::rteCookieSameSiteNone, {});
}

class TtssCookieFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int pat, const Variant* const* vals, Variant& r) override {
    std::string t0, t1;
    const std::string_view name = Text(*vals[0], t0);
    if (pat == 0) {
      if (lib_->Request)
        SetFieldResult(lib_->CookieFields, name, r);
      else
        r = Variant(std::string_view());
      return;
    }
    const std::string_view value = Text(*vals[1], t1);
    if (!IsToken(name)) RaiseRTE(TMsg::rteHeaderNameInvalid, {"Cookie", "cookie"});
    if (!IsSafeCookieValueText(value)) RaiseRTE(TMsg::rteHeaderValueInvalid, {"Cookie", "cookie"});
    TCookieOptions opts;
    std::string t2;
    if (pat == 3) ParseCookieOptions(Text(*vals[3], t2), opts);
    double days = pat >= 2 ? vals[2]->AsFloat() : 0.5;
    // Keeps the expiry a date the header can still print; past dates delete the cookie.
    if (!(days >= -36500.0)) days = -36500.0;
    if (days > 365000.0) days = 365000.0;
    r = Variant(std::string_view());
    if (TWebResponse* rs = lib_->Response) {
      TCookie& c = rs->AddCookie();
      c.Name.assign(name);
      c.Value.assign(value);
      c.Expires = WebNow() + days;
      c.Path = std::move(opts.Path);
      c.Domain = std::move(opts.Domain);
      c.Secure = opts.Secure;
      c.HttpOnly = opts.HttpOnly;
      c.SameSite = opts.SameSite;
    }
  }
};

class TtssScriptDocFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int, const Variant* const* vals, Variant& r) override {
    std::string tmp;
    switch (KeyPos(kDocKeys, AnsiUpperCase(Text(*vals[0], tmp)))) {
      case 1: r = Variant(lib_->DocDate); return;
      case 5: r = Variant(lib_->DocSize); return;
      case 9: r = Variant(std::string_view(lib_->DocFileName)); return;
      case 17: r = Variant(std::string_view(lib_->DocPath)); return;
      default: r = Variant(std::string_view()); return;
    }
  }
};

class TtssUserFunc final : public TWebFunction {
 public:
  TtssUserFunc(TtssIsapiLib* lib, TEvent event, std::string_view name, int32_t resultType,
               std::initializer_list<int32_t> types)
      : TWebFunction(lib, event, name, resultType, types) {
    usesSession_ = true;
  }

 protected:
  void Builtin(int pat, const Variant* const* vals, Variant& r) override {
    std::string tmp;
    // ReadConnUserField and WriteConnUserField expect the key in upper case already.
    const std::string upper = AnsiUpperCase(Text(*vals[0], tmp));
    if (pat == 0)
      detail::ReadConnUserField(lib_->ConnUser, upper, r);
    else
      detail::WriteConnUserField(lib_->ConnUser, upper, *vals[1], r);
  }
};

bool IsNext(const Variant& v) {
  std::string tmp;
  return SameText(Text(v, tmp), "NEXT");
}

class TtssFormVarFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int pat, const Variant* const* vals, Variant& r) override {
    // EndIsapiSession clears Request but not Fields; this test keeps the last request's values
    // from being read between requests.
    if (!lib_->Request) {
      r = Variant(std::string_view());
      return;
    }
    std::string tmp;
    const std::string_view name = Text(*vals[0], tmp);
    // 'next' takes the field out as it reads it: with a=1&a=2 the calls return 1, then 2, then an
    // empty string. Any other second argument reads like the one-argument form. pat is tested
    // first because vals[1] may be null otherwise.
    if (pat == 1 && IsNext(*vals[1]))
      r = Variant(lib_->GetDelContent(name));
    else
      SetFieldResult(lib_->Fields, name, r);
  }
  // The removal still runs after a handler, so 'next' walks the fields either way.
  void AfterHandler(int pat, TArgs args) override {
    // Testing pat first also keeps Val from asking for a second argument that was not passed.
    if (pat != 1 || !lib_->Request || !IsNext(Val(args, 1))) return;
    std::string tmp;
    lib_->GetDelContent(Text(Val(args, 0), tmp));
  }
};

class TtssIsapiFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  // Without a handler the call does nothing and leaves the result as the caller set it up.
  void Builtin(int, const Variant* const*, Variant&) override {}
};

// ---- Session data, redirects, CSRF: extensions without host handlers --------------

class TtssSessionVarFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int pat, const Variant* const* vals, Variant& r) override {
    std::string tmp;
    const std::string_view name = Text(*vals[0], tmp);
    if (pat == 0)
      lib_->GetSessionVar(name, r);
    else
      lib_->SetSessionVar(name, *vals[1]);
  }
};

class TtssSessionEndFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int, const Variant* const*, Variant&) override { lib_->EndSession(); }
};

class TtssSessionRenewFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int, const Variant* const*, Variant&) override { lib_->RenewSession(); }
};

// A Location holds a URI: spaces and bytes past ASCII (a UTF-8 path, say) go out
// percent-encoded, so the header stays plain ASCII whatever the page built the URL from.
std::string LocationText(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c == ' ' || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

bool IsRedirectStatus(int32_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Redirect(url[, status]): the status and Location, and the page ends there with no
// output of its own (an exit, so the session's changes still apply).
class TtssRedirectFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int pat, const Variant* const* vals, Variant&) override {
    std::string tmp;
    const std::string_view url = Text(*vals[0], tmp);
    bool ok = !url.empty();
    for (unsigned char c : url)
      if (c < ' ' || c == 0x7F) ok = false;
    if (!ok) RaiseRTE(TMsg::rteRedirectUrlInvalid, {});
    // After a POST, 303 makes every client fetch the target with GET, so a reload of the
    // next page never sends the form again.
    int32_t status = lib_->Request && lib_->Request->Method == "POST" ? 303 : 302;
    if (pat == 1) status = vals[1]->AsInteger();
    if (!IsRedirectStatus(status)) RaiseRTE(TMsg::rteRedirectStatusInvalid, {int(status)});
    if (TWebResponse* rs = lib_->Response) {
      TFieldList kept;
      for (const TFieldList::TEntry& h : rs->CustomHeaders.Entries())
        if (!SameText(h.Name, "Location") && !SameText(h.Name, "Status")) kept.Add(h.Name, h.Value);
      rs->CustomHeaders = std::move(kept);
      rs->CustomHeaders.Add("Location", LocationText(url));
      rs->StatusCode = status;
    }
    Script->Output.clear();
    Script->PendingSignal = TSignal::Exit;
  }
};

constexpr std::string_view kCsrfField = "csrf_token";

class TtssCsrfTokenFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int, const Variant* const*, Variant& r) override { r = Variant(lib_->CsrfToken()); }
};

class TtssCsrfFieldFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  // The token is URL-safe base64: nothing in it needs escaping inside the attribute.
  void Builtin(int, const Variant* const*, Variant& r) override {
    std::string s = "<input type=\"hidden\" name=\"";
    s += kCsrfField;
    s += "\" value=\"";
    s += lib_->CsrfToken();
    s += "\">";
    r = Variant(s);
  }
};

// CsrfCheck: the token posted in the body's csrf_token field (never the query's: a URL
// ends up in logs and Referer headers); CsrfCheck(value) checks a value the page read
// elsewhere, a request header for instance.
class TtssCsrfCheckFunc final : public TWebFunction {
 public:
  using TWebFunction::TWebFunction;

 protected:
  void Builtin(int pat, const Variant* const* vals, Variant& r) override {
    std::string tmp;
    std::string_view posted;
    if (pat == 1) {
      posted = Text(*vals[0], tmp);
    } else if (lib_->Request) {
      const int i = lib_->Request->ContentFields.IndexOfName(kCsrfField);
      if (i >= 0) posted = lib_->Request->ContentFields.ValueAt(i);
    }
    r = Variant(lib_->CheckCsrf(posted));
  }
};

}  // namespace

// Raises when the crypto library cannot start, so no library object exists without it.
TtssIsapiLib::TtssIsapiLib(TComponent* owner) : TtssLib(owner) { detail::EnsureSodium(); }

TtssIsapiLib::~TtssIsapiLib() = default;

void TtssIsapiLib::AddFunctions() {
  constexpr int32_t VS = V1 | S16;
  AddF(new TtssRequestFunc(this, &TtssIsapiLib::OnEvalRequest, "WebRequest", VS | F8, {S16}));
  AddF(new TtssResponseFunc(this, &TtssIsapiLib::OnEvalResponse, "WebResponse", V1, {S16, S16}));
  TFunction* cookie = AddF(new TtssCookieFunc(this, &TtssIsapiLib::OnEvalCookie, "Cookie", VS, {S16}));
  cookie->AddArgs({S16, S16});
  cookie->AddArgs({S16, S16, I4 | F8});
  cookie->AddArgs({S16, S16, I4 | F8, S16});
  AddF(new TtssScriptDocFunc(this, &TtssIsapiLib::OnEvalScriptDoc, "ScriptDoc", ANY, {S16}));
  TFunction* user = AddF(new TtssUserFunc(this, &TtssIsapiLib::OnEvalTssUser, "tssUser", ANY, {S16}));
  user->AddArgs({S16, ANY});
  TFunction* formVar = AddF(new TtssFormVarFunc(this, &TtssIsapiLib::OnEvalFormVar, "FormVar", VS, {S16}));
  formVar->AddArgs({S16, S16});
  AddF(new TtssIsapiFunc(this, &TtssIsapiLib::OnEvalIsapi, "tssCustom", ANY, {atOPEN | ANY}));

  Script->SetGlobalConst("TSS_ISAPILIB_VER", Variant("1.00 - 10.1.00"));
  Script->SetGlobalConst("tsstateLOFF", Variant(int32_t(-1)));
  Script->SetGlobalConst("tsstateNLI", Variant(int32_t(0)));
  Script->SetGlobalConst("tsstateGLI", Variant(int32_t(1)));
  Script->SetGlobalConst("tsstatePRF", Variant(int32_t(9)));
  Script->SetGlobalConst("tsstateULI", Variant(int32_t(10)));
  Script->SetGlobalConst("tsstateNAT", Variant(int32_t(12)));
  Script->SetGlobalConst("tsstateVIP", Variant(int32_t(20)));
  Script->SetGlobalConst("tsstateSU", Variant(int32_t(100)));

  // Extensions, after everything above so its order stays as it was.
  constexpr int32_t B2 = atBOOLEAN;
  constexpr TWebFunction::TEvent none = nullptr;
  TFunction* sessionVar = AddF(new TtssSessionVarFunc(this, none, "SessionVar", ANY, {S16}));
  sessionVar->AddArgs({S16, ANY});
  AddF(new TtssSessionEndFunc(this, none, "SessionEnd", V1, {}));
  AddF(new TtssSessionRenewFunc(this, none, "SessionRenew", V1, {}));
  TFunction* redirect = AddF(new TtssRedirectFunc(this, none, "Redirect", V1, {S16}));
  redirect->AddArgs({S16, I4});
  AddF(new TtssCsrfTokenFunc(this, none, "CsrfToken", S16, {}));
  AddF(new TtssCsrfFieldFunc(this, none, "CsrfField", S16, {}));
  TFunction* csrfCheck = AddF(new TtssCsrfCheckFunc(this, none, "CsrfCheck", B2, {}));
  csrfCheck->AddArgs({S16});
}

TtssSessionState TtssIsapiLib::InitIsapiSession(TWebRequest* request, TWebResponse* response) {
  TtssSessionState state = TtssSessionState::dssOK;
  Request = request;
  Response = response;
  ForgetSession();
  loginPending_ = false;
  if (!request) {
    // Nothing to bind: the library stays as after EndIsapiSession.
    DocFileName.clear();
    DocPath.clear();
    DocDate = 0;
    Fields.Clear();
    CookieFields.Clear();
    return TtssSessionState::dssInvalid;
  }
  const std::string& path = request->PathTranslated;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    DocPath.clear();
    DocFileName = path;
  } else {
    DocPath.assign(path, 0, slash + 1);
    DocFileName.assign(path, slash + 1);
  }
  DocDate = FileDate(path);
  Fields = request->ContentFields;
  Fields.Append(request->QueryFields);
  CookieFields = request->CookieFields;
  ConnUser.SSTATE = detail::kUndecided;
  if (!CustomCommand.empty() && OnCustomCommand && Fields.Has(CustomCommand)) OnCustomCommand(Script, this);
  if (ConnUser.SSTATE != detail::kUndecided) {
    NoteSession();
    return TtssSessionState::dssOK;
  }
  ResolveSession(state);
  return state;
}

// Drops the pointers without deleting anything; fields, document data and ConnUser stay until the
// next InitIsapiSession.
void TtssIsapiLib::EndIsapiSession() {
  Request = nullptr;
  Response = nullptr;
}

std::string TtssIsapiLib::GetDelContent(std::string_view name) {
  int i = Fields.IndexOfName(name);
  if (i < 0) return std::string();
  // The value is moved out before Delete destroys its entry; the other order would use an index
  // that no longer belongs to it.
  std::string v = std::move(Fields.ValueAt(i));
  Fields.Delete(i);
  return v;
}

}  // namespace tss
