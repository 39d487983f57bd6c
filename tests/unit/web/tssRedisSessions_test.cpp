// tssRedisSessions_test.cpp - the Redis session store against a redis-server this test
// starts on a free loopback port: what scripts see after a login and a lookup on
// another worker, lapses, refused identifiers, the live-session bound, key prefixes,
// concurrent logins, and Redis going away and coming back.
#include "web/tssRedisSessions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A private redis-server is started once for the suite, and TWorker objects play the server
// workers that share it. TWorker::Request builds a fresh web request and calls InitIsapiSession,
// which goes through the attached store and leaves the session in ConnUser and, for a login, a
// cookie in the response. Tests then look at the stored keys over a separate connection,
// TRedisServer::Admin. Time comes from gNow, counted in days, so lapses are tested by moving it
// forward; SetUp empties Redis and resets the clock before a test. The URL parser test at the end
// needs no server.
extern char** environ;

namespace tss {
namespace {

constexpr const char* kRedisServer = "/usr/bin/redis-server";

// Days as a floating-point number: adding 1.0 / 24 moves the clock one hour. Threads read it
// during the concurrent test, so it may change only while no worker is running.
double gNow = 45000.5;
double TestClock() { return gNow; }

// Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one.
// Returns 0 when either call fails.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A redis-server of the test's own: no persistence, loopback only, stopped at the end.
class TRedisServer {
 public:
  ~TRedisServer() { Stop(); }
  // Returns true only after the server has answered a PING. It can be called again after Stop with
  // the same port, which is how tests imitate a restart.
  bool Start(int port) {
    port_ = port;
    const std::string p = std::to_string(port);
    // The empty value after --save turns snapshots off, so a restarted server comes up empty.
    // Without daemonizing, the server stays a direct child and pid_ is the process to kill and
    // wait for.
    const char* argv[] = {"redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save", "",
                          "--appendonly", "no",    "--daemonize", "no", "--loglevel", "warning", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, kRedisServer, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      // Nothing was started, and -1 keeps Stop from signalling a process.
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 500; ++i) {  // up to five seconds for it to accept
      // While the server is not yet listening, Admin drops its failed connection and returns
      // nullptr, so each round makes a new attempt.
      if (redisReply* r = Admin("PING")) {
        freeReplyObject(r);
        return true;
      }
      usleep(10000);
    }
    Stop();
    return false;
  }
  // Can be called repeatedly: both the connection and the process id are reset. Closing the
  // connection here makes the next Admin call open one to the new server.
  void Stop() {
    if (admin_) redisFree(admin_);
    admin_ = nullptr;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Waiting reaps the child and ensures the old process has ended before a new server is
      // started on the same port.
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  int Port() const { return port_; }
  // One command on the test's own connection; nullptr when Redis does not answer.
  template <typename... A>
  redisReply* Admin(const char* format, A... args) {
    // Connects on first use and again after a failure. The caller owns the reply and has to free
    // it. Arguments go through C varargs, so strings must be passed as char pointers.
    if (!admin_) {
      admin_ = redisConnectWithTimeout("127.0.0.1", port_, timeval{1, 0});
      // hiredis reports a failed connect either as a null context or as one with err set; the
      // second kind still has to be freed.
      if (!admin_ || admin_->err) {
        if (admin_) redisFree(admin_);
        admin_ = nullptr;
        return nullptr;
      }
    }
    auto* r = static_cast<redisReply*>(redisCommand(admin_, format, args...));
    // A null reply means the connection itself failed, and hiredis does not allow such a context
    // to be used again. An error answered by Redis is a normal, non-null reply.
    if (!r) {
      redisFree(admin_);
      admin_ = nullptr;
    }
    return r;
  }
  // Gives -1 when there is no reply or it is not an integer. Arguments beyond those the format
  // names are ignored, so both strings are always passed.
  long long Int(const char* format, const std::string& a = {}, const std::string& b = {}) {
    redisReply* r = Admin(format, a.c_str(), b.c_str());
    long long v = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
    if (r) freeReplyObject(r);
    return v;
  }
  std::string Str(const char* format, const std::string& a = {}, const std::string& b = {}) {
    redisReply* r = Admin(format, a.c_str(), b.c_str());
    // "(nil)" stands for a missing value, which keeps it apart from a field that exists but is
    // empty. Using the reply's length preserves zero bytes.
    std::string v = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "(nil)";
    if (r) freeReplyObject(r);
    return v;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  redisContext* admin_ = nullptr;
};

// One web module as a server worker owns it: engine, library, store, request, response.
struct TWorker {
  explicit TWorker(const TtssRedisConfig& cfg) : store(cfg) {
    e.Mode = TTokenizerMode::tmHtmlASP;
    lib.SetScript(&e);
    lib.BrandLabel = "tss";
    lib.UseSessionCookie = true;
    store.Attach(&lib);
  }
  // A page request carrying the identifier id (none when empty) and the given fields.
  TtssSessionState Request(const std::string& id, const std::string& nick = {}, const std::string& pwd = {}) {
    // Starting from empty objects keeps fields and cookies of the previous request out of this
    // one, so a test can count the cookies of a single request.
    rq = TWebRequest{};
    rs = TWebResponse{};
    rq.Method = "POST";
    rq.PathTranslated = "/srv/site/page.tsp";
    if (!nick.empty()) rq.ContentFields.Add("NICK", nick);
    if (!pwd.empty()) rq.ContentFields.Add("PWD", pwd);
    // The field name equals BrandLabel, which is how the library recognises the identifier.
    if (!id.empty()) rq.QueryFields.Add("tss", id);
    return lib.InitIsapiSession(&rq, &rs);
  }
  std::string Id() const { return lib.ConnUser.SBRAND.str(); }
  // Runs a script against the session left by the last Request, and moves the output out of the
  // engine.
  std::string Run(const std::string& text) {
    e.SetText(text);
    EXPECT_TRUE(e.Execute()) << text;
    return std::move(e.Output);
  }
  TTessera e;
  TtssIsapiLib lib;
  TtssRedisSessions store;
  TWebRequest rq;
  TWebResponse rs;
};

// Leaves out the three digits at positions 5 to 7, so ABCDE001FGHIJKL under "tss:" is stored as
// tss:sess:ABCDEFGHIJKL. Two identifiers that differ only in those digits therefore share a key.
// The identifier needs at least 8 characters, or substr throws.
std::string KeyOf(const std::string& prefix, const std::string& id) {
  return prefix + "sess:" + id.substr(0, 5) + id.substr(8);
}

class RedisSessionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // server_ stays null here too; SetUp repeats the access test to tell a missing program, which
    // skips, from a failed start, which fails the test.
    if (access(kRedisServer, X_OK) != 0) return;
    server_ = new TRedisServer;
    if (!server_->Start(FreePort())) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (access(kRedisServer, X_OK) != 0) GTEST_SKIP() << kRedisServer << " is not installed; the Redis store is untested";
    ASSERT_NE(server_, nullptr) << "redis-server did not start";
    // The server is shared by the suite, so sessions left by an earlier test would disturb the
    // counts.
    if (redisReply* r = server_->Admin("FLUSHALL")) freeReplyObject(r);
    gNow = 45000.5;
    SetWebClock(&TestClock);
    cfg.Port = server_->Port();
    cfg.RetryDelayMs = 0;
  }
  void TearDown() override { SetWebClock(nullptr); }
  TRedisServer& Redis() { return *server_; }

  static TRedisServer* server_;
  TtssRedisConfig cfg;
};
TRedisServer* RedisSessionsTest::server_ = nullptr;

// Checks the layout of five characters, the SID as three digits, then seven characters: SID 7 must
// appear as "007". The range test comes first, which also guarantees that the digits fit the
// buffer.
bool Shaped(const std::string& id, int sid) {
  if (id.size() != 15 || sid < 1 || sid > 150) return false;
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", sid);
  if (id.substr(5, 3) != digits) return false;
  for (size_t i = 0; i < 15; ++i)
    if ((i < 5 || i >= 8) && !std::isalnum(static_cast<unsigned char>(id[i]))) return false;
  return true;
}

TEST_F(RedisSessionsTest, ALoginIsFoundByAnotherWorkerWithTheRecordScriptsKnow) {
  // Two workers with separate engines and stores, so what b finds can only have come through
  // Redis.
  TWorker a(cfg), b(cfg);
  ASSERT_EQ(a.Request("", " john doe! ", "secret"), TtssSessionState::dssOK);
  const TtssConnUser& u = a.lib.ConnUser;
  const std::string id = a.Id();
  EXPECT_TRUE(Shaped(id, u.SID)) << id << " SID " << u.SID;
  EXPECT_EQ(u.SSTATE, 1);
  EXPECT_EQ(u.NICK.str(), " john doe! ");
  EXPECT_EQ(u.UNICK.str(), "JOHN_DOE");
  EXPECT_EQ(u.PWD.str(), "secret");  // the login request keeps the password as entered
  EXPECT_EQ(u.USCORE, 0);
  EXPECT_EQ(u.LOGIN, gNow);
  EXPECT_EQ(u.LASTACT, gNow);
  // The fields are gone, as after the built-in login, and the script sees the record.
  EXPECT_EQ(a.Run("<%=FormVar('NICK')%>|<%=FormVar('PWD')%>|<%=tssUser('UNICK')%>|<%=tssUser('SID')%>"),
            "||JOHN_DOE|" + std::to_string(u.SID) + "\r\n");
  ASSERT_EQ(a.rs.Cookies.size(), 1u);
  const TCookie& c = a.rs.Cookies[0];
  EXPECT_EQ(c.Name, "TSSCtss");
  EXPECT_EQ(c.Value, id);
  // 0.2 days is 4 hours 48 minutes, twice the session lifetime checked below.
  EXPECT_DOUBLE_EQ(c.Expires, gNow + 0.2);
  EXPECT_EQ(c.Path, "/");
  EXPECT_TRUE(c.HttpOnly);
  EXPECT_EQ(c.SameSite, "Lax");

  // Stored under the prefix with its 12 random characters, expiring with the lifetime;
  // the password only as its hash.
  const std::string key = KeyOf("tss:", id);
  EXPECT_EQ(Redis().Str("HGET %s SBRAND", key), id);
  const long long pttl = Redis().Int("PTTL %s", key);
  // 8640000 milliseconds are 2 hours 24 minutes, or 0.1 days. Redis counts in real time and not by
  // gNow, so up to a minute is allowed for the time since the login.
  EXPECT_GT(pttl, 8640000 - 60000);
  EXPECT_LE(pttl, 8640000);
  // Skipping 9 characters removes "tss:sess:", and the 12 random ones left are the member in the
  // live set, scored with the last activity.
  EXPECT_EQ(Redis().Str("ZSCORE %s %s", "tss:live", key.substr(9)), "45000.5");
  const std::string stored = Redis().Str("HGET %s PWD", key);
  // The hash is salted, so it cannot be compared with a fixed text; libsodium's check returns 0 on
  // a match, and 6 is the length of the password.
  EXPECT_EQ(crypto_pwhash_str_verify(stored.c_str(), "secret", 6), 0);

  gNow += 1.0 / 24;  // one hour later, on the other server's worker
  ASSERT_EQ(b.Request(id), TtssSessionState::dssOK);
  const TtssConnUser& v = b.lib.ConnUser;
  EXPECT_EQ(v.SID, u.SID);
  EXPECT_EQ(v.SBRAND.str(), id);
  EXPECT_EQ(v.SSTATE, 1);
  EXPECT_EQ(v.USCORE, 1);
  EXPECT_EQ(v.LOGIN, 45000.5);
  EXPECT_EQ(v.LASTACT, gNow);
  EXPECT_EQ(v.NICK.str(), " john doe! ");
  EXPECT_EQ(v.UNICK.str(), "JOHN_DOE");
  EXPECT_EQ(v.PWD.str(), stored);  // later requests see the hash
  EXPECT_TRUE(b.rs.Cookies.empty());  // a lookup sets no cookie

  // tssUser writes change the request's copy only.
  b.Run("<%tssUser('SSTATE', 10)%>");
  ASSERT_EQ(a.Request(id), TtssSessionState::dssOK);
  // Login gives 0, b's lookup 1 and this one 2: the count is kept in Redis and not per worker.
  EXPECT_EQ(a.lib.ConnUser.USCORE, 2);
  EXPECT_EQ(a.lib.ConnUser.SSTATE, 1);
  EXPECT_EQ(Redis().Int("ZCARD %s", "tss:live"), 1);
}

TEST_F(RedisSessionsTest, ALapsedSessionGivesANewOneAndLeavesNothingBehind) {
  TWorker w(cfg);
  ASSERT_EQ(w.Request("", "ann"), TtssSessionState::dssOK);
  const std::string id = w.Id();
  EXPECT_TRUE(w.lib.ConnUser.PWD.empty());  // no password: nothing hashed, nothing stored
  // An empty string and not "(nil)": the field is stored, but empty.
  EXPECT_EQ(Redis().Str("HGET %s PWD", KeyOf("tss:", id)), "");
  // 145 minutes against a lifetime of 144. Only the test clock moves, so the key has not expired
  // in Redis, and the store itself must notice the lapse and delete the record.
  gNow += 2.0 / 24 + 25.0 / 1440;  // 2 hours 25 minutes later
  ASSERT_EQ(w.Request(id, "ann"), TtssSessionState::dssOK);
  const std::string fresh = w.Id();
  EXPECT_NE(fresh, id);
  EXPECT_TRUE(Shaped(fresh, w.lib.ConnUser.SID));
  EXPECT_EQ(w.lib.ConnUser.USCORE, 0);
  EXPECT_EQ(w.lib.ConnUser.LOGIN, gNow);
  EXPECT_EQ(Redis().Int("EXISTS %s", KeyOf("tss:", id)), 0);
  EXPECT_EQ(Redis().Int("ZCARD %s", "tss:live"), 1);
  // The score in the live set and the record's LASTACT must agree, since the set decides which
  // sessions count as live. Cutting 5 characters removes "sess:".
  EXPECT_EQ(Redis().Str("ZSCORE %s %s", "tss:live", KeyOf("", fresh).substr(5)), Redis().Str("HGET %s LASTACT", KeyOf("tss:", fresh)));
}

TEST_F(RedisSessionsTest, IdentifiersThatNameNoLiveSessionGetANewOne) {
  TWorker w(cfg);
  ASSERT_EQ(w.Request("", "bob"), TtssSessionState::dssOK);
  const std::string id = w.Id();
  std::string otherRandom = id;
  otherRandom[0] = otherRandom[0] == 'A' ? 'B' : 'A';
  std::string otherShard = id;
  // The key stays the same because it omits these digits, so the record is found; only comparing
  // the whole identifier with SBRAND can refuse it.
  otherShard.replace(5, 3, otherShard.substr(5, 3) == "001" ? "002" : "001");
  std::string lowered = id;  // identifiers are case-sensitive
  // Swaps the case of the letters and leaves digits alone.
  for (char& ch : lowered) ch = char(std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch));
  const std::string cases[] = {
      otherRandom, otherShard, lowered,
      id.substr(0, 5) + "abc" + id.substr(8),     // letters where the shard goes
      id.substr(0, 5) + "999" + id.substr(8),     // a shard beyond the range
      id.substr(0, 14),                           // one character short
      id.substr(0, 5) + "00" + id.substr(7, 1) + "%*?\r\n!@",  // bytes that no identifier holds
  };
  for (const std::string& bad : cases) {
    // The refused identifier is replaced by a normal login, so the new session carries the name
    // sent with this request and a count of 0.
    ASSERT_EQ(w.Request(bad, "mallory"), TtssSessionState::dssOK) << bad;
    EXPECT_NE(w.Id(), bad);
    EXPECT_NE(w.Id(), id);
    EXPECT_EQ(w.lib.ConnUser.UNICK.str(), "MALLORY");
    EXPECT_EQ(w.lib.ConnUser.USCORE, 0);
  }
  // A record under the right key that this store did not write is no session either.
  const std::string key = KeyOf("tss:", otherRandom);
  // LASTACT equals the current test time and SBRAND matches, so neither age nor identifier is a
  // reason to refuse it; what the record lacks is the other fields of a login.
  freeReplyObject(Redis().Admin("HSET %s SBRAND %s LASTACT 45000.5", key.c_str(), otherRandom.c_str()));
  ASSERT_EQ(w.Request(otherRandom), TtssSessionState::dssOK);
  EXPECT_NE(w.Id(), otherRandom);
  // None of them touched the real session.
  ASSERT_EQ(w.Request(id), TtssSessionState::dssOK);
  // Exactly 1: the attempts with the same key but other digits did not count as lookups of this
  // session.
  EXPECT_EQ(w.lib.ConnUser.USCORE, 1);
  EXPECT_EQ(w.lib.ConnUser.UNICK.str(), "BOB");
}

TEST_F(RedisSessionsTest, TheLiveBoundGivesTheFullTableStateUntilSessionsLapse) {
  cfg.MaxSessions = 3;
  TWorker w(cfg);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Sessions that name a user are in use: no login takes their place.
    ASSERT_EQ(w.Request("", "user"), TtssSessionState::dssOK);
    ids.push_back(w.Id());
    EXPECT_EQ(iGlobConnectionCount, i + 1);
  }
  ASSERT_EQ(w.Request("", "late"), TtssSessionState::dssToManyUsers);
  EXPECT_EQ(w.lib.ConnUser.SSTATE, 0);
  EXPECT_EQ(w.lib.ConnUser.SID, 0);
  EXPECT_TRUE(w.lib.ConnUser.SBRAND.empty());
  EXPECT_EQ(iGlobConnectionCount, 4);
  ASSERT_EQ(w.rs.Cookies.size(), 1u);  // the cookie repeats what the request brought
  EXPECT_EQ(w.rs.Cookies[0].Value, "");
  EXPECT_EQ(w.Run("<%=FormVar('NICK')%>|<%=tssUser('SSTATE')%>"), "|0\r\n");
  // Live sessions are still served while the store is full.
  gNow += 0.06;
  ASSERT_EQ(w.Request(ids[0]), TtssSessionState::dssOK);
  EXPECT_EQ(w.lib.ConnUser.USCORE, 1);
  ASSERT_EQ(w.Request(""), TtssSessionState::dssToManyUsers);
  // The other two lapse; the count follows at the next login without anyone asking.
  gNow += 0.05;
  ASSERT_EQ(w.Request("", "user"), TtssSessionState::dssOK);
  EXPECT_EQ(iGlobConnectionCount, 2);
  ASSERT_EQ(w.Request("", "user"), TtssSessionState::dssOK);
  ASSERT_EQ(w.Request(""), TtssSessionState::dssToManyUsers);
  EXPECT_EQ(Redis().Int("ZCARD %s", "tss:live"), 3);
}

TEST_F(RedisSessionsTest, PrefixesKeepTwoSitesApart) {
  TtssRedisConfig other = cfg;
  other.Prefix = "shop:";
  TWorker a(cfg), b(other);
  ASSERT_EQ(a.Request("", "a"), TtssSessionState::dssOK);
  const std::string id = a.Id();
  // The identifier is valid for the first site, but no record exists under the other prefix, so b
  // logs in anew and leaves a's session alone.
  ASSERT_EQ(b.Request(id, "b"), TtssSessionState::dssOK);
  EXPECT_NE(b.Id(), id);
  EXPECT_EQ(Redis().Int("EXISTS %s", KeyOf("tss:", id)), 1);
  EXPECT_EQ(Redis().Int("EXISTS %s", KeyOf("shop:", b.Id())), 1);
  EXPECT_EQ(Redis().Int("ZCARD %s", "tss:live"), 1);
  EXPECT_EQ(Redis().Int("ZCARD %s", "shop:live"), 1);
}

TEST_F(RedisSessionsTest, ConcurrentLoginsOnManyWorkersGetTheirOwnSessions) {
  constexpr int kThreads = 16;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed and nothing is reallocated.
  std::vector<std::string> ids(kThreads);
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t. Each thread builds its
    // own worker; only the configuration and the clock are shared, and both are just read.
    threads.emplace_back([&, t] {
      TWorker w(cfg);
      const std::string nick = "user" + std::to_string(t);
      if (w.Request("", nick) != TtssSessionState::dssOK) {
        problems[t] = "login failed";
        return;
      }
      ids[t] = w.Id();
      for (int i = 1; i <= 3; ++i) {
        // The first lookup after the login must see 1, the third 3; a wrong name or count would
        // mean that sessions got mixed up.
        if (w.Request(ids[t]) != TtssSessionState::dssOK || w.lib.ConnUser.NICK.str() != nick ||
            w.lib.ConnUser.USCORE != i) {
          problems[t] = "lookup " + std::to_string(i) + " saw " + w.lib.ConnUser.NICK.str();
          return;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
  // A set drops duplicates, so 16 entries prove that no two logins got the same identifier.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), size_t(kThreads));
  EXPECT_EQ(Redis().Int("ZCARD %s", "tss:live"), kThreads);
}

TEST_F(RedisSessionsTest, RedisGoneIsReportedAndRedisBackServesAgain) {
  TWorker w(cfg);
  ASSERT_EQ(w.Request("", "carl"), TtssSessionState::dssOK);
  const std::string id = w.Id();
  const int port = Redis().Port();

  // A restart between two requests: the idle connection is dead and the scripts are
  // forgotten; the store reconnects and the request goes through.
  Redis().Stop();
  ASSERT_TRUE(Redis().Start(port));
  ASSERT_EQ(w.Request(id, "carl"), TtssSessionState::dssOK);
  EXPECT_NE(w.Id(), id);  // nothing was saved, so that session is gone
  // A lost connection that the store could restore within the request is not reported as an
  // outage.
  EXPECT_FALSE(w.store.TakeUnavailable());
  const std::string second = w.Id();

  Redis().Stop();
  // The first round is a lookup and the second, without an identifier, a login; both have to
  // report the outage the same way.
  for (const std::string& sent : {second, std::string()}) {
    EXPECT_THROW(w.Request(sent, "carl"), ERedisUnavailable);
    // After the exception no data of the previous session may remain in the library, or a script
    // could run as that user.
    EXPECT_EQ(w.lib.ConnUser.SSTATE, 0);
    EXPECT_TRUE(w.lib.ConnUser.SBRAND.empty());
    EXPECT_TRUE(w.lib.ConnUser.NICK.empty());
    EXPECT_EQ(w.lib.Request, nullptr);
    EXPECT_EQ(w.lib.Response, nullptr);
    EXPECT_TRUE(w.store.TakeUnavailable());
    // Reading the flag clears it, so one outage is reported once per failed request.
    EXPECT_FALSE(w.store.TakeUnavailable());
    EXPECT_FALSE(w.store.LastError().empty());
  }
  ASSERT_TRUE(Redis().Start(port));
  ASSERT_EQ(w.Request("", "carl"), TtssSessionState::dssOK);
  EXPECT_EQ(w.lib.ConnUser.UNICK.str(), "CARL");
  ASSERT_EQ(w.Request(w.Id()), TtssSessionState::dssOK);
  EXPECT_EQ(w.lib.ConnUser.USCORE, 1);
}

TEST_F(RedisSessionsTest, FlushedScriptsAreRunFromTheirText) {
  TWorker w(cfg);
  ASSERT_EQ(w.Request(""), TtssSessionState::dssOK);
  // SCRIPT FLUSH empties the server's script cache, so a call by hash alone would fail. It is done
  // once before a lookup and once before a login to cover both operations.
  freeReplyObject(Redis().Admin("SCRIPT FLUSH"));
  ASSERT_EQ(w.Request(w.Id()), TtssSessionState::dssOK);
  EXPECT_EQ(w.lib.ConnUser.USCORE, 1);
  freeReplyObject(Redis().Admin("SCRIPT FLUSH"));
  ASSERT_EQ(w.Request(""), TtssSessionState::dssOK);
  EXPECT_EQ(Redis().Int("ZCARD %s", "tss:live"), 2);
}

TEST(RedisUrl, ParsesHostPortAndDatabase) {
  struct Row {
    const char* url;
    bool ok;
    const char* host;
    int port;
    int db;
  };
  // Accepted rows show the default database 0 and brackets removed from an IPv6 host. The refused
  // ports 0 and 65536 lie just outside the valid range. In refused rows the last three columns are
  // fillers and are not compared.
  const Row rows[] = {
      {"redis://127.0.0.1:6379", true, "127.0.0.1", 6379, 0},
      {"redis://cache.internal:7000/3", true, "cache.internal", 7000, 3},
      {"redis://[::1]:6380/1", true, "::1", 6380, 1},
      {"redis://localhost", false, "", 0, 0},
      {"redis://:6379", false, "", 0, 0},
      {"redis://host:0", false, "", 0, 0},
      {"redis://host:65536", false, "", 0, 0},
      {"redis://host:12x", false, "", 0, 0},
      {"redis://host:6379/-1", false, "", 0, 0},
      {"redis://host:6379/db", false, "", 0, 0},
      {"redis://user@host:6379", false, "", 0, 0},
      {"http://host:6379", false, "", 0, 0},
      {"redis://[::1:6379", false, "", 0, 0},
  };
  for (const Row& r : rows) {
    // A new configuration for each row, so a database number parsed earlier cannot pass for the
    // default.
    TtssRedisConfig cfg;
    std::string error;
    EXPECT_EQ(ParseRedisUrl(r.url, cfg, error), r.ok) << r.url;
    if (r.ok) {
      EXPECT_EQ(cfg.Host, r.host) << r.url;
      EXPECT_EQ(cfg.Port, r.port) << r.url;
      EXPECT_EQ(cfg.Db, r.db) << r.url;
    } else {
      EXPECT_FALSE(error.empty()) << r.url;
    }
  }
}

}  // namespace
}  // namespace tss
