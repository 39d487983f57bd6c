// tssServe.cpp - `tss serve`: the command-line front end of the page server. Parses the
// options, starts the server, prints the address it listens on, and shuts down in
// order on SIGINT or SIGTERM; SIGHUP opens the access log again.
#include "tssServe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "dblib/tssDbLib.h"
#include "filelib/tssFileLib.h"
#include "web/tssHttpServer.h"

namespace tss {

namespace {

constexpr const char* kServeUsage =
    "Usage: tss serve [--root DIR] [--listen ADDR:PORT] [--workers N] [--mode asp|comment]\n"
    "                 [--ext .EXT[,.EXT...]] [--brand-label NAME] [--session-cookie]\n"
    "                 [--custom-command NAME] [--session-lifetime SECONDS] [--session-slots N]\n"
    "                 [--script-timeout SECONDS] [--max-body BYTES] [--max-connections N]\n"
    "                 [--connection-timeout SECONDS] [--access-log FILE|-] [--quiet]\n"
    "                 [--sessions memory|redis://HOST:PORT[/DB]] [--session-prefix NAME]\n"
    "                 [--session-max N] [--page-cache N] [--page-memory BYTES]\n"
    "                 [--max-output BYTES] [--session-data BYTES]\n"
    "                 [--db sqlite:FILE|postgresql://USER@HOST:PORT/DB] [--db-busy-timeout S]\n"
    "                 [--data DIR] [--max-file-size BYTES]\n"
    "                 [--serve-hidden] [--log-client-errors] [--errors detail|brief]\n"
    "                 [--error-log FILE] [--trust-proxy ADDR[,ADDR...]]\n"
    "                 [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "Serves the files under DIR (default .) over HTTP on ADDR:PORT (default\n"
    "127.0.0.1:8080; port 0 picks a free port). Files ending in a page extension\n"
    "(default .tsp) run as script pages; others are sent as they are. Prints\n"
    "'listening on http://ADDR:PORT/' once ready; SIGINT or SIGTERM stops it after\n"
    "the pages in progress; SIGHUP opens the access log again.\n"
    "\n"
    "  --workers N              page workers (default: one per core)\n"
    "  --mode asp|comment       script passages in <% %> (default) or <!-- /-->\n"
    "  --ext .EXT[,.EXT...]     page extensions (default .tsp)\n"
    "  --brand-label NAME       field carrying the session identifier (default tss;\n"
    "                           letters, digits, '-', '_' and '.')\n"
    "  --session-cookie         also carry it in the cookie TSSC<NAME>\n"
    "  --session-lifetime S     idle time before a session lapses (default 8640)\n"
    "  --session-slots N        live sessions, 1..999 (default 150)\n"
    "  --script-timeout S       a page still running then is stopped (default 30)\n"
    "  --max-body BYTES         larger request bodies get 413 (default 8388608)\n"
    "  --max-connections N      open connections (default 1024)\n"
    "  --connection-timeout S   idle connections are closed, 1 or more (default 30)\n"
    "  --access-log FILE|-      one line per request, combined format (default off)\n"
    "  --quiet                  no warnings about single requests on standard error\n"
    "  --page-cache N           compiled pages kept per worker, 0 off (default 256)\n"
    "  --page-memory BYTES      a page's strings and arrays together (default 268435456)\n"
    "  --max-output BYTES       a page's output (default 67108864)\n"
    "  --session-data BYTES     SessionVar data one session may hold (default 65536)\n"
    "  --db URL                 the database of the Db functions, one connection per\n"
    "                           worker; the password comes from PGPASSWORD or ~/.pgpass\n"
    "  --db-busy-timeout S      SQLite: wait for another writer's lock (default 5)\n"
    "  --data DIR               the folder of the data-file functions (default none)\n"
    "  --max-file-size BYTES    largest data file read or written (default 16777216)\n"
    "  --log-client-errors      each malformed request on standard error (default: a\n"
    "                           count, once a minute at most)\n"
    "  --serve-hidden           serve names beginning with a dot (default: 404)\n"
    "  --errors detail|brief    a failed page shows its message and line (default), or\n"
    "                           only an incident number\n"
    "  --error-log FILE         a line per failed page (default: standard error)\n"
    "  --trust-proxy ADDR,...   take the client address and scheme from these proxies'\n"
    "                           X-Forwarded-For and X-Forwarded-Proto\n"
    "  --tls-cert FILE          serve HTTPS with this certificate chain (PEM)...\n"
    "  --tls-key FILE           ...and this private key (PEM)\n";

void Say(std::FILE* to, const std::string& s) { std::fwrite(s.data(), 1, s.size(), to); }

// Does not return, so the parsing functions below can go on after a check as if the value were
// valid.
[[noreturn]] void ServeUsageError(const std::string& msg) {
  Say(stderr, "tss serve: " + msg + "\nTry 'tss serve --help' for more information.\n");
  std::exit(2);
}

// The whole string must be a number: "30s" leaves end at the s and is refused, and "1e999" sets
// errno. The range test is written as a negated "inside" test because NaN fails both comparisons
// and is thereby refused as well.
double ParseNumber(const std::string& opt, const std::string& v, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end || errno || !(d >= lo && d <= hi))
    ServeUsageError("invalid value '" + v + "' for " + opt);
  return d;
}

// The digits-only test comes first because strtoull would accept leading blanks and a minus sign,
// turning -1 into a huge value. At most 19 digits are allowed: the largest such number, just under
// 10^19, still fits in 64 bits, so the conversion cannot overflow.
uint64_t ParseCount(const std::string& opt, const std::string& v, uint64_t lo, uint64_t hi) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 19)
    ServeUsageError("invalid value '" + v + "' for " + opt);
  uint64_t n = std::strtoull(v.c_str(), nullptr, 10);
  if (n < lo || n > hi) ServeUsageError("value '" + v + "' for " + opt + " is out of range");
  return n;
}

// Brackets let an IPv6 address contain colons. In [::1]:8080 the closing bracket is at index 4, so
// the host is the 3 characters from index 1, "::1", and the port starts at index 6.
void ParseListen(const std::string& v, TtssServerOptions& o) {
  std::string host, port;
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string::npos || close + 1 >= v.size() || v[close + 1] != ':')
      ServeUsageError("invalid --listen '" + v + "' (ADDR:PORT)");
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else {
    size_t colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0) ServeUsageError("invalid --listen '" + v + "' (ADDR:PORT)");
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  o.ListenAddress = host;
  // The upper limit makes the cast to 16 bits lossless. 0 is let through, since it asks for a free
  // port.
  o.Port = uint16_t(ParseCount("--listen", port, 0, 65535));
}

// The data libraries' settings, bound in every worker by the server's WorkerSetup.
struct TDataOptions {
  bool hasDb = false;
  TtssDbConfig db;
  std::string dataDir;
  size_t maxFileSize = size_t(16) << 20;
};

class TDataExtension final : public TtssWorkerExtension {
 public:
  TDataExtension(TTessera& engine, const TDataOptions& o) {
    if (o.hasDb) {
      db_.SetConfig(o.db);
      db_.SetScript(&engine);
    }
    files_.DataDir = o.dataDir;
    files_.MaxFileSize = o.maxFileSize;
    files_.NoFolderHint = "start the server with --data DIR";
    files_.SetScript(&engine);
  }
  std::string TakeUnavailable(std::string& log) override {
    if (!db_.TakeUnavailable()) return {};
    log = "database: " + db_.LastError();
    return "Database unavailable";
  }

 private:
  TtssDbLib db_;
  TtssFileLib files_;
};

TDataOptions gData;

TtssServerOptions ParseServeArgs(int argc, char** argv) {
  TtssServerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Say(stdout, kServeUsage);
      std::exit(0);
    }
    std::string name = a, inlineValue;
    bool hasInline = false;
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      inlineValue = a.substr(eq + 1);
      hasInline = true;
    }
    auto value = [&]() -> std::string {
      if (hasInline) return inlineValue;
      if (i + 1 >= argc) ServeUsageError("option " + name + " needs a value");
      return argv[++i];
    };
    if (name == "--root") {
      o.Root = value();
    } else if (name == "--listen") {
      ParseListen(value(), o);
    } else if (name == "--workers") {
      o.Workers = int(ParseCount(name, value(), 1, 4096));
    } else if (name == "--mode") {
      std::string m = value();
      if (m == "asp") o.Mode = TTokenizerMode::tmHtmlASP;
      else if (m == "comment") o.Mode = TTokenizerMode::tmHtmlComment;
      else ServeUsageError("unknown mode '" + m + "' (asp or comment)");
    } else if (name == "--ext") {
      std::string list = value();
      o.Extensions.clear();
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string e = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (e.size() < 2 || e[0] != '.' || e.find('/') != std::string::npos)
          ServeUsageError("invalid extension '" + e + "' (.EXT)");
        o.Extensions.push_back(e);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (name == "--brand-label") {
      o.BrandLabel = value();
      if (o.BrandLabel.empty()) ServeUsageError("--brand-label needs a name");
    } else if (name == "--session-cookie" && !hasInline) {
      o.SessionCookie = true;
    } else if (name == "--custom-command") {
      o.CustomCommand = value();
    } else if (name == "--session-lifetime") {
      o.SessionLifetimeSeconds = ParseNumber(name, value(), 1, 365.0 * 86400);
    } else if (name == "--session-slots") {
      o.SessionSlots = int(ParseCount(name, value(), 1, 999));
    } else if (name == "--script-timeout") {
      o.ScriptTimeoutSeconds = ParseNumber(name, value(), 0.001, 86400);
    } else if (name == "--max-body") {
      o.MaxBody = ParseCount(name, value(), 0, uint64_t(1) << 40);
    } else if (name == "--max-connections") {
      o.MaxConnections = unsigned(ParseCount(name, value(), 1, 1000000));
    } else if (name == "--connection-timeout") {
      o.ConnectionTimeoutSeconds = unsigned(ParseCount(name, value(), 1, 86400));
    } else if (name == "--access-log") {
      o.AccessLog = value();
      if (o.AccessLog.empty()) ServeUsageError("--access-log needs a file or -");
    } else if (name == "--sessions") {
      const std::string v = value();
      std::string error;
      if (v == "memory") o.RedisSessions = false;
      else if (ParseRedisUrl(v, o.Redis, error)) o.RedisSessions = true;
      else ServeUsageError("invalid --sessions '" + v + "': " + error + " (or memory)");
    } else if (name == "--session-prefix") {
      o.Redis.Prefix = value();
      if (o.Redis.Prefix.find_first_of(" \t\r\n") != std::string::npos)
        ServeUsageError("invalid --session-prefix '" + o.Redis.Prefix + "'");
    } else if (name == "--session-max") {
      o.Redis.MaxSessions = int64_t(ParseCount(name, value(), 1, 1000000000));
    } else if (name == "--page-cache") {
      o.PageCache = size_t(ParseCount(name, value(), 0, 1000000));
    } else if (name == "--page-memory") {
      o.PageMemory = ParseCount(name, value(), 1 << 16, uint64_t(1) << 40);
    } else if (name == "--max-output") {
      o.MaxOutput = ParseCount(name, value(), 1, uint64_t(1) << 40);
    } else if (name == "--session-data") {
      o.SessionDataBytes = size_t(ParseCount(name, value(), 1, uint64_t(1) << 30));
    } else if (name == "--db") {
      const std::string v = value();
      std::string error;
      if (!ParseDbUrl(v, gData.db, error)) ServeUsageError("invalid --db: " + error);
      // Fixed now: the workers open the file later, whatever the directory is then.
      if (gData.db.Kind == TtssDbKind::dbSqlite) gData.db.File = std::filesystem::absolute(gData.db.File).string();
      gData.hasDb = true;
    } else if (name == "--db-busy-timeout") {
      gData.db.BusyTimeoutMs = int(ParseNumber(name, value(), 0, 3600) * 1000);
    } else if (name == "--data") {
      gData.dataDir = value();
      std::error_code ec;
      if (gData.dataDir.empty() || !std::filesystem::is_directory(gData.dataDir, ec))
        ServeUsageError("--data needs an existing folder");
      gData.dataDir = std::filesystem::absolute(gData.dataDir).string();
    } else if (name == "--max-file-size") {
      gData.maxFileSize = size_t(ParseCount(name, value(), 0, uint64_t(1) << 30));
    } else if (name == "--quiet" && !hasInline) {
      o.Quiet = true;
    } else if (name == "--log-client-errors" && !hasInline) {
      o.LogClientErrors = true;
    } else if (name == "--serve-hidden" && !hasInline) {
      o.ServeHidden = true;
    } else if (name == "--errors") {
      const std::string v = value();
      if (v == "detail") o.BriefErrors = false;
      else if (v == "brief") o.BriefErrors = true;
      else ServeUsageError("unknown --errors '" + v + "' (detail or brief)");
    } else if (name == "--trust-proxy") {
      const std::string list = value();
      size_t start = 0;
      for (;;) {
        const size_t comma = list.find(',', start);
        const std::string a = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (a.empty()) ServeUsageError("invalid --trust-proxy '" + list + "' (ADDR[,ADDR...])");
        o.TrustedProxies.push_back(a);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (name == "--tls-cert") {
      o.TlsCert = value();
      if (o.TlsCert.empty()) ServeUsageError("--tls-cert needs a file");
    } else if (name == "--tls-key") {
      o.TlsKey = value();
      if (o.TlsKey.empty()) ServeUsageError("--tls-key needs a file");
    } else if (name == "--error-log") {
      o.ErrorLog = value();
      if (o.ErrorLog.empty()) ServeUsageError("--error-log needs a file");
    } else {
      ServeUsageError("unknown option '" + a + "'");
    }
  }
  return o;
}

// Carries the stop request out of the signal handler: OnStopSignal writes to [1], and ServeMain
// sleeps reading [0].
int gStopPipe[2] = {-1, -1};

// Any thread may take a signal; the pipe wakes the main thread with what to do, and
// write is safe in a signal handler.
extern "C" void OnStopSignal(int) {
  const char b = 's';
  ssize_t n = ::write(gStopPipe[1], &b, 1);
  (void)n;
}

extern "C" void OnReopenSignal(int) {
  const char b = 'h';
  ssize_t n = ::write(gStopPipe[1], &b, 1);
  (void)n;
}

}  // namespace

int ServeMain(int argc, char** argv) {
  TtssServerOptions opt = ParseServeArgs(argc, argv);
  opt.WorkerLibraries.push_back([] { return std::make_unique<TtssStdLib>(); });
  opt.WorkerSetup = [](TTessera& engine) -> std::unique_ptr<TtssWorkerExtension> {
    return std::make_unique<TDataExtension>(engine, gData);
  };
  if (::pipe2(gStopPipe, O_CLOEXEC) != 0) {
    Say(stderr, std::string("tss serve: ") + std::strerror(errno) + "\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A log rotation's signal: without a handler it would end the server mid-page.
  struct sigaction hup {};
  hup.sa_handler = OnReopenSignal;
  sigemptyset(&hup.sa_mask);
  sigaction(SIGHUP, &hup, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The server's threads start with these signals blocked, so they reach this thread:
  // one that landed on a worker stuck in a wait could sit there unhandled.
  sigset_t handled, before;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, &before);
  TtssHttpServer server(opt);
  try {
    server.Start();
  } catch (const Exception& e) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    Say(stderr, "tss serve: " + e.Message + "\n");
    return 2;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  const bool v6 = opt.ListenAddress.find(':') != std::string::npos;
  std::string shown = v6 ? "[" + opt.ListenAddress + "]" : opt.ListenAddress;
  Say(stdout, std::string("listening on ") + (opt.TlsCert.empty() ? "http" : "https") + "://" + shown + ":" +
                  std::to_string(server.Port()) + "/\n");
  std::fflush(stdout);
  for (;;) {
    char b = 0;
    const ssize_t n = ::read(gStopPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && b == 'h') {
      server.ReopenAccessLog();
      continue;
    }
    break;
  }
  server.Shutdown();
  return 0;
}

}  // namespace tss
