// tssRedisSessions.h - TtssRedisSessions, a session store in Redis that several page
// servers share: attached to a TtssIsapiLib it takes over the session lookup and the
// login, so that a session opened on one server is found on every other one. Scripts
// see the same record, states and rules as with the process's own table.
// One instance per web module (per worker thread): it owns one Redis connection.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <tessera/tessera.h>

#include "tssIsapiLib.h"
#include "tssWebExport.h"

struct redisContext;
struct redisReply;

namespace tss {

// Where the store lives and how it behaves. Times in milliseconds.
struct TSS_WEB_API TtssRedisConfig {
  std::string Host = "127.0.0.1";
  int Port = 6379;
  int Db = 0;
  // Every key starts with it, so two sites can share one Redis.
  std::string Prefix = "tss:";
  // Live sessions across all servers; a login beyond it gets the full-table state.
  int64_t MaxSessions = 100000;
  int ConnectTimeoutMs = 1000;
  int CommandTimeoutMs = 1000;
  // After a connect that timed out, requests fail at once for this long instead of
  // each waiting out a connect timeout against a Redis host that does not answer.
  int RetryDelayMs = 250;
};

// Reads "redis://HOST:PORT[/DB]" (HOST may be an IPv6 address in brackets) into the
// host, port and database of cfg. False with a message in error when it is malformed.
TSS_WEB_API bool ParseRedisUrl(std::string_view url, TtssRedisConfig& cfg, std::string& error);

// Raised from the library's session resolution when Redis cannot be reached or refuses
// the command. The request's record is cleared and the library unbound from the request
// first, so no session leaks into a page; a server answers it with 503.
class TSS_WEB_API ERedisUnavailable : public Exception {
 public:
  using Exception::Exception;
  ~ERedisUnavailable() override;
};

class TSS_WEB_API TtssRedisSessions : public TtssSessionDataStore {
 public:
  explicit TtssRedisSessions(TtssRedisConfig config);
  ~TtssRedisSessions() override;
  TtssRedisSessions(const TtssRedisSessions&) = delete;
  TtssRedisSessions& operator=(const TtssRedisSessions&) = delete;

  // Assigns the library's OnLocateSessionEvent and OnLoginEvent to this store; Detach
  // clears them again. The library must not outlive the store while attached.
  void Attach(TtssIsapiLib* lib);
  void Detach();

  // The handlers' bodies: the lookup of the identifier in lib.ConnUser, and the login.
  // Both raise ERedisUnavailable when Redis fails them.
  void Locate(TtssIsapiLib& lib);
  void Login(TtssIsapiLib& lib);

  // The session's own data (SessionVar values as 'v:' fields of its hash, their size in
  // VSIZE, the CSRF token in CSRF). Raise ERedisUnavailable like the two above.
  bool LoadData(TtssIsapiLib& lib, TtssSessionData& out) override;
  std::string Csrf(TtssIsapiLib& lib, std::string_view fresh) override;
  TtssCommit Commit(TtssIsapiLib& lib, const TtssSessionChanges& changes, size_t limit) override;

  // True when a lookup or login failed on Redis since the last call; clears the mark.
  // A server asks after each page to tell a store failure from a page's own error.
  bool TakeUnavailable() {
    const bool r = unavailable_;
    unavailable_ = false;
    return r;
  }
  const std::string& LastError() const { return lastError_; }
  const TtssRedisConfig& Config() const { return config_; }

 private:
  bool Connect();
  void Drop();
  redisReply* Command(int argc, const char** argv, const size_t* lens);
  enum TScript { scLookup, scLogin, scCsrf, scCommit, scCount };
  redisReply* RunScript(TScript which, int argc, const char** argv, size_t* lens);
  // The record key of lib's session into recordKey_; false when it has none.
  bool SessionKey(const TtssIsapiLib& lib);
  [[noreturn]] void Fail(TtssIsapiLib& lib, std::string message);
  void SetRecordKey(std::string_view randomPart);

  TtssRedisConfig config_;
  redisContext* ctx_ = nullptr;
  std::string liveKey_;
  std::string unusedKey_;     // sessions whose identifier never came back, naming nobody
  std::string recordPrefix_;  // P sess:
  std::string recordKey_;  // rebuilt in place per request: no allocation once grown
  std::string sha_[scCount];
  std::string lastError_;
  std::chrono::steady_clock::time_point retryAfter_{};
  TtssIsapiLib* attached_ = nullptr;
  bool unavailable_ = false;
  bool guardPipe_ = true;  // SIGPIPE not ignored by the process: block it per command
};

}  // namespace tss
