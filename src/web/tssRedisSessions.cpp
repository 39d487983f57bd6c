// tssRedisSessions.cpp - the Redis session store: the record layout, the Lua scripts
// that make the lookup (identifier check, lapse test, refresh), the login (sweep, count,
// room made, store), the CSRF token and a finished page's changes atomic across servers,
// and the connection that reconnects.
// The rules a script sees are the built-in table's; see tssIsapiSessions.cpp and
// tssIsapiSessionData.cpp.
//
// Layout, with P the prefix:
//   P sess:<12 random characters>   hash, one session record; expires with the lifetime.
//                                   Besides the record's fields: v:NAME per SessionVar
//                                   value, VSIZE their size, CSRF the token
//   P live                          sorted set of those 12-character keys scored by LASTACT,
//                                   so a login counts live sessions exactly after lapses
//   P unused                        the same for sessions whose identifier never came back
//                                   and that name nobody: the ones a full store replaces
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
#include <vector>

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

// KEYS: record, live set, unused set. ARGV: identifier, limit (now - lifetime), now, ttl
// ms, member. Returns {0} for an unknown identifier, {2, fields...} for a lapsed session
// (deleted), {1, fields...} for a live one after its refresh, which also takes it out of
// the unused set: its identifier came back. Lua interns its strings, so the identifier
// compare is a pointer compare and tells a guesser nothing by its timing.
constexpr std::string_view kLookupScript =
    "local r = redis.call('HMGET', KEYS[1], 'SBRAND', 'LASTACT')\n"
    "if r[1] ~= ARGV[1] then return {0} end\n"
    "local last = tonumber(r[2])\n"
    "redis.call('ZREM', KEYS[3], ARGV[5])\n"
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

// KEYS: record, live set, unused set. ARGV: '(' .. limit, now, ttl ms, maximum, member,
// '1' when the session names nobody, the record key's prefix, then the record as
// field/value pairs. Sessions whose last request is older than the lifetime leave both
// sets first. At the maximum, the least recently active unused session (its identifier
// never came back, it names nobody) makes room; without one the login fails. Returns
// {0, n} when n sessions are live and none can go, {3, n} when the drawn key is taken
// (the caller draws again), {1, n} stored.
constexpr std::string_view kLoginScript =
    "redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[1])\n"
    "redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', ARGV[1])\n"
    "local n = redis.call('ZCARD', KEYS[2])\n"
    "if redis.call('EXISTS', KEYS[1]) == 1 then return {3, n} end\n"
    "if n >= tonumber(ARGV[4]) then\n"
    "  local v = redis.call('ZRANGE', KEYS[3], 0, 0)\n"
    "  if #v == 0 then return {0, n} end\n"
    "  redis.call('DEL', ARGV[7] .. v[1])\n"
    "  redis.call('ZREM', KEYS[2], v[1])\n"
    "  redis.call('ZREM', KEYS[3], v[1])\n"
    "  n = n - 1\n"
    "end\n"
    "redis.call('HSET', KEYS[1], unpack(ARGV, 8))\n"
    "redis.call('PEXPIRE', KEYS[1], ARGV[3])\n"
    "redis.call('ZADD', KEYS[2], ARGV[2], ARGV[5])\n"
    "redis.call('PEXPIRE', KEYS[2], ARGV[3])\n"
    "if ARGV[6] == '1' then\n"
    "  redis.call('ZADD', KEYS[3], ARGV[2], ARGV[5])\n"
    "  redis.call('PEXPIRE', KEYS[3], ARGV[3])\n"
    "end\n"
    "return {1, n}\n";

// KEYS: record. ARGV: identifier, a fresh token or ''. The session's CSRF token, set to
// the fresh one when it has none; '' when the session is gone.
constexpr std::string_view kCsrfScript =
    "local r = redis.call('HMGET', KEYS[1], 'SBRAND', 'CSRF')\n"
    "if r[1] ~= ARGV[1] then return '' end\n"
    "if r[2] then return r[2] end\n"
    "if ARGV[2] == '' then return '' end\n"
    "redis.call('HSET', KEYS[1], 'CSRF', ARGV[2])\n"
    "return ARGV[2]\n";

// KEYS: record, live set, unused set. ARGV: identifier, now, ttl ms, member, bound,
// '1' to end the session, the new member and identifier ('' to keep them), the record
// key's prefix, then 'v:' name / stored value pairs ('' removes). What a finished page
// changed, with the refresh, in one step: 0 the session is gone (nothing applied), 2 the
// data would pass the bound (nothing applied), 1 applied.
constexpr std::string_view kCommitScript =
    "if redis.call('HGET', KEYS[1], 'SBRAND') ~= ARGV[1] then return 0 end\n"
    "if ARGV[6] == '1' then\n"
    "  redis.call('DEL', KEYS[1])\n"
    "  redis.call('ZREM', KEYS[2], ARGV[4])\n"
    "  redis.call('ZREM', KEYS[3], ARGV[4])\n"
    "  return 1\n"
    "end\n"
    "local function cost(f, v)\n"
    "  if not v or v == '' then return 0 end\n"
    "  if string.sub(v, 1, 1) == 's' then return #f - 2 + #v - 1 end\n"
    "  return #f - 2 + 8\n"
    "end\n"
    "local size = tonumber(redis.call('HGET', KEYS[1], 'VSIZE') or '0')\n"
    "for i = 10, #ARGV, 2 do\n"
    "  size = size - cost(ARGV[i], redis.call('HGET', KEYS[1], ARGV[i])) + cost(ARGV[i], ARGV[i + 1])\n"
    "end\n"
    "if size > tonumber(ARGV[5]) then return 2 end\n"
    "for i = 10, #ARGV, 2 do\n"
    "  if ARGV[i + 1] == '' then redis.call('HDEL', KEYS[1], ARGV[i])\n"
    "  else redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end\n"
    "end\n"
    "redis.call('HSET', KEYS[1], 'VSIZE', size, 'LASTACT', ARGV[2])\n"
    "local key, member = KEYS[1], ARGV[4]\n"
    "local unused = redis.call('ZSCORE', KEYS[3], member)\n"
    "if ARGV[7] ~= '' then\n"
    "  redis.call('HSET', KEYS[1], 'SBRAND', ARGV[8])\n"
    "  key = ARGV[9] .. ARGV[7]\n"
    "  redis.call('RENAME', KEYS[1], key)\n"
    "  redis.call('ZREM', KEYS[2], member)\n"
    "  redis.call('ZREM', KEYS[3], member)\n"
    "  member = ARGV[7]\n"
    "end\n"
    "redis.call('PEXPIRE', key, ARGV[3])\n"
    "redis.call('ZADD', KEYS[2], ARGV[2], member)\n"
    "redis.call('PEXPIRE', KEYS[2], ARGV[3])\n"
    "if unused then\n"
    "  redis.call('ZADD', KEYS[3], ARGV[2], member)\n"
    "  redis.call('PEXPIRE', KEYS[3], ARGV[3])\n"
    "end\n"
    "return 1\n";

constexpr std::string_view kScriptSources[] = {kLookupScript, kLoginScript, kCsrfScript, kCommitScript};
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
  unusedKey_ = config_.Prefix + "unused";
  recordPrefix_ = config_.Prefix + "sess:";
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
  lib->DataStore = this;
}

void TtssRedisSessions::Detach() {
  if (!attached_) return;
  attached_->OnLocateSessionEvent = nullptr;
  attached_->OnLoginEvent = nullptr;
  if (attached_->DataStore == this) attached_->DataStore = nullptr;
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

redisReply* TtssRedisSessions::RunScript(TScript which, int argc, const char** argv, size_t* lens) {
  std::string& sha = sha_[which];
  const std::string_view source = kScriptSources[which];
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
  const char* argv[11] = {nullptr, nullptr,   "3",     recordKey_.data(), liveKey_.data(), unusedKey_.data(),
                          id,      limit.buf, at.buf, ttl.buf,           member};
  size_t lens[11] = {0,         0,      1,       recordKey_.size(), liveKey_.size(), unusedKey_.size(),
                     kIdLength, limit.len, at.len, ttl.len,          kRandomChars};
  TReplyFree r{RunScript(scLookup, 11, argv, lens)};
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

  constexpr int kArgs = 13 + 2 * fCount;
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
    add("3", 1);
    add(recordKey_.data(), recordKey_.size());
    add(liveKey_.data(), liveKey_.size());
    add(unusedKey_.data(), unusedKey_.size());
    add(limit.buf, limit.len);
    add(at.buf, at.len);
    add(ttl.buf, ttl.len);
    add(maxLive.buf, maxLive.len);
    add(member, kRandomChars);
    add(u.NICK.empty() ? "1" : "0", 1);
    add(recordPrefix_.data(), recordPrefix_.size());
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
    TReplyFree r{RunScript(scLogin, n, argv, lens)};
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
  lib.SetSessionCookie(u.SBRAND, now + lib.SessionCookieLifetime);
}

bool TtssRedisSessions::SessionKey(const TtssIsapiLib& lib) {
  const std::string_view id = lib.SessionIdentifier();
  if (!WellFormed(id)) return false;
  char member[kRandomChars];
  RandomPartOf(id, member);
  SetRecordKey(std::string_view(member, kRandomChars));
  return true;
}

bool TtssRedisSessions::LoadData(TtssIsapiLib& lib, TtssSessionData& out) {
  if (!SessionKey(lib)) return false;
  const char* argv[2] = {"HGETALL", recordKey_.data()};
  const size_t lens[2] = {7, recordKey_.size()};
  TReplyFree r{Command(2, argv, lens)};
  if (!r.r) Fail(lib, lastError_);
  if (r.r->type != REDIS_REPLY_ARRAY)
    Fail(lib, "Redis: unexpected answer to the session data");
  bool ours = false;
  for (size_t i = 0; i + 1 < r.r->elements; i += 2) {
    std::string_view f, v;
    if (!ReadString(r.r->element[i], f) || !ReadString(r.r->element[i + 1], v)) continue;
    if (f.size() >= 2 && f.substr(0, 2) == "v:") {
      out.Vars.emplace(std::string(f.substr(2)), std::string(v));
      out.Size += SessionVarSize(f.substr(2), v);
    } else if (f == "SBRAND") {
      const std::string_view id = lib.SessionIdentifier();
      ours = v.size() == id.size() && sodium_memcmp(v.data(), id.data(), id.size()) == 0;
    }
  }
  return ours;
}

std::string TtssRedisSessions::Csrf(TtssIsapiLib& lib, std::string_view fresh) {
  if (!SessionKey(lib)) return std::string();
  const std::string_view id = lib.SessionIdentifier();
  const char* argv[6] = {nullptr, nullptr, "1", recordKey_.data(), id.data(), fresh.data()};
  size_t lens[6] = {0, 0, 1, recordKey_.size(), id.size(), fresh.size()};
  TReplyFree r{RunScript(scCsrf, 6, argv, lens)};
  if (!r.r) Fail(lib, lastError_);
  std::string_view token;
  if (!ReadString(r.r, token)) Fail(lib, "Redis: unexpected answer to the CSRF token");
  return std::string(token);
}

TtssCommit TtssRedisSessions::Commit(TtssIsapiLib& lib, const TtssSessionChanges& c, size_t limit) {
  if (!SessionKey(lib)) return TtssCommit::cmGone;
  const std::string_view id = lib.SessionIdentifier();
  char member[kRandomChars], newMember[kRandomChars];
  RandomPartOf(id, member);
  const bool renew = c.NewId && WellFormed(c.NewId->view());
  if (renew) RandomPartOf(c.NewId->view(), newMember);
  const double now = WebNow();
  const TNum at(now), ttl(TtlMs(lib.SessionLifetime)), bound(static_cast<long long>(std::min<size_t>(limit, size_t(1) << 50)));
  // Arguments, then one field name ('v:' name, built in names) and value per change.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  std::vector<std::string> names;
  const size_t changes = c.End || !c.Vars ? 0 : c.Vars->size();
  argv.reserve(15 + 2 * changes);
  lens.reserve(15 + 2 * changes);
  names.reserve(changes);
  const auto add = [&](const char* p, size_t n) {
    argv.push_back(p);
    lens.push_back(n);
  };
  add(nullptr, 0);
  add(nullptr, 0);
  add("3", 1);
  add(recordKey_.data(), recordKey_.size());
  add(liveKey_.data(), liveKey_.size());
  add(unusedKey_.data(), unusedKey_.size());
  add(id.data(), id.size());
  add(at.buf, at.len);
  add(ttl.buf, ttl.len);
  add(member, kRandomChars);
  add(bound.buf, bound.len);
  add(c.End ? "1" : "0", 1);
  add(renew ? newMember : "", renew ? kRandomChars : 0);
  add(renew ? c.NewId->data() : "", renew ? kIdLength : 0);
  add(recordPrefix_.data(), recordPrefix_.size());
  if (changes) {
    for (const auto& [name, value] : *c.Vars) {
      names.push_back("v:" + name);
      add(names.back().data(), names.back().size());
      add(value.data(), value.size());
    }
  }
  TReplyFree r{RunScript(scCommit, int(argv.size()), argv.data(), lens.data())};
  if (!r.r) Fail(lib, lastError_);
  if (r.r->type != REDIS_REPLY_INTEGER) Fail(lib, "Redis: unexpected answer to the session commit");
  return r.r->integer == 1 ? TtssCommit::cmOK : r.r->integer == 2 ? TtssCommit::cmTooLarge : TtssCommit::cmGone;
}

}  // namespace tss
