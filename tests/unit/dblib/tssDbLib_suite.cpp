// tssDbLib_suite.cpp - the database library on both backends: one suite of scripts runs
// against SQLite (a temporary file) and against a PostgreSQL server of the test's own,
// and must print the same on each; then a lost PostgreSQL connection. One CTest test
// runs the whole file, so the server is set up once.
#include "dblib/tssDbLib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dblib/tssDbInternal.h"
#include "tssPgTestServer.h"

namespace tss {
namespace {

test::TPgTestServer* gPg = nullptr;
std::string gPgWhy;

class TPgEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<test::TPgTestServer>();
    if (server_->Start(gPgWhy)) gPg = server_.get();
  }
  void TearDown() override {
    gPg = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<test::TPgTestServer> server_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TPgEnvironment);

// One engine with the database library, as a worker has it.
struct TRunner {
  TTessera engine;
  TtssUtilsLib utils;
  TtssDbLib db;
  explicit TRunner(const TtssDbConfig& cfg) {
    engine.Exceptions = true;
    engine.Blocking = true;
    engine.OnErrorBox = [](const std::string&, const std::string&) {};
    utils.SetScript(&engine);
    db.SetConfig(cfg);
    db.SetScript(&engine);
  }
  // The output, or "ERROR: " and the message.
  std::string Run(const std::string& script) {
    engine.SetText(script);
    try {
      engine.Execute();
      std::string out;  // SendLn ends lines with CR LF; the expectations read easier without
      for (char c : engine.Output)
        if (c != '\r') out += c;
      return out;
    } catch (const Exception& e) {
      return "ERROR: " + e.Message;
    }
  }
};

// The tables differ only where the dialects do (the kind of an automatic key).
constexpr const char* kSqliteSchema =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, qty INTEGER, price REAL, note TEXT)";
constexpr const char* kPgSchema =
    "DROP TABLE IF EXISTS items; "
    "CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, qty BIGINT, price DOUBLE PRECISION, note TEXT)";

class TDbSuite : public ::testing::TestWithParam<TtssDbKind> {
 protected:
  void SetUp() override {
    if (GetParam() == TtssDbKind::dbPostgres) {
      if (!gPg) GTEST_SKIP() << gPgWhy;
      cfg_.Kind = TtssDbKind::dbPostgres;
      cfg_.Port = gPg->Port();
      cfg_.User = "tss";
      cfg_.Database = "postgres";
      ASSERT_TRUE(gPg->Admin(kPgSchema));
    } else {
      dir_ = std::filesystem::temp_directory_path() / ("tss-db-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      cfg_.File = (dir_ / "test.db").string();
      TRunner r(cfg_);
      ASSERT_EQ(r.Run(std::string("DbExec('") + kSqliteSchema + "');"), "");
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Count() { return TRunner(cfg_).Run("Send(DbValue('SELECT count(*) FROM items'));"); }

  TtssDbConfig cfg_;
  std::filesystem::path dir_;
};

TEST_P(TDbSuite, ValuesKeepTheirKindsAndTextThatLooksLikeSqlStaysAValue) {
  TRunner r(cfg_);
  const std::string out = r.Run(R"(
n := DbExec('INSERT INTO items (name, qty, price, note) VALUES (?, ?, ?, ?)', 'x''); DROP TABLE items;--', 5, 2.5, 'a ? b');
SendLn(n, ' ', DbLastId);
DbExec('INSERT INTO items (name, qty, price) VALUES (?, ?, ?)', '"?" $1 \', -7, 0.125);
SendLn(DbLastId);
c := DbQuery('SELECT id, name, qty, price, note FROM items WHERE qty > ? ORDER BY id', -100);
while DbNext(c) do
  SendLn(DbField(c, 'ID'), '|', DbField(c, 1), '|', DbField(c, 'qty') + 1, '|', DbField(c, 'price') * 2, '|', DbField(c, 'note'), '|');
DbClose(c);
rows := DbRows('SELECT name, qty FROM items ORDER BY id');
SendLn(length(rows), ' ', rows[0, 0], ' ', rows[1, 1], ' ', rows[0, 1] + rows[1, 1]);
none := DbRows('SELECT name FROM items WHERE qty = ?', 12345);
SendLn(length(none));
SendLn('[', DbValue('SELECT note FROM items WHERE qty = ?', -7), '][', DbValue('SELECT note FROM items WHERE qty = 99'), ']');
SendLn(DbValue('SELECT count(*) FROM items WHERE name = ?', 'x''); DROP TABLE items;--'));
SendLn('[', DbValue('UPDATE items SET qty = qty WHERE qty = ?', 5), ']');
)");
  EXPECT_EQ(out,
            "1 1\n2\n"
            "1|x'); DROP TABLE items;--|6|5|a ? b|\n"
            "2|\"?\" $1 \\|-6|0.25||\n"
            "2 x'); DROP TABLE items;-- -7 5-7\n"
            "0\n[][]\n1\n[]\n");
}

TEST_P(TDbSuite, IntegersOutside32BitsComeBackAsExactFloatsElseText) {
  TRunner r(cfg_);
  const std::string out = r.Run(R"(
DbExec('INSERT INTO items (name, qty) VALUES (?, ?)', 'a', 2147483647);
DbExec('INSERT INTO items (name, qty) VALUES (?, ?)', 'b', -2147483647 - 1);
DbExec('INSERT INTO items (name, qty) SELECT ''c'', qty + 1 FROM items WHERE name = ''a''');
DbExec('INSERT INTO items (name, qty) SELECT ''d'', qty - 1 FROM items WHERE name = ''b''');
DbExec('INSERT INTO items (name, qty) VALUES (''e'', 9007199254740992), (''f'', 9007199254740993), (''g'', -9223372036854775807 - 1), (''h'', 9223372036854775807)');
a := DbValue('SELECT qty FROM items WHERE name = ?', 'a'); SendLn('a ', Type(a), ' ', a);
b := DbValue('SELECT qty FROM items WHERE name = ?', 'b'); SendLn('b ', Type(b), ' ', b);
c := DbValue('SELECT qty FROM items WHERE name = ?', 'c'); SendLn('c ', Type(c), ' ', c);
d := DbValue('SELECT qty FROM items WHERE name = ?', 'd'); SendLn('d ', Type(d), ' ', d);
e := DbValue('SELECT qty FROM items WHERE name = ?', 'e'); SendLn('e ', Type(e), ' ', e);
f := DbValue('SELECT qty FROM items WHERE name = ?', 'f'); SendLn('f ', Type(f), ' ', f);
g := DbValue('SELECT qty FROM items WHERE name = ?', 'g'); SendLn('g ', Type(g), ' ', g);
h := DbValue('SELECT qty FROM items WHERE name = ?', 'h'); SendLn('h ', Type(h), ' ', h);
)");
  EXPECT_EQ(out,
            "a 36 2147483647\n"
            "b 36 -2147483648\n"
            "c 40 2147483648\n"
            "d 40 -2147483649\n"
            "e 40 9.00719925474099E15\n"
            "f 48 9007199254740993\n"
            "g 40 -9.22337203685478E18\n"
            "h 48 9223372036854775807\n");
}

TEST_P(TDbSuite, TransactionsCommitRollBackAndEndWithTheRun) {
  TRunner r(cfg_);
  EXPECT_EQ(r.Run("DbBegin; DbExec('INSERT INTO items (name) VALUES (?)', 'a'); DbRollback;"
                  "Send(DbValue('SELECT count(*) FROM items'));"),
            "0");
  EXPECT_EQ(r.Run("DbBegin; DbExec('INSERT INTO items (name) VALUES (?)', 'a'); DbCommit;"), "");
  EXPECT_EQ(Count(), "1");
  // A run that ends inside a transaction, normally and by an error: rolled back.
  EXPECT_EQ(r.Run("DbBegin; DbExec('INSERT INTO items (name) VALUES (?)', 'b');"), "");
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(r.Run("DbBegin; DbExec('INSERT INTO items (name) VALUES (?)', 'c'); x := 1 div 0;").rfind("ERROR:", 0), 0u);
  EXPECT_EQ(Count(), "1");
  EXPECT_NE(r.Run("DbBegin; DbBegin;").find("A transaction is already open"), std::string::npos);
  EXPECT_NE(r.Run("DbCommit;").find("No transaction is open"), std::string::npos);
  EXPECT_NE(r.Run("DbRollback;").find("No transaction is open"), std::string::npos);
  // ... and by a stop, from another thread, while the script loops.
  std::thread stopper([&] {
    while (!r.engine.Running) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.engine.Stop();
  });
  const std::string stopped = r.Run("DbBegin; DbExec('INSERT INTO items (name) VALUES (?)', 'd'); while true do x := Sqr(2.0);");
  stopper.join();
  EXPECT_NE(stopped.find("Script stopped."), std::string::npos) << stopped;
  EXPECT_EQ(Count(), "1");
  // The worker goes on: the same library commits at once afterwards.
  EXPECT_EQ(r.Run("DbExec('INSERT INTO items (name) VALUES (?)', 'e'); Send(DbValue('SELECT count(*) FROM items'));"), "2");
}

TEST_P(TDbSuite, ErrorsCarryTheDatabaseMessageAndTheConnectionStaysUsable) {
  TRunner r(cfg_);
  ASSERT_EQ(r.Run("DbExec('INSERT INTO items (name) VALUES (?)', 'first');"), "");
  struct TCase {
    const char* script;
    const char* message;  // part of the error, the same on both backends
  } cases[] = {
      {"DbExec('INSERT INTO itemz (name) VALUES (?)', 'a');", "itemz"},
      {"DbExec('SELEC 1');", "syntax error"},
      {"DbExec('INSERT INTO items (name) VALUES (?)', 'first');", "constraint"},
      {"DbExec('INSERT INTO items (name) VALUES (?)');", "The statement has 1 placeholders but 0 values were given"},
      {"DbExec('INSERT INTO items (name) VALUES (''q'')', 5);", "The statement has 0 placeholders but 1 values were given"},
      {"x := DbQuery('SELECT 1; DELETE FROM items');", "Only one SQL statement"},
      {"x := DbValue('SELECT 1 AS a; DROP TABLE items');", "Only one SQL statement"},
      {"c := DbQuery('SELECT name FROM items'); x := DbField(c, 'nope');", "No current row"},
      {"c := DbQuery('SELECT name FROM items'); DbNext(c); x := DbField(c, 'nope');", "Unknown column \"nope\""},
      {"c := DbQuery('SELECT name FROM items'); DbNext(c); x := DbField(c, 1);", "Column index 1 out of range (0 to 0)"},
      {"c := DbQuery('SELECT name FROM items'); DbClose(c); x := DbNext(c);", "Cursor 1 is closed"},
      {"x := DbNext(7);", "Invalid cursor 7"},
  };
  for (const TCase& c : cases) {
    const std::string out = r.Run(c.script);
    EXPECT_EQ(out.rfind("ERROR: ", 0), 0u) << c.script << " -> " << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.script << " -> " << out;
    EXPECT_NE(out.find("[line: 1, column:"), std::string::npos) << out;  // at the call
    EXPECT_EQ(r.Run("Send(DbValue('SELECT count(*) FROM items'));"), "1") << "after " << c.script;
  }
  EXPECT_FALSE(r.db.TakeUnavailable());
}

// A ? written against a name or a number is a parameter on both servers.
TEST_P(TDbSuite, PlaceholdersTouchingNamesAndDigitsAreParameters) {
  TRunner r(cfg_);
  ASSERT_EQ(r.Run("DbExec('INSERT INTO items (name, qty) VALUES (?,?),(?,?)', 'a', 1, 'b', 2);"), "");
  EXPECT_EQ(r.Run("Send(DbValue('SELECT name FROM items WHERE qty=?AND name=?', 2, 'b'));"), "b");
  EXPECT_EQ(r.Run("Send(length(DbRows('SELECT name FROM items ORDER BY name LIMIT?', 1)));"), "1");
  EXPECT_EQ(r.Run("Send(DbValue('SELECT ?+1', 2));"), "3");
}

// Comments are read as the server reads them. PostgreSQL nests block comments and ends
// a line comment at a carriage return too; SQLite closes a block comment at its first */
// (and would see the DELETE after it: refused, as any second statement with values) and
// ends a line comment only at a line feed (so the second ? is in the comment).
TEST_P(TDbSuite, CommentsAreReadAsTheServerReadsThem) {
  TRunner r(cfg_);
  ASSERT_EQ(r.Run("DbExec('INSERT INTO items (name) VALUES (?)', 'a');"), "");
  const std::string tail = r.Run("Send(DbValue('SELECT count(*) FROM items WHERE name = ?; /* a /* b */ DELETE FROM items; */', 'a'));");
  const std::string cr = r.Run("Send(DbValue('SELECT ? -- one'#13'+ ?', 1, 2));");
  if (GetParam() == TtssDbKind::dbSqlite) {
    EXPECT_NE(tail.find("Only one SQL statement"), std::string::npos) << tail;
    EXPECT_NE(cr.find("The statement has 1 placeholders but 2 values were given"), std::string::npos) << cr;
  } else {
    EXPECT_EQ(tail, "1");
    EXPECT_EQ(cr, "3");
  }
  EXPECT_EQ(Count(), "1");
}

TEST_P(TDbSuite, CursorsLeftOpenAreClosedWhenTheRunEnds) {
  TRunner r(cfg_);
  ASSERT_EQ(r.Run("DbExec('INSERT INTO items (name) VALUES (?), (?)', 'a', 'b');"), "");
  // An open SQLite statement would keep the table from being dropped.
  EXPECT_EQ(r.Run("c := DbQuery('SELECT name FROM items'); DbNext(c); Send(DbField(c, 0));"), "a");
  EXPECT_EQ(r.Run("c := DbQuery('SELECT name FROM items ORDER BY name DESC'); d := DbQuery('SELECT name FROM items ORDER BY name DESC');"
                  "DbNext(c); DbNext(d); DbNext(d); Send(c, d, DbField(c, 0), DbField(d, 0)); DbClose(c); DbClose(c);"),
            "12ba");
  EXPECT_EQ(r.Run("DbExec('DROP TABLE items');"), "");
}

// More statements than the cache holds, while a cursor keeps one of them in use: the
// least recently used go, the one in use stays, and every statement still runs.
TEST_P(TDbSuite, TheStatementCacheStaysWithinItsBound) {
  cfg_.StatementCache = 3;
  TRunner r(cfg_);
  const std::string out = r.Run(R"(
DbExec('INSERT INTO items (name, qty) VALUES (?, ?), (?, ?)', 'a', 1, 'b', 2);
c := DbQuery('SELECT name FROM items ORDER BY name');
DbNext(c);
for round := 1 to 2 do
  for i := 1 to 8 do
    Send(DbValue('SELECT qty + ' + IntToStr(i) + ' FROM items WHERE name = ?', 'a'), ' ');
d := DbQuery('SELECT name FROM items ORDER BY name');
DbNext(c); DbNext(d);
Send(DbField(c, 0), DbField(d, 0));
)");
  EXPECT_EQ(out, "2 3 4 5 6 7 8 9 2 3 4 5 6 7 8 9 ba");
}

TEST_P(TDbSuite, RowAndCursorLimitsHoldAtTheirValueAndRefuseOneMore) {
  cfg_.MaxArrayRows = 2;
  cfg_.MaxCursors = 2;
  TRunner r(cfg_);
  ASSERT_EQ(r.Run("DbExec('INSERT INTO items (name) VALUES (?), (?), (?)', 'a', 'b', 'c');"), "");
  EXPECT_EQ(r.Run("x := DbRows('SELECT name FROM items ORDER BY name LIMIT 2'); Send(length(x), x[1, 0]);"), "2b");
  EXPECT_NE(r.Run("x := DbRows('SELECT name FROM items');").find("DbRows reads at most 2 rows; use DbQuery"),
            std::string::npos);
  EXPECT_EQ(r.Run("a := DbQuery('SELECT 1'); b := DbQuery('SELECT 2'); DbClose(a); c := DbQuery('SELECT 3'); Send(c);"), "3");
  EXPECT_NE(r.Run("a := DbQuery('SELECT 1'); b := DbQuery('SELECT 2'); c := DbQuery('SELECT 3');")
                .find("More than 2 cursors open; close them with DbClose"),
            std::string::npos);
  // The limit counts one run's cursors: the next run starts with none.
  EXPECT_EQ(r.Run("a := DbQuery('SELECT 1'); b := DbQuery('SELECT 2'); Send(a + b);"), "3");
}

TEST_P(TDbSuite, ThreadsSixteenWorkersWritingAtOnceLoseNoRow) {
  constexpr int kWorkers = 16, kRows = 40;
  std::vector<std::thread> threads;
  std::vector<std::string> outs(kWorkers);
  std::atomic<int> ready{0};
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      TRunner r(cfg_);
      ready.fetch_add(1);
      while (ready.load() < kWorkers) std::this_thread::yield();
      outs[size_t(w)] = r.Run("for i := 1 to " + std::to_string(kRows) + " do begin\n"
                              "  if i mod 4 = 0 then begin DbBegin; DbExec('INSERT INTO items (name, qty) VALUES (?, ?)', 'w" +
                              std::to_string(w) + "-' + IntToStr(i), i); DbCommit; end\n"
                              "  else DbExec('INSERT INTO items (name, qty) VALUES (?, ?)', 'w" + std::to_string(w) +
                              "-' + IntToStr(i), i);\nend;");
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& o : outs) EXPECT_EQ(o, "");
  EXPECT_EQ(Count(), std::to_string(kWorkers * kRows));
  EXPECT_EQ(TRunner(cfg_).Run("Send(DbValue('SELECT sum(qty) FROM items'));"), std::to_string(kWorkers * kRows * (kRows + 1) / 2));
}

INSTANTIATE_TEST_SUITE_P(Backends, TDbSuite, ::testing::Values(TtssDbKind::dbSqlite, TtssDbKind::dbPostgres),
                         [](const auto& info) { return info.param == TtssDbKind::dbSqlite ? "Sqlite" : "Postgres"; });

TtssDbConfig PgConfig() {
  TtssDbConfig cfg;
  cfg.Kind = TtssDbKind::dbPostgres;
  cfg.Port = gPg->Port();
  cfg.User = "tss";
  cfg.Database = "postgres";
  cfg.RetryDelayMs = 0;
  return cfg;
}

// Stopped and started again: while it is down the calls fail as unavailable, and after
// it the same library works again on a new connection.
TEST(DbPostgres, ALostConnectionIsReportedAndOpenedAgain) {
  if (!gPg) GTEST_SKIP() << gPgWhy;
  ASSERT_TRUE(gPg->Admin(kPgSchema));
  TRunner r(PgConfig());
  ASSERT_EQ(r.Run("Send(DbValue('SELECT 1 + ?', 1));"), "2");
  std::string why;
  gPg->Stop();
  const std::string down = r.Run("Send(DbValue('SELECT 1 + ?', 1));");
  EXPECT_EQ(down.rfind("ERROR: ", 0), 0u) << down;
  EXPECT_TRUE(r.db.TakeUnavailable());
  EXPECT_FALSE(r.db.TakeUnavailable());
  ASSERT_TRUE(gPg->Restart(why)) << why;
  EXPECT_EQ(r.Run("Send(DbValue('SELECT 1 + ?', 2));"), "3");
  // A restart while the connection is idle goes unnoticed: the closed connection is
  // seen before the statement is sent.
  ASSERT_TRUE(gPg->Restart(why)) << why;
  EXPECT_EQ(r.Run("Send(DbValue('SELECT 1 + ?', 3));"), "4");
  EXPECT_FALSE(r.db.TakeUnavailable());
  // Lost inside a transaction: that statement fails (the transaction is gone), the
  // next run has a connection again.
  TRunner killer(PgConfig());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    killer.Run("x := DbValue('SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = ''tss'' AND pid <> pg_backend_pid()');");
  });
  const std::string gone = r.Run("DbBegin; DbExec('INSERT INTO items (name) VALUES (?)', 'z'); DbExec('SELECT pg_sleep(0.5)'); DbCommit;");
  t.join();
  EXPECT_EQ(gone.rfind("ERROR: ", 0), 0u) << gone;
  EXPECT_TRUE(r.db.TakeUnavailable()) << gone;
  EXPECT_EQ(r.Run("Send(DbValue('SELECT count(*) FROM items WHERE name = ?', 'z'));"), "0");
}

// A stop (the server's script timeout, Ctrl-C) cancels a statement that would run on.
TEST(DbPostgres, AStopCancelsALongStatement) {
  if (!gPg) GTEST_SKIP() << gPgWhy;
  TRunner r(PgConfig());
  std::thread stopper([&] {
    while (!r.engine.Running) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.engine.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string out = r.Run("DbBegin; DbExec('SELECT pg_sleep(60)');");
  stopper.join();
  EXPECT_NE(out.find("Script stopped."), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.Run("Send(DbValue('SELECT 1 + ?', 1));"), "2");
}

TEST(DbSqlite, AFileThatCannotBeOpenedIsUnavailable) {
  TtssDbConfig cfg;
  cfg.File = "/nonexistent-dir/x.db";
  TRunner r(cfg);
  const std::string out = r.Run("DbExec('SELECT 1');");
  EXPECT_NE(out.find("Cannot open database \"/nonexistent-dir/x.db\""), std::string::npos) << out;
  EXPECT_TRUE(r.db.TakeUnavailable());
}

}  // namespace
}  // namespace tss
