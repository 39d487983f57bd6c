// tssDbLib.h - TtssDbLib, the database library: scripts run SQL with ? placeholders whose
// values are bound as parameters (never spliced into the text), read rows through
// cursors or into arrays, and group statements in transactions. One library holds one
// connection, to SQLite (a file) or to PostgreSQL (a server), opened on first use and
// opened again after a failure; bind one library per engine (per worker thread).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tessera/tessera.h>

#include "tssDbExport.h"

namespace tss {

enum class TtssDbKind { dbSqlite, dbPostgres };

// Where the database is and how the connection behaves. Times in milliseconds.
struct TSS_DB_API TtssDbConfig {
  TtssDbKind Kind = TtssDbKind::dbSqlite;
  std::string File;  // SQLite: the database file
  // PostgreSQL. The password is never part of the configuration: libpq reads it from
  // PGPASSWORD or ~/.pgpass.
  std::string Host = "127.0.0.1";
  int Port = 5432;
  std::string User;
  std::string Database;
  // SQLite: how long a statement waits for another connection's write lock.
  int BusyTimeoutMs = 5000;
  int ConnectTimeoutMs = 2000;
  // After a connection attempt failed, calls fail at once for this long instead of each
  // waiting out a connect timeout against a server that does not answer.
  int RetryDelayMs = 250;
  // Prepared statements kept per connection, least recently used out.
  size_t StatementCache = 64;
  // Rows DbRows reads at most; a larger result ends the call with a run-time error.
  size_t MaxArrayRows = 100000;
  // Cursors open at once in one run.
  size_t MaxCursors = 256;
};

// Reads "sqlite:FILE" or "postgresql://USER@HOST[:PORT]/DB" ("postgres://" too; HOST may
// be an IPv6 address in brackets) into cfg. A URL that carries a password is refused.
// False with a message in error when the text is malformed.
TSS_DB_API bool ParseDbUrl(std::string_view url, TtssDbConfig& cfg, std::string& error);

namespace detail {
class TDbBackend;
class TDbCursor;
class TDbRunMark;
}  // namespace detail

class TSS_DB_API TtssDbLib : public TtssLib {
 public:
  explicit TtssDbLib(TComponent* owner = nullptr);
  ~TtssDbLib() override;

  // Takes effect at the next connection (the current one, if any, is closed).
  void SetConfig(TtssDbConfig config);
  const TtssDbConfig& Config() const { return config_; }

  // True when a call failed because the database could not be opened or reached, since
  // the last call; clears the mark. A server asks after each page to tell an unreachable
  // database from a page's own error.
  bool TakeUnavailable() {
    const bool r = unavailable_;
    unavailable_ = false;
    return r;
  }
  // The database's message of the last failure (no password: none is ever held).
  const std::string& LastError() const { return lastError_; }

  // The script functions' bodies (public for the function classes in tssDbLib.cpp).
  detail::TDbBackend& Backend();
  void BeginRun();
  void EndRun();
  [[noreturn]] void Fail(const Exception& e);
  int AddCursor(std::unique_ptr<detail::TDbCursor> c);
  detail::TDbCursor& Cursor(int handle);
  void CloseCursor(int handle);

 protected:
  void AddFunctions() override;

 private:
  void Drop();

  TtssDbConfig config_;
  std::unique_ptr<detail::TDbBackend> backend_;
  std::vector<std::unique_ptr<detail::TDbCursor>> cursors_;  // handle - 1; closed: null
  size_t openCursors_ = 0;
  detail::TDbRunMark* mark_ = nullptr;
  std::chrono::steady_clock::time_point retryAfter_{};
  std::string lastError_;
  bool unavailable_ = false;
  friend class detail::TDbRunMark;
};

}  // namespace tss
