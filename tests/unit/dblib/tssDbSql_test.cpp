// tssDbSql_test.cpp - the SQL text helpers (numbered placeholders, statement ends) and
// the database URL reader.
#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    int n = -1;
    EXPECT_EQ(detail::NumberPlaceholders(c.in, n), c.out) << c.in;
    EXPECT_EQ(n, c.count) << c.in;
  }
  EXPECT_FALSE(detail::SeveralStatements("SELECT 1;  -- done\n"));
  EXPECT_FALSE(detail::SeveralStatements("SELECT ';' || \"a;b\""));
  EXPECT_TRUE(detail::SeveralStatements("SELECT 1; DROP TABLE t"));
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
  for (const char* bad : {"postgresql://app:secret@h/db", "postgresql://h", "postgresql://h/", "postgresql://h:0/db",
                          "postgresql://h:65536/db", "postgresql://h:/db", "mysql://h/db", "sqlite:"}) {
    error.clear();
    EXPECT_FALSE(ParseDbUrl(bad, cfg, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  ParseDbUrl("postgresql://app:secret@h/db", cfg, error);
  EXPECT_EQ(error.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tss
