// tssDbSql_test.cpp - the SQL text helpers (numbered placeholders, statement ends) and
// the database URL reader.
#include <gtest/gtest.h>

#include <string_view>

#include "dblib/tssDbInternal.h"

namespace tss {
namespace {

TEST(DbSql, PlaceholdersAreNumberedOutsideQuotesAndComments) {
  struct {
    const char* in;
    const char* out;
    int count;
  } cases[] = {
      {"SELECT ?", "SELECT $1", 1},
      {"INSERT INTO t VALUES (?, ?,?)", "INSERT INTO t VALUES ($1, $2,$3)", 3},
      {"SELECT '?', ?", "SELECT '?', $1", 1},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
      {"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1", 1},
      {"SELECT \"col?\" FROM t WHERE a = ?", "SELECT \"col?\" FROM t WHERE a = $1", 1},
      {"SELECT $$ ? $$, ?", "SELECT $$ ? $$, $1", 1},
      {"SELECT $tag$ ? $x$ ? $tag$, ?", "SELECT $tag$ ? $x$ ? $tag$, $1", 1},
      {"SELECT ? -- ?\n, ?", "SELECT $1 -- ?\n, $2", 2},
      {"SELECT /* ? /* ? */ ? */ ?", "SELECT /* ? /* ? */ ? */ $1", 1},
      {"SELECT a$b, ?", "SELECT a$b, $1", 1},
      {"SELECT 'unclosed ?", "SELECT 'unclosed ?", 0},
      {"SELECT 5-?", "SELECT 5-$1", 1},
      // PostgreSQL ends a line comment at a carriage return as well.
      {"SELECT ? -- ?\r, ?", "SELECT $1 -- ?\r, $2", 2},
      // A $n glued to a name would join it (LIMIT$1 is one name), and a digit or letter
      // after it would extend it ($11) or be junk after the parameter: a space parts them.
      {"SELECT a FROM t LIMIT?", "SELECT a FROM t LIMIT $1", 1},
      {"WHERE x=?AND y=?1", "WHERE x=$1 AND y=$2 1", 2},
      {"WHERE x=?_ OR y=?\xc3\xa9", "WHERE x=$1 _ OR y=$2 \xc3\xa9", 2},
      {"SELECT ??, 1", "SELECT $1 $2, 1", 2},
      {"SELECT ?$$ ? $$, ?E'\\' ?'", "SELECT $1 $$ ? $$, $2 E'\\' ?'", 2},
      {"SELECT $$?$$?, '?'?", "SELECT $$?$$ $1, '?'$2", 2},
  };
  for (const auto& c : cases) {
    int n = -1;
    EXPECT_EQ(detail::NumberPlaceholders(c.in, n), c.out) << c.in;
    EXPECT_EQ(n, c.count) << c.in;
  }
  EXPECT_FALSE(detail::SeveralStatements("SELECT 1;  -- done\n"));
  EXPECT_FALSE(detail::SeveralStatements("SELECT ';' || \"a;b\""));
  EXPECT_TRUE(detail::SeveralStatements("SELECT 1; DROP TABLE t"));
  EXPECT_FALSE(detail::SeveralStatements("SELECT 1; ; -- c\n;/**/;"));
  EXPECT_TRUE(detail::SeveralStatements("SELECT 1;; x"));
  EXPECT_TRUE(detail::SeveralStatements("SELECT 1 /* ; */; x"));
  EXPECT_TRUE(detail::SeveralStatements("SELECT 1; -- done\rDROP TABLE t"));
  EXPECT_FALSE(detail::SeveralStatements("SELECT 1; -- done\r\n"));
  EXPECT_FALSE(detail::SeveralStatements("SELECT 1; /* a /* nested */ DROP TABLE t; */"));
}

// What is left after a statement, read as each server reads it: a tail that either one
// takes for a statement is not blank for it.
TEST(DbSql, BlankTailsFollowEachServersComments) {
  using detail::OnlyBlanks;
  using detail::TSqlDialect;
  struct {
    const char* tail;
    bool postgres, sqlite;
  } cases[] = {
      {"", true, true},
      {" \t\n\r\f;;", true, true},
      {"-- note", true, true},
      {"-- note\n", true, true},
      {"-- note\rDROP TABLE t", false, true},
      {"-- note\r\nDROP TABLE t", false, false},
      {"/* note */ ;", true, true},
      {"/* note", true, true},
      {"/* a /* b */ DROP TABLE t; */", true, false},
      {"/* a /* b */ */", true, false},
      // SQLite reads /* as a comment only with a byte after it, else as a slash.
      {"/*", true, false},
      {"/* ", true, true},
      {"/**/", true, true},
      {"\v", false, false},
      {"x", false, false},
      {"'x'", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OnlyBlanks(c.tail, TSqlDialect::Postgres), c.postgres) << c.tail;
    EXPECT_EQ(OnlyBlanks(c.tail, TSqlDialect::Sqlite), c.sqlite) << c.tail;
  }
}

TEST(DbSql, UrlsAreReadAndPasswordsRefused) {
  TtssDbConfig cfg;
  std::string error;
  ASSERT_TRUE(ParseDbUrl("postgresql://app@db.example:6543/shop", cfg, error)) << error;
  EXPECT_EQ(cfg.Kind, TtssDbKind::dbPostgres);
  EXPECT_EQ(cfg.User, "app");
  EXPECT_EQ(cfg.Host, "db.example");
  EXPECT_EQ(cfg.Port, 6543);
  EXPECT_EQ(cfg.Database, "shop");
  ASSERT_TRUE(ParseDbUrl("postgres://[::1]/shop", cfg, error)) << error;
  EXPECT_EQ(cfg.Host, "::1");
  EXPECT_EQ(cfg.Port, 5432);
  ASSERT_TRUE(ParseDbUrl("sqlite:data/guestbook.db", cfg, error));
  EXPECT_EQ(cfg.Kind, TtssDbKind::dbSqlite);
  EXPECT_EQ(cfg.File, "data/guestbook.db");
  ASSERT_TRUE(ParseDbUrl("postgresql://h:65535/db", cfg, error)) << error;
  EXPECT_EQ(cfg.Port, 65535);
  ASSERT_TRUE(ParseDbUrl("postgresql://[fe80::1]:1/db", cfg, error)) << error;
  EXPECT_EQ(cfg.Host, "fe80::1");
  EXPECT_EQ(cfg.Port, 1);
  using namespace std::string_view_literals;
  for (std::string_view bad :
       {"postgresql://app:secret@h/db"sv, "postgresql://h"sv, "postgresql://h/"sv, "postgresql://h:0/db"sv,
        "postgresql://h:65536/db"sv, "postgresql://h:/db"sv, "mysql://h/db"sv, "sqlite:"sv,
        // Without brackets the colons of an IPv6 address read as a port: ::1 was host ":"
        // on port 1.
        "postgresql://::1/db"sv, "postgresql://fe80::1:5432/db"sv, "postgresql://[[::1]/db"sv, "postgresql://h]/db"sv,
        // A NUL would end the name that reaches libpq or SQLite early.
        "postgresql://app@h/db\0x"sv, "postgresql://h\0x/db"sv, "sqlite:a.db\0x"sv}) {
    error.clear();
    TtssDbConfig untouched;
    EXPECT_FALSE(ParseDbUrl(bad, untouched, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
    EXPECT_EQ(untouched.Host, TtssDbConfig().Host) << bad;
    EXPECT_EQ(untouched.File, "") << bad;
  }
  ParseDbUrl("postgresql://app:secret@h/db", cfg, error);
  EXPECT_EQ(error.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tss
