// tssHttpServer.h - the page server: HTTP/1.1 on epoll event loops, script pages run by a fixed
// pool of workers (each with its own web module, engine, web library and producer),
// static files, the access log and an orderly shutdown. `tss serve` is its front end.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tessera/tessera.h>

#include "tssRedisSessions.h"
#include "tssWebExport.h"

namespace tss {

// What a host adds to every worker (libraries of its own, bound to the worker's engine),
// made on the worker's thread and kept as long as the worker.
class TSS_WEB_API TtssWorkerExtension {
 public:
  virtual ~TtssWorkerExtension();
  // Asked after each page: a service the page needed could not be reached. A text
  // answers the page 503 with it (the page's output is dropped) and log goes to the
  // server's log; empty: the page's own answer stands.
  virtual std::string TakeUnavailable(std::string& log);
};

struct TSS_WEB_API TtssServerOptions {
  std::string Root = ".";
  std::string ListenAddress = "127.0.0.1";  // an IPv4 or IPv6 address, without brackets
  uint16_t Port = 8080;                     // 0: a free port
  int Workers = 0;                          // 0: one per core
  TTokenizerMode Mode = TTokenizerMode::tmHtmlASP;
  std::vector<std::string> Extensions{".tsp"};  // page extensions, with their dot
  std::string BrandLabel = "tss";
  bool SessionCookie = false;
  std::string CustomCommand;
  double SessionLifetimeSeconds = 8640;  // the session cookie lives twice as long
  int SessionSlots = 150;
  size_t SessionDataBytes = 65536;  // SessionVar data per session
  double ScriptTimeoutSeconds = 30;
  uint64_t MaxBody = uint64_t(8) << 20;
  // Bytes one page's strings and arrays may hold at once, and bytes of its output;
  // past either the page ends with a run-time error (500).
  uint64_t PageMemory = uint64_t(256) << 20;
  uint64_t MaxOutput = uint64_t(64) << 20;
  unsigned MaxConnections = 1024;
  unsigned ConnectionTimeoutSeconds = 30;
  std::string AccessLog;  // "" off, "-" standard output, else a file appended to
  bool Quiet = false;     // no warnings about single requests on standard error
  // Each malformed request on standard error, instead of a count at most once a minute.
  bool LogClientErrors = false;
  // Names beginning with a dot are served like any other (they get 404 otherwise).
  bool ServeHidden = false;
  // A failed page answers with a plain page and its incident number instead of the
  // message and source line.
  bool BriefErrors = false;
  // Where the line of every failed page goes: "" standard error, else a file appended to.
  std::string ErrorLog;
  // Reverse proxies (IP addresses) whose X-Forwarded-For and X-Forwarded-Proto are
  // believed; from any other peer these headers change nothing.
  std::vector<std::string> TrustedProxies;
  // HTTPS (TLS 1.2 and 1.3) with this certificate chain and key, both PEM files;
  // empty: plain HTTP.
  std::string TlsCert, TlsKey;
  // Compiled pages each worker keeps, least recently used out; 0 compiles every request.
  size_t PageCache = 256;
  // Sessions in Redis, shared with every server on the same Redis and prefix, instead
  // of the process's own table; a page whose session Redis cannot serve gets 503.
  bool RedisSessions = false;
  TtssRedisConfig Redis;
  // Libraries each worker binds besides the web, utility and demo libraries: every
  // worker makes one of each with these factories (tss serve adds the standard library).
  std::vector<std::function<std::unique_ptr<TtssLib>()>> WorkerLibraries;
  // Called once per worker with its engine (its libraries already bound); null: none.
  std::function<std::unique_ptr<TtssWorkerExtension>(TTessera& engine)> WorkerSetup;
};

class TSS_WEB_API TtssHttpServer {
 public:
  explicit TtssHttpServer(TtssServerOptions options);
  ~TtssHttpServer();
  TtssHttpServer(const TtssHttpServer&) = delete;
  TtssHttpServer& operator=(const TtssHttpServer&) = delete;

  // Binds, starts the workers and the event loop. Raises Exception when the root is not
  // a directory, the address does not parse or the socket cannot be bound.
  void Start();
  // The port actually bound (the chosen one for port 0).
  uint16_t Port() const;
  // Stops accepting, lets the pages that run finish (up to the script timeout) and their
  // answers go out, closes every other connection, then stops the event loops and the
  // workers. Idempotent.
  void Shutdown();
  // Opens the access log and error log files again (after they were rotated away).
  void ReopenAccessLog();

  struct TImpl;

 private:
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tss
