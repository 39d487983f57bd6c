// fuzz_dbsql.cpp - libFuzzer target for the database library's SQL text helpers and its
// URL reader: the ? to $n translation for PostgreSQL, the "several statements" check,
// the test for a blank tail (against SQLite's own reading of the same text), and
// ParseDbUrl.
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <string_view>

#include "dblib/tssDbInternal.h"

using namespace tss;
using namespace tss::detail;

namespace {

// A broken promise is a finding: the run aborts where the sanitizers can report it.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// What PostgreSQL reads as part of a name, and so as glued to a $n next to it.
bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         (unsigned char)c >= 0x80;
}

// out must be sql with some of its ? replaced, in order, by $1, $2, ... $count, each
// optionally with one space before or after it, and nothing else changed; every $n
// stands apart from the bytes around it.
void CheckTranslation(std::string_view sql, std::string_view out, int count) {
  size_t j = 0;
  int next = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    Check(j < out.size());
    if (sql[i] != '?' || out[j] == '?') {
      Check(out[j] == sql[i]);
      ++j;
      continue;
    }
    if (out[j] == ' ') ++j;  // a kept ? would be in out as itself: this space is padding
    Check(j == 0 || !NameByte(out[j - 1]));
    const std::string n = "$" + std::to_string(++next);
    Check(out.substr(j, n.size()) == n);
    j += n.size();
    Check(j == out.size() || !NameByte(out[j]));
    const bool spaceNext = i + 1 < sql.size() && sql[i + 1] == ' ';
    if (j < out.size() && out[j] == ' ' && !spaceNext) ++j;
  }
  Check(j == out.size());
  Check(next == count);
}

// True when SQLite finds no statement at all in text: each prepare succeeds without
// one, up to the end.
bool SqliteSeesNothing(std::string_view text) {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open_v2(":memory:", &d, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) __builtin_trap();
    return d;
  }();
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, p, int(end - p), &st, &tail);
    if (st) sqlite3_finalize(st);
    if (rc != SQLITE_OK || st) return false;
    if (!tail || tail <= p) break;
    p = tail;
  }
  return true;
}

void FuzzSql(std::string_view sql) {
  int count = -1;
  const std::string out = NumberPlaceholders(sql, count);
  Check(count >= 0);
  if (sql.find('?') == std::string_view::npos) Check(count == 0 && out == sql);
  CheckTranslation(sql, out, count);

  // The $n are read as parameters and change nothing around them: the translation
  // finds no ? left outside quotes in its own output, and the statements stay as many.
  int again = -1;
  Check(NumberPlaceholders(out, again) == out);
  Check(again == 0);
  const bool several = SeveralStatements(sql);
  Check(SeveralStatements(out) == several);
  if (several) Check(sql.find(';') != std::string_view::npos);
  // A ; at the end lands inside whatever is open, or ends the text with an empty tail.
  Check(SeveralStatements(std::string(sql) + ";") == several);

  // The blank tail: SQLite must find no statement in a tail the check calls blank. The
  // check may refuse a few tails SQLite would pass: a vertical tab, which SQLite takes
  // for a blank only after another one. SQLite stops reading at a NUL.
  if (sql.find('\0') == std::string_view::npos) {
    const bool blank = OnlyBlanks(sql, TSqlDialect::Sqlite);
    if (blank || sql.find('\v') == std::string_view::npos) Check(blank == SqliteSeesNothing(sql));
  }
  if (OnlyBlanks(sql, TSqlDialect::Postgres)) Check(!SeveralStatements("SELECT 1;" + std::string(sql)));
}

bool SameConfig(const TtssDbConfig& a, const TtssDbConfig& b) {
  return a.Kind == b.Kind && a.File == b.File && a.Host == b.Host && a.Port == b.Port && a.User == b.User &&
         a.Database == b.Database;
}

// The bytes an RFC 3986 reader takes for the password: after the first : of the user
// information, which ends at the last @ before the path.
std::string_view PasswordOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at);
  const size_t colon = info.find(':');
  return colon == std::string_view::npos ? std::string_view() : info.substr(colon);
}

void FuzzUrl(std::string_view url) {
  // Marks in every field show what a failed parse touched.
  TtssDbConfig cfg;
  cfg.Kind = TtssDbKind::dbPostgres;
  cfg.File = "\x01";
  cfg.Host = "\x02";
  cfg.Port = -7;
  cfg.User = "\x03";
  cfg.Database = "\x04";
  const TtssDbConfig before = cfg;
  std::string error;
  const bool ok = ParseDbUrl(url, cfg, error);
  if (!ok) {
    Check(SameConfig(cfg, before));
    Check(!error.empty());
    // The message does not depend on the password: another password of the same length
    // gives the same one.
    if (std::string_view pw = PasswordOf(url); pw.size() > 1) {
      std::string other(url);
      const size_t at = size_t(pw.data() - url.data());
      for (size_t k = 1; k < pw.size(); ++k)
        if (other[at + k] != '\0') other[at + k] = other[at + k] == 'x' ? 'y' : 'x';
      TtssDbConfig c2 = before;
      std::string e2;
      Check(!ParseDbUrl(other, c2, e2));
      Check(e2 == error);
    }
    return;
  }
  Check(url.find('\0') == std::string_view::npos);
  if (cfg.Kind == TtssDbKind::dbSqlite) {
    Check(url.rfind("sqlite:", 0) == 0);
    Check(!cfg.File.empty());
    Check(url.size() >= cfg.File.size() && url.substr(url.size() - cfg.File.size()) == cfg.File);
    Check(cfg.Host == before.Host && cfg.Port == before.Port && cfg.User == before.User &&
          cfg.Database == before.Database);
    return;
  }
  // No password comes out of it: a URL that carries one (in any reading) is refused.
  Check(PasswordOf(url).empty());
  Check(cfg.User.find(':') == std::string::npos);
  Check(cfg.Port >= 1 && cfg.Port <= 65535);
  Check(!cfg.Host.empty() && !cfg.Database.empty());
  Check(cfg.Database.find_first_of("/?#@: ") == std::string::npos);
  Check(cfg.Host.find_first_of("[]@/") == std::string::npos);
  // Only an address in brackets has colons: any other colon belongs to the port.
  Check(cfg.Host.find(':') == std::string::npos || url.find("[" + cfg.Host + "]") != std::string_view::npos);
  Check(cfg.File == before.File);
  Check(url.find(cfg.Host) != std::string_view::npos && url.find(cfg.User) != std::string_view::npos);
  Check(url.substr(url.size() - cfg.Database.size()) == cfg.Database);

  // Written back as a URL, the configuration reads the same.
  const bool bracket = cfg.Host.find(':') != std::string::npos;
  std::string back = "postgresql://";
  if (!cfg.User.empty()) back += cfg.User + "@";
  back += bracket ? "[" + cfg.Host + "]" : cfg.Host;
  back += ":" + std::to_string(cfg.Port) + "/" + cfg.Database;
  TtssDbConfig again = before;
  std::string e2;
  Check(ParseDbUrl(back, again, e2));
  Check(SameConfig(again, cfg));
}

}  // namespace

// Input layout: byte 0 selects (mod 2) 0 the SQL helpers, 1 ParseDbUrl; the rest is the
// text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) FuzzSql(text);
  else FuzzUrl(text);
  return 0;
}
