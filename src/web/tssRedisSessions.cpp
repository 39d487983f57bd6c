// tssRedisSessions.cpp - the Redis session store: the record layout, the two Lua
// scripts that make the lookup (identifier check, lapse test, refresh) and the login
// (sweep, count, store) atomic across servers, and the connection that reconnects.
// The rules a script sees are the built-in table's; see tssIsapiSessions.cpp.
//
// Layout, with P the prefix:
//   P sess:<12 random characters>   hash, one session record; expires with the lifetime
//   P live                          sorted set of those 12-character keys scored by LASTACT,
//                                   so a login counts live sessions exactly after lapses
#include "tssRedisSessions.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "tssIsapiInternal.h"

namespace tss {

ERedisUnavailable::~ERedisUnavailable() = default;

namespace {

using detail::kIdLength;
using detail::kRandomChars;
constexpr int kShards = 150;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The record's fields in the order both scripts return them (after a status word).
#define TSS_RECORD_FIELDS "'SBRAND','SSTATE','UID','USTATE','UFLAG','USCORE','LOGID','UNICK','NICK','PWD','LOGIN','LASTACT','SIP'"
enum TField { fSBRAND, fSSTATE, fUID, fUSTATE, fUFLAG, fUSCORE, fLOGID, fUNICK, fNICK, fPWD, fLOGIN, fLASTACT, fSIP, fCount };
constexpr const char* kFieldNames[fCount] = {"SBRAND", "SSTATE", "UID",  "USTATE", "UFLAG", "USCORE", "LOGID",
                                             "UNICK",  "NICK",   "PWD",  "LOGIN",  "LASTACT", "SIP"};

// KEYS: record, live set. ARGV: identifier, limit (now - lifetime), now, ttl ms, member.
// Returns {0} for an unknown identifier, {2, fields...} for a lapsed session (deleted),
// {1, fields...} for a live one after its refresh. Lua interns its strings, so the
// identifier compare is a pointer compare and tells a guesser nothing by its timing.
constexpr std::string_view kLookupScript =
    "local r = redis.call('HMGET', KEYS[1], 'SBRAND', 'LASTACT')\n"
    "if r[1] ~= ARGV[1] then return {0} end\n"
    "local last = tonumber(r[2])\n"
    "if last == nil or tonumber(ARGV[2]) >= last then\n"
    "  r = redis.call('HMGET', KEYS[1], " TSS_RECORD_FIELDS ")\n"
    "  redis.call('DEL', KEYS[1])\n"
    "  redis.call('ZREM', KEYS[2], ARGV[5])\n"
    "  table.insert(r, 1, 2)\n"
    "  return r\n"
    "end\n"
    "redis.call('HINCRBY', KEYS[1], 'USCORE', 1)\n"
    "redis.call('HSET', KEYS[1], 'LASTACT', ARGV[3])\n"
    "redis.call('PEXPIRE', KEYS[1], ARGV[4])\n"
    "redis.call('ZADD', KEYS[2], ARGV[3], ARGV[5])\n"
    "redis.call('PEXPIRE', KEYS[2], ARGV[4])\n"
    "r = redis.call('HMGET', KEYS[1], " TSS_RECORD_FIELDS ")\n"
    "table.insert(r, 1, 1)\n"
    "return r\n";

// KEYS: record, live set. ARGV: '(' .. limit, now, ttl ms, maximum, member, then the
// record as field/value pairs. Sessions whose last request is older than the lifetime
// leave the count first. Returns {0, n} when n sessions are live and that is the
// maximum, {3, n} when the drawn key is taken (the caller draws again), {1, n} stored.
constexpr std::string_view kLoginScript =
    "redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[1])\n"
    "local n = redis.call('ZCARD', KEYS[2])\n"
    "if n >= tonumber(ARGV[4]) then return {0, n} end\n"
    "if redis.call('EXISTS', KEYS[1]) == 1 then return {3, n} end\n"
    "redis.call('HSET', KEYS[1], unpack(ARGV, 6))\n"
    "redis.call('PEXPIRE', KEYS[1], ARGV[3])\n"
    "redis.call('ZADD', KEYS[2], ARGV[2], ARGV[5])\n"
    "redis.call('PEXPIRE', KEYS[2], ARGV[3])\n"
    "return {1, n}\n";
#undef TSS_RECORD_FIELDS

bool IsIdChar(char c) { return kAlphabet.find(c) != std::string_view::npos; }

// Only identifiers this store could have made reach Redis: 15 characters, three digits
// at 6 to 8, the alphabet elsewhere. Anything else is no session, without a round trip.
bool WellFormed(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (size_t i = 0; i < kIdLength; ++i) {
    const char c = id[i];
    if (i >= 5 && i < 8 ? (c < '0' || c > '9') : !IsIdChar(c)) return false;
  }
  return true;
}

void RandomPartOf(std::string_view id, char (&out)[kRandomChars]) {
  std::memcpy(out, id.data(), 5);
  std::memcpy(out + 5, id.data() + 8, kRandomChars - 5);
}


// Text forms of numbers in caller-owned buffers; the shortest form of a double reads
// back as the same double in Redis and in Lua, so the lapse test there is the exact
// comparison the table makes.
struct TNum {
  char buf[32];
  size_t len = 0;
  explicit TNum(double v) { len = size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf); }
  explicit TNum(long long v) { len = size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf); }
  TNum(char lead, double v) {
    buf[0] = lead;
    len = 1 + size_t(std::to_chars(buf + 1, buf + sizeof buf, v).ptr - (buf + 1));
  }
};

long long TtlMs(double lifetimeDays) {
  const double ms = lifetimeDays * 86400000.0;
  if (!(ms >= 1)) return 1;  // also NaN: a record that lapses at once
  return ms > 1e15 ? 1000000000000000LL : std::llround(ms);
}

bool ReadString(const redisReply* e, std::string_view& out) {
  if (e->type != REDIS_REPLY_STRING) return false;
  out = std::string_view(e->str, e->len);
  return true;
}

template <typename T>
bool ReadNumber(const redisReply* e, T& out) {
  if (e->type == REDIS_REPLY_INTEGER) {
    if constexpr (std::is_integral_v<T>) {
      if (e->integer < INT32_MIN || e->integer > INT32_MAX) return false;
    }
    out = T(e->integer);
    return true;
  }
  if (e->type != REDIS_REPLY_STRING) return false;
  const char* end = e->str + e->len;
  auto [p, ec] = std::from_chars(e->str, end, out);
  return ec == std::errc() && p == end;
}

// The record as the scripts return it, elements 1..13 of the reply. False when a field
// is missing or malformed: then it is not a record this store wrote.
bool ReadRecord(const redisReply* r, TtssConnUser& u) {
  if (r->elements != 1 + size_t(fCount)) return false;
  redisReply* const* f = r->element + 1;
  std::string_view sbrand, unick, nick, pwd;
  TtssConnUser v = u;
  const bool ok = ReadString(f[fSBRAND], sbrand) && ReadNumber(f[fSSTATE], v.SSTATE) &&
                  ReadNumber(f[fUID], v.UID) && ReadNumber(f[fUSTATE], v.USTATE) && ReadNumber(f[fUFLAG], v.UFLAG) &&
                  ReadNumber(f[fUSCORE], v.USCORE) && ReadNumber(f[fLOGID], v.LOGID) &&
                  ReadString(f[fUNICK], unick) && ReadString(f[fNICK], nick) && ReadString(f[fPWD], pwd) &&
                  ReadNumber(f[fLOGIN], v.LOGIN) && ReadNumber(f[fLASTACT], v.LASTACT) &&
                  ReadNumber(f[fSIP], v.SIP);
  if (!ok) return false;
  v.SBRAND = sbrand;
  v.UNICK = unick;
  v.NICK = nick;
  v.PWD = pwd;
  u = v;
  return true;
}

bool StatusOf(const redisReply* r, long long& status) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements == 0 || r->element[0]->type != REDIS_REPLY_INTEGER) return false;
  status = r->element[0]->integer;
  return true;
}

struct TReplyFree {
  redisReply* r;
  ~TReplyFree() {
    if (r) freeReplyObject(r);
  }
};

// hiredis writes with write(2): a connection that Redis closed would raise SIGPIPE and
// end the whole server. Unless the process ignores the signal anyway (servers do, and
// then this costs nothing), it is blocked on this thread around a command and a SIGPIPE
// the command caused is taken off again, leaving the process's own handling alone.
bool SigPipeIgnored() {
  struct sigaction sa {};
  return sigaction(SIGPIPE, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN;
}

class TSigPipeGuard {
 public:
  explicit TSigPipeGuard(bool needed) : active_(needed) {
    if (!active_) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~TSigPipeGuard() {
    if (!active_) return;
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool active_;
  bool wasPending_ = false;
};

timeval ToTimeval(int ms) {
  if (ms < 1) ms = 1;
  return timeval{ms / 1000, (ms % 1000) * 1000};
}

}  // namespace

bool ParseRedisUrl(std::string_view url, TtssRedisConfig& cfg, std::string& error) {
  constexpr std::string_view scheme = "redis://";
  if (url.substr(0, scheme.size()) != scheme) {
    error = "expected redis://HOST:PORT[/DB]";
    return false;
  }
  std::string_view rest = url.substr(scheme.size());
  std::string_view db;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::string_view host, port;
  const bool bracketed = !rest.empty() && rest[0] == '[';
  if (bracketed) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      error = "expected [IPv6]:PORT after redis://";
      return false;
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      error = "the Redis address needs a port (redis://HOST:PORT)";
      return false;
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  const auto hostChar = [bracketed](char c) {
    if (bracketed) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
  };
  if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), hostChar)) {
    error = "bad Redis host";
    return false;
  }
  int p = 0;
  auto [pe, pec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || pec != std::errc() || pe != port.data() + port.size() || p < 1 || p > 65535) {
    error = "bad Redis port (1..65535)";
    return false;
  }
  int d = 0;
  if (!db.empty()) {
    auto [de, dec] = std::from_chars(db.data(), db.data() + db.size(), d);
    if (dec != std::errc() || de != db.data() + db.size() || d < 0) {
      error = "bad Redis database number";
      return false;
    }
  }
  cfg.Host.assign(host);
  cfg.Port = p;
  cfg.Db = d;
  return true;
}

TtssRedisSessions::TtssRedisSessions(TtssRedisConfig config) : config_(std::move(config)) {
  liveKey_ = config_.Prefix + "live";
  recordKey_.reserve(config_.Prefix.size() + 5 + kRandomChars);
}

TtssRedisSessions::~TtssRedisSessions() {
  Detach();
  Drop();
}

void TtssRedisSessions::Attach(TtssIsapiLib* lib) {
  Detach();
  if (!lib) return;
  attached_ = lib;
  lib->OnLocateSessionEvent = [this](TTessera*, TtssIsapiLib* l) { Locate(*l); };
  lib->OnLoginEvent = [this](TTessera*, TtssIsapiLib* l) { Login(*l); };
}

void TtssRedisSessions::Detach() {
  if (!attached_) return;
  attached_->OnLocateSessionEvent = nullptr;
  attached_->OnLoginEvent = nullptr;
  attached_ = nullptr;
}

void TtssRedisSessions::Drop() {
  if (ctx_) redisFree(ctx_);
  ctx_ = nullptr;
}

bool TtssRedisSessions::Connect() {
  const auto now = std::chrono::steady_clock::now();
  if (now < retryAfter_) return false;  // lastError_ still says why
  const auto fail = [&](std::string why) {
    lastError_ = std::move(why);
    Drop();
    // A refused connection fails at once, so the next request may simply try again and
    // finds Redis the moment it is back; only a connect that cost real waiting holds the
    // following requests off for a while.
    const auto spent = std::chrono::steady_clock::now() - now;
    if (spent >= std::chrono::milliseconds(std::max(1, config_.ConnectTimeoutMs) / 2))
      retryAfter_ = now + std::chrono::milliseconds(std::max(0, config_.RetryDelayMs));
    return false;
  };
  redisContext* c = redisConnectWithTimeout(config_.Host.c_str(), config_.Port, ToTimeval(config_.ConnectTimeoutMs));
  if (!c) return fail("cannot allocate a Redis connection");
  ctx_ = c;
  if (c->err) return fail(std::string("cannot connect to Redis at ") + config_.Host + ":" +
                          std::to_string(config_.Port) + ": " + c->errstr);
  guardPipe_ = !SigPipeIgnored();
  redisSetTimeout(c, ToTimeval(config_.CommandTimeoutMs));
  redisEnableKeepAlive(c);
  if (config_.Db != 0) {
    const std::string db = std::to_string(config_.Db);
    const char* argv[2] = {"SELECT", db.c_str()};
    const size_t lens[2] = {6, db.size()};
    TSigPipeGuard guard(guardPipe_);
    TReplyFree r{static_cast<redisReply*>(redisCommandArgv(c, 2, argv, lens))};
    if (!r.r) return fail(std::string("Redis SELECT failed: ") + c->errstr);
    if (r.r->type == REDIS_REPLY_ERROR) return fail("Redis SELECT failed: " + std::string(r.r->str, r.r->len));
  }
  return true;
}

redisReply* TtssRedisSessions::Command(int argc, const char** argv, const size_t* lens) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = ctx_ != nullptr;
    if (!ctx_ && !Connect()) return nullptr;
    int sysErr = 0;
    void* reply;
    {
      TSigPipeGuard guard(guardPipe_);
      errno = 0;
      reply = redisCommandArgv(ctx_, argc, argv, lens);
      sysErr = errno;
    }
    if (reply) return static_cast<redisReply*>(reply);
    const int err = ctx_->err;
    const bool timedOut = err == REDIS_ERR_IO && (sysErr == EAGAIN || sysErr == EWOULDBLOCK);
    lastError_ = timedOut ? std::string("Redis did not answer in time") : std::string("Redis: ") + ctx_->errstr;
    Drop();
    // A connection that sat idle may have been closed by a restart of Redis; the command
    // then never reached a server, so it goes once more on a fresh connection. After a
    // timeout Redis may have run it, and running it twice would count a request twice.
    if (!reused || timedOut || (err != REDIS_ERR_EOF && err != REDIS_ERR_IO)) return nullptr;
  }
  return nullptr;
}

redisReply* TtssRedisSessions::RunScript(bool login, int argc, const char** argv, size_t* lens) {
  std::string& sha = login ? loginSha_ : lookupSha_;
  const std::string_view source = login ? kLoginScript : kLookupScript;
  if (sha.empty()) {
    const char* la[3] = {"SCRIPT", "LOAD", source.data()};
    const size_t ll[3] = {6, 4, source.size()};
    TReplyFree r{Command(3, la, ll)};
    if (!r.r) return nullptr;
    if (r.r->type != REDIS_REPLY_STRING) {
      lastError_ = r.r->type == REDIS_REPLY_ERROR ? "Redis: " + std::string(r.r->str, r.r->len)
                                                  : std::string("Redis: unexpected answer to SCRIPT LOAD");
      return nullptr;
    }
    sha.assign(r.r->str, r.r->len);
  }
  argv[0] = "EVALSHA";
  lens[0] = 7;
  argv[1] = sha.data();
  lens[1] = sha.size();
  redisReply* r = Command(argc, argv, lens);
  // A restarted or flushed Redis has forgotten the script; EVAL runs it from its text
  // and caches it again, so the next EVALSHA finds it.
  if (r && r->type == REDIS_REPLY_ERROR && std::string_view(r->str, r->len).substr(0, 8) == "NOSCRIPT") {
    freeReplyObject(r);
    argv[0] = "EVAL";
    lens[0] = 4;
    argv[1] = source.data();
    lens[1] = source.size();
    r = Command(argc, argv, lens);
  }
  if (r && r->type == REDIS_REPLY_ERROR) {
    lastError_ = "Redis: " + std::string(r->str, r->len);
    freeReplyObject(r);
    return nullptr;
  }
  return r;
}

void TtssRedisSessions::Fail(TtssIsapiLib& lib, std::string message) {
  unavailable_ = true;
  lastError_ = std::move(message);
  lib.ConnUser = TtssConnUser{};
  // The exception leaves the binding half done, so nobody would unbind it later: the
  // library lets go of the request here, and later web calls touch nothing.
  lib.EndIsapiSession();
  throw ERedisUnavailable("Session store unavailable: " + lastError_);
}

void TtssRedisSessions::SetRecordKey(std::string_view randomPart) {
  recordKey_.assign(config_.Prefix);
  recordKey_.append("sess:");
  recordKey_.append(randomPart);
}

void TtssRedisSessions::Locate(TtssIsapiLib& lib) {
  TtssConnUser& u = lib.ConnUser;
  char id[kIdLength];
  if (!WellFormed(u.SBRAND)) {
    u = TtssConnUser{};
    return;
  }
  std::memcpy(id, u.SBRAND.data(), kIdLength);
  char member[kRandomChars];
  RandomPartOf(std::string_view(id, kIdLength), member);
  SetRecordKey(std::string_view(member, kRandomChars));

  const double now = WebNow();
  const TNum limit(now - lib.SessionLifetime), at(now), ttl(TtlMs(lib.SessionLifetime));
  const char* argv[10] = {nullptr, nullptr, "2", recordKey_.data(), liveKey_.data(), id,
                          limit.buf, at.buf,   ttl.buf, member};
  size_t lens[10] = {0, 0, 1, recordKey_.size(), liveKey_.size(), kIdLength, limit.len, at.len, ttl.len, kRandomChars};
  TReplyFree r{RunScript(false, 10, argv, lens)};
  if (!r.r) Fail(lib, lastError_);
  long long status = -1;
  if (!StatusOf(r.r, status)) Fail(lib, "Redis: unexpected answer to the session lookup");
  const int32_t sid = u.SID;
  if (status == 0 || !ReadRecord(r.r, u) || u.SBRAND.size() != kIdLength ||
      sodium_memcmp(u.SBRAND.data(), id, kIdLength) != 0) {
    u = TtssConnUser{};
    return;
  }
  u.SID = sid;  // the shard the identifier names
  // A lapsed session reaches the login with its old record, as from the table.
  if (status == 2) u.SSTATE = 0;
}

void TtssRedisSessions::Login(TtssIsapiLib& lib) {
  TtssConnUser& u = lib.ConnUser;
  detail::TakeLoginFields(lib);
  // The slow part of a login, before anything else, and the table's own hash, so a
  // password is as hard to recover from a Redis dump as from the process's table.
  struct THash {
    char s[kPwdFieldSize];
    ~THash() { sodium_memzero(s, sizeof s); }
  } hash;
  detail::HashPassword(u.PWD, hash.s);
  const std::string_view hashText(hash.s);

  const double now = WebNow();
  const int shard = 1 + int(randombytes_uniform(uint32_t(std::min(kShards, SessionSlots()))));
  const TNum limit('(', now - lib.SessionLifetime), at(now), ttl(TtlMs(lib.SessionLifetime)),
      maxLive(static_cast<long long>(std::max<int64_t>(config_.MaxSessions, 0)));
  const TNum sstate(1LL), uid((long long)u.UID), ustate((long long)u.USTATE), uflag((long long)u.UFLAG), uscore(0LL),
      logid((long long)u.LOGID), sip((long long)u.SIP);
  char id[kIdLength];
  char member[kRandomChars];

  constexpr int kArgs = 10 + 2 * fCount;
  const char* argv[kArgs];
  size_t lens[kArgs];
  long long status = 0, live = 0;
  // Two draws of 12 characters from 62 colliding with a live session is beyond any
  // real chance; the retry only keeps a collision from overwriting one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    detail::DrawRandomPart(member);
    detail::ComposeIdentifier(member, shard, id);
    SetRecordKey(std::string_view(member, kRandomChars));
    int n = 0;
    const auto add = [&](const char* p, size_t len) {
      argv[n] = p;
      lens[n] = len;
      ++n;
    };
    add(nullptr, 0);
    add(nullptr, 0);
    add("2", 1);
    add(recordKey_.data(), recordKey_.size());
    add(liveKey_.data(), liveKey_.size());
    add(limit.buf, limit.len);
    add(at.buf, at.len);
    add(ttl.buf, ttl.len);
    add(maxLive.buf, maxLive.len);
    add(member, kRandomChars);
    const auto field = [&](TField f, const char* p, size_t len) {
      add(kFieldNames[f], std::strlen(kFieldNames[f]));
      add(p, len);
    };
    field(fSBRAND, id, kIdLength);
    field(fSSTATE, sstate.buf, sstate.len);
    field(fUID, uid.buf, uid.len);
    field(fUSTATE, ustate.buf, ustate.len);
    field(fUFLAG, uflag.buf, uflag.len);
    field(fUSCORE, uscore.buf, uscore.len);
    field(fLOGID, logid.buf, logid.len);
    field(fUNICK, u.UNICK.data(), u.UNICK.size());
    field(fNICK, u.NICK.data(), u.NICK.size());
    field(fPWD, hashText.data(), hashText.size());
    field(fLOGIN, at.buf, at.len);
    field(fLASTACT, at.buf, at.len);
    field(fSIP, sip.buf, sip.len);
    TReplyFree r{RunScript(true, n, argv, lens)};
    if (!r.r) Fail(lib, lastError_);
    if (!StatusOf(r.r, status) || r.r->elements != 2 || r.r->element[1]->type != REDIS_REPLY_INTEGER)
      Fail(lib, "Redis: unexpected answer to the login");
    live = r.r->element[1]->integer;
    if (status != 3) break;
  }

  if (status == 1) {
    u.SID = shard;
    u.LOGIN = now;
    u.SSTATE = 1;
    u.LASTACT = u.LOGIN;
    u.USCORE = 0;
    u.SBRAND = std::string_view(id, kIdLength);
  }
  {
    // The table's count of live sessions, for hosts that read it: here, all servers'.
    std::lock_guard<tssCriticalSectionType> lock(tssCriticalSection);
    iGlobConnectionCount = int32_t(std::clamp<long long>(live, 0, INT32_MAX - 1) + 1);
  }
  if (lib.UseSessionCookie && lib.Response) {
    TCookie& c = lib.Response->AddCookie();
    c.Name = "TSSC" + lib.BrandLabel;
    // Without room for a session the cookie repeats what the request brought, which is
    // client text: it goes out only when it cannot break the header.
    if (detail::IsSafeCookieValue(u.SBRAND)) c.Value = u.SBRAND.str();
    c.Expires = now + lib.SessionCookieLifetime;
    c.Path = "/";
    c.HttpOnly = true;
    c.SameSite = "Lax";
  }
}

}  // namespace tss
