// tssIsapiSessions.cpp - the process-wide session table with its lock, the web clock,
// TrimNick, session resolution, the built-in lookup and login, and tssUser's fields.
// Everything a host handler runs, and every password hash, happens outside the lock.
#include "tssIsapiLib.h"

#include <sodium.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tssIsapiInternal.h"

namespace tss {

// HashPassword hands a buffer of this size to crypto_pwhash_str, which fills up to
// crypto_pwhash_STRBYTES; a narrower field would let it write past the end.
static_assert(kPwdFieldSize == crypto_pwhash_STRBYTES, "the PWD field is as wide as the hash string");

// Zero-initialised before any code runs: every slot starts free.
TtssConnUser arrConnUser[1000];
// AddUserSession recounts this under the lock; a session that times out in TestSessionState does
// not lower it until the next such scan.
int32_t iGlobConnectionCount = 0;
tssCriticalSectionType tssCriticalSection;

namespace {

constexpr int kMaxSlots = 999;  // three slot digits in the identifier
std::atomic<int> gSlots{150};
std::atomic<TWebClock> gClock{nullptr};

using detail::kEnteredPwdLength;
using detail::kIdLength;
using detail::kRandomChars;
using detail::SameIdentifier;
using detail::SlotOf;

// Both 0 and -1 mean a slot may be reused. Other negative states keep their slot, although the
// count in AddUserSession takes only positive ones.
bool IsLive(int32_t sstate) { return sstate != 0 && sstate != -1; }

// The random part of an identifier is drawn before the lock is taken; only the slot
// digits need it.
void MakeIdentifier(const char (&rnd)[kRandomChars], int slot, TShortString<15>& out) {
  char id[kIdLength];
  detail::ComposeIdentifier(rnd, slot, id);
  out.assign(std::string_view(id, kIdLength));
}

// Lower case is absent because TrimNick converts to upper case before it asks.
constexpr bool IsNickChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '/' ||
         c == '_';
}

}  // namespace

namespace detail {

// Characters 6 to 8 as a slot number; 0 unless they are three decimal digits.
int SlotOf(std::string_view id) {
  // Text too short to hold the digits yields 0, the same answer as "000", so callers need only one
  // test. "ABCDE042..." yields 42.
  if (id.size() < 8) return 0;
  int n = 0;
  for (size_t i = 5; i < 8; ++i) {
    if (id[i] < '0' || id[i] > '9') return 0;
    n = n * 10 + (id[i] - '0');
  }
  return n;
}

// Constant time in the contents, so a guesser learns nothing from how long a miss took.
bool SameIdentifier(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

TtssSessionData& SlotData(int slot) {
  // Beside the table rather than in it: the records stay plain bytes that a lookup
  // copies without allocating.
  static std::array<TtssSessionData, 1000> data;
  return data[size_t(slot)];
}

void EnsureSodium() {
  // The static runs sodium_init once, even with several threads arriving together. A failure is
  // remembered too, so every later call throws again.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw Exception(std::string(MsgText(TMsg::msgCryptoInitFailed)));
}

void DrawRandomPart(char (&out)[kRandomChars]) {
  EnsureSodium();
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The -1 leaves out the terminating NUL, so the index runs over 62 characters, 0 to 61, each
  // equally likely.
  for (char& c : out) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
}

void ComposeIdentifier(const char (&rnd)[kRandomChars], int slot, char (&id)[kIdLength]) {
  for (int i = 0; i < 5; ++i) id[i] = rnd[i];
  // Slot 42 becomes '0', '4', '2' in id[5] to id[7], where SlotOf reads it back; the remaining
  // random characters continue at id[8]. No NUL is added.
  id[5] = char('0' + slot / 100 % 10);
  id[6] = char('0' + slot / 10 % 10);
  id[7] = char('0' + slot % 10);
  for (size_t i = 5; i < kRandomChars; ++i) id[i + 3] = rnd[i];
}

void TakeLoginFields(TtssIsapiLib& lib) {
  TtssConnUser& u = lib.ConnUser;
  u.NICK = lib.GetDelContent("NICK");
  // Works on the stored NICK, so TrimNick sees at most the 25 bytes that fit in that field.
  u.UNICK = TrimNick(u.NICK);
  const std::string pwd = lib.GetDelContent("PWD");
  u.PWD = std::string_view(pwd).substr(0, kEnteredPwdLength);
}

void HashPassword(std::string_view pwd, char (&hash)[kPwdFieldSize]) {
  // Argon2id at the usual minimum for interactive logins: 2 passes over 19 MiB.
  constexpr unsigned long long kOps = 2;
  constexpr size_t kMem = size_t(19) * 1024 * 1024;
  // An empty password and a failed hash both leave an empty string here, never a partial one.
  hash[0] = 0;
  if (pwd.empty()) return;  // hashing nothing would only cost time
  EnsureSodium();
  if (crypto_pwhash_str(hash, pwd.data(), pwd.size(), kOps, kMem) != 0) hash[0] = 0;
}

}  // namespace detail

void SetSessionSlots(int n) {
  // Lowering the limit does not erase records in higher slots; ResolveSession and the login scan
  // just stop looking at them.
  if (n < 1 || n > kMaxSlots) throw Exception(FormatMsg(TMsg::msgSessionSlotsRange, {n}));
  gSlots.store(n, std::memory_order_relaxed);
}

int SessionSlots() { return gSlots.load(std::memory_order_relaxed); }

void SetWebClock(TWebClock clock) { gClock.store(clock, std::memory_order_release); }

double WebNow() {
  // Loaded once, so a SetWebClock(nullptr) on another thread cannot slip between the test and the
  // call. Acquire pairs with the release in SetWebClock.
  TWebClock c = gClock.load(std::memory_order_acquire);
  return c ? c() : Now();
}

// Builds the comparable form of a nickname: " joe smith " gives "JOE_SMITH". A leading character
// that is not a letter is dropped, so "4joe" gives "JOE", but the second character is not held to
// that rule. Other characters outside IsNickChar vanish, the result stops at 15, and it may be
// empty.
std::string TrimNick(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  if (b == e) return std::string();
  const std::string up = AnsiUpperCase(s.substr(b, e - b));
  std::string r;
  if (up[0] >= 'A' && up[0] <= 'Z') r += up[0];
  for (size_t i = 1; i < up.size() && r.size() < 15; ++i) {
    const char c = up[i] == ' ' ? '_' : up[i];
    if (IsNickChar(c)) r += c;
  }
  return r;
}

void TtssIsapiLib::ResolveSession(TtssSessionState& state) {
  int i = Fields.IndexOfName(BrandLabel);
  if (i >= 0) ConnUser.SBRAND = Fields.ValueAt(i);
  if (ConnUser.SBRAND.empty() && UseSessionCookie) {
    std::string name = "TSSC" + BrandLabel;
    int c = CookieFields.IndexOfName(name);
    if (c >= 0) ConnUser.SBRAND = CookieFields.ValueAt(c);
  }
  const int slot = SlotOf(ConnUser.SBRAND);
  if (slot >= 1 && slot <= SessionSlots()) {
    ConnUser.SID = slot;
  } else {
    ConnUser.SID = 0;
    ConnUser.SSTATE = 0;
  }
  if (ConnUser.SSTATE == detail::kUndecided) state = TestSessionState();
  if (ConnUser.SSTATE == 0) {
    // A login posts its fields and must take them out before the page reads them; any
    // other request waits until its page asks for the session, so that a client sending
    // requests without an identifier fills no slots.
    if (DeferLogin && !Fields.Has("NICK") && !Fields.Has("PWD")) {
      loginPending_ = true;
      return;
    }
    state = AddUserSession();
  }
  NoteSession();
}

void TtssIsapiLib::NoteSession() {
  if (IsLive(ConnUser.SSTATE))
    sessionId_ = ConnUser.SBRAND;
  else
    sessionId_.clear();
}

void TtssIsapiLib::RunDeferredLogin() {
  loginPending_ = false;
  AddUserSession();
  NoteSession();
}

void TtssIsapiLib::SetSessionCookie(std::string_view value, double expires) {
  if (!UseSessionCookie || !Response) return;
  const std::string name = "TSSC" + BrandLabel;
  std::vector<TCookie>& list = Response->Cookies;
  TCookie* c = nullptr;
  for (TCookie& k : list)
    if (k.Name == name) c = &k;
  if (!c) c = &*list.emplace(list.begin());
  c->Name = name;
  // Without a free slot the cookie repeats what the request brought, which is client
  // text: it goes out only when it cannot break the header.
  if (detail::IsSafeCookieValue(value))
    c->Value.assign(value);
  else
    c->Value.clear();
  c->Expires = expires;
  c->Path = "/";
  c->HttpOnly = true;
  c->SameSite = "Lax";
}

TtssSessionState TtssIsapiLib::TestSessionState() {
  // A host handler replaces the table check entirely and answers through ConnUser.SSTATE. It runs
  // before the lock is taken, so it may lock the table itself; the mutex is not recursive.
  if (OnLocateSessionEvent) {
    OnLocateSessionEvent(Script, this);
    return IsLive(ConnUser.SSTATE) ? TtssSessionState::dssOK : TtssSessionState::dssInvalid;
  }
  const double now = WebNow();
  const int sid = ConnUser.SID;
  // Guards the array index below, since this method is public and may be called without
  // ResolveSession.
  if (sid < 1 || sid > SessionSlots()) {
    ConnUser = TtssConnUser{};
    return TtssSessionState::dssInvalid;
  }
  TtssSessionState result;
  std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
  TtssConnUser& r = arrConnUser[sid];
  // The slot may have passed to another session since the client got its identifier, so the number
  // alone proves nothing. On a mismatch no field of the stored record reaches ConnUser.
  if (!SameIdentifier(r.SBRAND, ConnUser.SBRAND)) {
    ConnUser = TtssConnUser{};
    return TtssSessionState::dssInvalid;
  }
  // SessionLifetime is in days, so the default 0.1 allows 2.4 hours between requests. Each live
  // request moves LASTACT forward and restarts that span.
  if (now - SessionLifetime >= r.LASTACT) {
    r.SSTATE = 0;
    result = TtssSessionState::dssTimeOut;
  } else {
    ++r.USCORE;
    r.LASTACT = now;
    result = TtssSessionState::dssOK;
  }
  // Copied while the lock is held, so the request works on a consistent snapshot. After a timeout
  // this also carries SSTATE 0 back to ResolveSession.
  ConnUser = r;
  return result;
}

TtssSessionState TtssIsapiLib::AddUserSession() {
  if (OnLoginEvent) {
    OnLoginEvent(Script, this);
    return IsLive(ConnUser.SSTATE) ? TtssSessionState::dssOK : TtssSessionState::dssToManyUsers;
  }
  detail::TakeLoginFields(*this);
  // The slow part of a login, done before the lock so other requests never wait on it.
  char hash[kPwdFieldSize];
  detail::HashPassword(ConnUser.PWD, hash);
  char rnd[kRandomChars];
  detail::DrawRandomPart(rnd);

  const double now = WebNow();
  const double limit = now - SessionLifetime;
  const int slots = SessionSlots();
  TtssSessionState result = TtssSessionState::dssToManyUsers;
  TtssSessionData dropped;  // a reused slot's old data, freed after the lock
  {
    std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
    iGlobConnectionCount = 1;
    int free = 0;
    // With every slot live, a login takes the slot of the least recently active session
    // whose identifier never came back and that names nobody: what a client sending
    // requests without an identifier leaves behind. Sessions in use keep their slots.
    int unused = 0;
    for (int i = 1; i <= slots; ++i) {
      TtssConnUser& r = arrConnUser[i];
      if (r.LASTACT < limit) {
        r.SSTATE = 0;
        r.UNICK.clear();
      } else if (r.SSTATE > 0) {
        ++iGlobConnectionCount;
      }
      if (free == 0 && !IsLive(r.SSTATE)) free = i;
      if (IsLive(r.SSTATE) && r.USCORE == 0 && r.NICK.empty() &&
          (unused == 0 || r.LASTACT < arrConnUser[unused].LASTACT))
        unused = i;
    }
    if (free == 0) free = unused;
    if (free != 0) {
      ConnUser.SID = free;
      ConnUser.LOGIN = now;
      ConnUser.SSTATE = 1;
      ConnUser.LASTACT = ConnUser.LOGIN;
      // A new session counts its own requests, also when a lapsed one led here.
      ConnUser.USCORE = 0;
      MakeIdentifier(rnd, free, ConnUser.SBRAND);
      TtssConnUser& r = arrConnUser[free];
      r = ConnUser;
      r.PWD = std::string_view(hash);
      std::swap(dropped, detail::SlotData(free));
      result = TtssSessionState::dssOK;
    }
  }
  sodium_memzero(hash, sizeof hash);
  SetSessionCookie(ConnUser.SBRAND, now + SessionCookieLifetime);
  return result;
}

// ---- tssUser -----------------------------------------------------------------------

namespace {

// A key is identified by its 1-based position in this string, which the switches below use as case
// labels. Inserting a name shifts all that follow; new ones belong at the end. NICK needs no
// entry, being found inside UNICK at 54.
constexpr std::string_view kUserKeys = "SID#SBRAND#SSTATE#SIP#UID#USTATE#UFLAG#USCORE#LOGID#UNICK#PWDZLOGINZLASTACT";

constexpr size_t UserKeyPos(std::string_view key) {
  // find() would report an empty key at position 0, which would then pass for SID.
  if (key.empty()) return 0;
  size_t p = kUserKeys.find(key);
  return p == std::string_view::npos ? 0 : p + 1;
}
static_assert(UserKeyPos("SBRAND") == 5 && UserKeyPos("SSTATE") == 12 && UserKeyPos("SIP") == 19 &&
              UserKeyPos("UID") == 23 && UserKeyPos("USTATE") == 27 && UserKeyPos("UFLAG") == 34 &&
              UserKeyPos("USCORE") == 40 && UserKeyPos("LOGID") == 47 && UserKeyPos("UNICK") == 53 &&
              UserKeyPos("NICK") == 54 && UserKeyPos("PWD") == 59 && UserKeyPos("LOGIN") == 63 &&
              UserKeyPos("LASTACT") == 69 && UserKeyPos("STATE") == 13);

// A template so that one switch serves both directions: a const record yields a const pointer for
// reading, a mutable one a pointer to write through.
template <typename TUser>
auto IntField(TUser& u, size_t pos) -> decltype(&u.SID) {
  switch (pos) {
    case 1: return &u.SID;
    case 12: return &u.SSTATE;
    case 19: return &u.SIP;
    case 23: return &u.UID;
    case 27: return &u.USTATE;
    case 34: return &u.UFLAG;
    case 40: return &u.USCORE;
    case 47: return &u.LOGID;
    default: return nullptr;
  }
}

}  // namespace

namespace detail {

void ReadConnUserField(const TtssConnUser& u, std::string_view key, Variant& r) {
  const size_t pos = UserKeyPos(key);
  if (const int32_t* f = IntField(u, pos)) {
    r = Variant(*f);
    return;
  }
  switch (pos) {
    case 5: r = Variant(u.SBRAND.view()); return;
    case 53: r = Variant(u.UNICK.view()); return;
    case 54: r = Variant(u.NICK.view()); return;
    case 59: r = Variant(u.PWD.view()); return;
    case 63: r = Variant(u.LOGIN); return;
    case 69: r = Variant(u.LASTACT); return;
    // A key that hits no case, such as "STATE" at 13, reads as an empty string rather than raising
    // an error.
    default: r = Variant(std::string_view()); return;
  }
}

// Changes only the record passed in; r is touched only for an unknown key. Texts longer than their
// field are cut, and UNICK is stored as given, without TrimNick.
void WriteConnUserField(TtssConnUser& u, std::string_view key, const Variant& value, Variant& r) {
  const size_t pos = UserKeyPos(key);
  if (int32_t* f = IntField(u, pos)) {
    *f = value.AsInteger();
    return;
  }
  switch (pos) {
    case 5: u.SBRAND = value.AsString(); return;
    case 53: u.UNICK = value.AsString(); return;
    case 54: u.NICK = value.AsString(); return;
    // Cut like a password from the login form, although the field is wide enough for a hash.
    case 59: u.PWD = std::string_view(value.AsString()).substr(0, kEnteredPwdLength); return;
    case 63: u.LOGIN = value.AsFloat(); return;
    case 69: u.LASTACT = value.AsFloat(); return;
    default: r = Variant(std::string_view()); return;
  }
}

}  // namespace detail

}  // namespace tss
