// tssWebBroker.cpp - field lists, the server-variable fallback, cookie header text,
// HTTP dates, the streams and the content producer base.
#include "tssWebBroker.h"

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <ctime>

namespace tss {

namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

int TFieldList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (SameText(entries_[i].Name, name)) return int(i);
  return -1;
}

std::string TFieldList::Value(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? std::string() : entries_[size_t(i)].Value;
}

std::string TWebRequest::GetServerVariable(std::string_view name) const {
  int i = Headers.IndexOfName(name);
  if (i >= 0) return Headers.ValueAt(i);
  if (SameText(name, "REQUEST_METHOD")) return Method;
  if (SameText(name, "QUERY_STRING")) return Query;
  if (SameText(name, "SERVER_NAME")) return ServerName;
  if (SameText(name, "SERVER_PORT")) return ServerPort;
  if (SameText(name, "SERVER_PROTOCOL")) return ServerProtocol;
  if (SameText(name, "REMOTE_PORT")) return RemotePort;
  if (SameText(name, "HTTPS")) return Https;
  return std::string();
}

std::string HttpDateUnix(int64_t unixSeconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time_t(unixSeconds);
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
                kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::string HttpDate(double localDateTime) {
  // A local date-time names a wall-clock time; it is resolved to an instant with the
  // zone's rules for that day, daylight saving included.
  // Years 1 to 9999 are what the date-time routines and the header form can name; a
  // value outside them (or NaN) is clamped rather than converted with overflow.
  if (!(localDateTime >= -693593.0)) localDateTime = -693593.0;
  if (localDateTime > 2958465.0) localDateTime = 2958465.0;
  double days = std::floor(localDateTime);
  double secsOfDay = std::round((localDateTime - days) * 86400.0);
  // 25569 is 1 January 1970 as a date-time value.
  int64_t wall = int64_t(days - 25569.0) * 86400 + int64_t(secsOfDay);
  // Not mktime: it re-reads the zone settings on every call, which costs a file check per
  // cookie and races with other threads doing the same. localtime_r uses the settings
  // loaded once; the offset found at the first guess is checked at the instant it gives,
  // so a wall-clock time on the other side of a daylight-saving change resolves too.
  static const bool zoneLoaded = (tzset(), true);
  (void)zoneLoaded;
  auto offsetAt = [](int64_t t) {
    std::time_t tt = std::time_t(t);
    std::tm lt{};
    localtime_r(&tt, &lt);
    return int64_t(lt.tm_gmtoff);
  };
  const int64_t first = offsetAt(wall);
  int64_t instant = wall - first;
  const int64_t second = offsetAt(instant);
  if (second != first) instant = wall - second;
  return HttpDateUnix(instant);
}

std::string TCookie::SetCookieText() const {
  std::string s = Name + "=" + Value;
  if (Expires > 0) s += "; Expires=" + HttpDate(Expires);
  if (!Domain.empty()) s += "; Domain=" + Domain;
  if (!Path.empty()) s += "; Path=" + Path;
  if (Secure) s += "; Secure";
  if (HttpOnly) s += "; HttpOnly";
  if (!SameSite.empty()) s += "; SameSite=" + SameSite;
  return s;
}

TWebModule::~TWebModule() = default;

TStream::~TStream() = default;

EFOpenError::~EFOpenError() = default;

TFileStream::TFileStream(const std::string& fileName) {
  f_ = std::fopen(fileName.c_str(), "rb");
  if (!f_) throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
}

TFileStream::~TFileStream() {
  if (f_) std::fclose(f_);
}

int64_t TFileStream::Size() {
  long here = std::ftell(f_);
  std::fseek(f_, 0, SEEK_END);
  long end = std::ftell(f_);
  std::fseek(f_, here, SEEK_SET);
  return end < 0 ? 0 : int64_t(end);
}

int64_t TFileStream::Position() { return int64_t(std::ftell(f_)); }

size_t TFileStream::Read(void* buf, size_t n) { return std::fread(buf, 1, n, f_); }

size_t TStringStream::Read(void* buf, size_t n) {
  size_t k = std::min(n, s_.size() - pos_);
  std::memcpy(buf, s_.data() + pos_, k);
  pos_ += k;
  return k;
}

TCustomContentProducer::TCustomContentProducer(TComponent* owner) : TComponent(owner) {
  dispatcher_ = dynamic_cast<TWebModule*>(owner);
}

TCustomContentProducer::~TCustomContentProducer() = default;

std::string TCustomContentProducer::Content() { return std::string(); }

std::string TCustomContentProducer::ContentFromStream(TStream& stream) {
  std::string s;
  int64_t left = stream.Size() - stream.Position();
  if (left > 0) {
    s.resize(size_t(left));
    s.resize(stream.Read(s.data(), s.size()));
  }
  return ContentFromString(s);
}

std::string TCustomContentProducer::ContentFromString(const std::string&) { return std::string(); }

}  // namespace tss
