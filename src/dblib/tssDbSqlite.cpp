// tssDbSqlite.cpp - the SQLite backend: one connection to a database file in WAL mode
// (readers never wait for the writer), a busy timeout for the write lock, prepared
// statements kept per connection, least recently used out.
#include <sqlite3.h>

#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "dblib/tssDbInternal.h"

namespace tss::detail {
namespace {

struct TStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class TSqliteBackend;

// A kept statement. In use while a cursor steps it: a second cursor over the same SQL
// then gets a statement of its own.
struct TStmt {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;
};

class TSqliteCursor final : public TDbCursor {
 public:
  TSqliteCursor(TSqliteBackend& db, TStmt* kept, sqlite3_stmt* own) : db_(db), kept_(kept), stmt_(kept ? kept->stmt : own) {}
  ~TSqliteCursor() override;
  bool Next() override;
  bool HasRow() const override { return onRow_; }
  int Columns() const override { return sqlite3_column_count(stmt_); }
  std::string_view ColumnName(int i) const override {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? std::string_view(n) : std::string_view();
  }
  Variant Field(int i) const override;

 private:
  TSqliteBackend& db_;
  TStmt* kept_;
  sqlite3_stmt* stmt_;
  bool done_ = false;
  bool onRow_ = false;
};

// Set before SQLite first initialises, once per process. Memory statistics take one
// process-wide mutex on every allocation: with a connection per worker thread it made
// every thread wait for the others (pages ran several times slower on 15 workers than
// the work itself takes). Connections are never shared between threads (each is
// opened with NOMUTEX), so the library needs no locks of its own around them either.
// A host that initialised SQLite before keeps its own settings (the calls then fail
// harmlessly).
void ConfigureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

class TSqliteBackend final : public TDbBackend {
 public:
  TSqliteBackend(const TtssDbConfig& cfg, const std::atomic<bool>* stop) : cfg_(cfg), stop_(stop) {
    ConfigureSqliteOnce();
    const int rc = sqlite3_open_v2(cfg.File.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw EDbError("Cannot open database \"" + cfg.File + "\": " + msg, true);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, cfg.BusyTimeoutMs);
    // A stop request of the engine (Ctrl-C, the server's script timeout) interrupts a
    // long statement instead of waiting for it.
    if (stop_) sqlite3_progress_handler(db_, 10000, &TSqliteBackend::Progress, this);
    // WAL: readers see the last commit while a writer works. NORMAL synchronisation is
    // safe in WAL mode (a power cut may lose the last commits, never the file).
    // Turning a new file to WAL takes its lock without the busy handler, so workers that
    // open one file at once wait for each other here, within the same busy timeout.
    char* err = nullptr;
    int prc;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.BusyTimeoutMs);
    while ((prc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;",
                               nullptr, nullptr, &err)) != SQLITE_OK &&
           ((prc & 0xff) == SQLITE_BUSY || (prc & 0xff) == SQLITE_LOCKED) && std::chrono::steady_clock::now() < giveUp) {
      sqlite3_free(err);
      err = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (prc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      sqlite3_close(db_);
      db_ = nullptr;
      throw EDbError("Cannot open database \"" + cfg.File + "\": " + msg, true);
    }
  }

  ~TSqliteBackend() override {
    for (TStmt& s : lru_) sqlite3_finalize(s.stmt);
    sqlite3_close_v2(db_);
  }

  int64_t Exec(std::string_view sql, std::span<const Variant* const> args) override {
    if (args.empty()) return ExecAll(sql);
    TStmt* kept = nullptr;
    sqlite3_stmt* st = Prepare(sql, kept);
    Guard g{this, kept, st};
    Bind(st, args);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Raise(rc);
    return sqlite3_changes64(db_);
  }

  std::unique_ptr<TDbCursor> Query(std::string_view sql, std::span<const Variant* const> args) override {
    TStmt* kept = nullptr;
    sqlite3_stmt* st = Prepare(sql, kept);
    try {
      Bind(st, args);
    } catch (...) {
      Release(kept, st);
      throw;
    }
    if (kept) kept->busy = true;
    return std::make_unique<TSqliteCursor>(*this, kept, kept ? nullptr : st);
  }

  // IMMEDIATE takes the write lock at once: a deferred transaction that reads first and
  // writes later could meet another writer and fail without waiting (the busy timeout
  // cannot help a reader that must upgrade).
  void Begin() override { Simple("BEGIN IMMEDIATE"); }
  void Commit() override { Simple("COMMIT"); }
  void Rollback() override { Simple("ROLLBACK"); }
  bool InTransaction() override { return sqlite3_get_autocommit(db_) == 0; }
  Variant LastId() override { return FromInt64(sqlite3_last_insert_rowid(db_)); }

  [[noreturn]] void Raise(int rc) {
    if ((rc & 0xff) == SQLITE_INTERRUPT && stop_ && stop_->load(std::memory_order_acquire)) throw EStop();
    throw EDbError(sqlite3_errmsg(db_), false);
  }

  // A statement back from a call or a cursor: a kept one is reset for its next use
  // (which also ends the read it held open), any other finalized.
  void Release(TStmt* kept, sqlite3_stmt* st) {
    if (kept) {
      sqlite3_reset(kept->stmt);
      sqlite3_clear_bindings(kept->stmt);
      kept->busy = false;
    } else {
      sqlite3_finalize(st);
    }
  }

 private:
  struct Guard {
    TSqliteBackend* db;
    TStmt* kept;
    sqlite3_stmt* st;
    ~Guard() { db->Release(kept, st); }
  };

  static int Progress(void* self) {
    return static_cast<TSqliteBackend*>(self)->stop_->load(std::memory_order_relaxed) ? 1 : 0;
  }

  void Simple(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw EDbError(msg, false);
    }
  }

  // Without values the text may hold several statements (a schema, say); each runs in
  // turn and the changes of all are counted.
  int64_t ExecAll(std::string_view sql) {
    int64_t changes = 0;
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, int(end - p), &st, &tail);
      if (rc != SQLITE_OK) Raise(rc);
      if (!st) break;  // only blanks and comments were left
      if (const int want = sqlite3_bind_parameter_count(st); want > 0) {
        sqlite3_finalize(st);
        throw EDbError("The statement has " + std::to_string(want) + " placeholders but 0 values were given", false);
      }
      int n = 0;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) n = int(sqlite3_changes(db_));
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) Raise(rc);
      changes += n;
      p = tail;
    }
    return changes;
  }

  sqlite3_stmt* Prepare(std::string_view sql, TStmt*& kept) {
    if (auto it = index_.find(sql); it != index_.end()) {
      if (!it->second->busy) {
        lru_.splice(lru_.begin(), lru_, it->second);
        kept = &*it->second;
        return kept->stmt;
      }
      return PrepareOwn(sql);  // a cursor over the same text is still open
    }
    sqlite3_stmt* st = PrepareOwn(sql);
    if (cfg_.StatementCache == 0) return st;
    while (lru_.size() >= cfg_.StatementCache) {
      auto last = std::prev(lru_.end());
      // Statements that cursors hold stay; the cache may then exceed its bound by them.
      while (last != lru_.begin() && last->busy) --last;
      if (last->busy) break;
      index_.erase(last->sql);
      sqlite3_finalize(last->stmt);
      lru_.erase(last);
    }
    lru_.push_front(TStmt{std::string(sql), st, false});
    index_.emplace(lru_.front().sql, lru_.begin());
    kept = &lru_.front();
    return st;
  }

  sqlite3_stmt* PrepareOwn(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) Raise(rc);
    if (!st) throw EDbError("The SQL text holds no statement", false);
    // One statement only: what follows would silently not run, and text that was built
    // from input could not stack a second statement onto the first.
    if (!OnlyBlanks(std::string_view(tail, size_t(sql.data() + sql.size() - tail)), TSqlDialect::Sqlite)) {
      sqlite3_finalize(st);
      throw EDbError("Only one SQL statement may be run with values or as a query", false);
    }
    return st;
  }

  void Bind(sqlite3_stmt* st, std::span<const Variant* const> args) {
    const int want = sqlite3_bind_parameter_count(st);
    if (want != int(args.size()))
      throw EDbError("The statement has " + std::to_string(want) + " placeholders but " +
                         std::to_string(args.size()) + " values were given", false);
    for (int i = 0; i < want; ++i) {
      const Variant& v = *args[size_t(i)];
      int rc;
      if (v.IsInteger()) rc = sqlite3_bind_int64(st, i + 1, v.RawInt());
      else if (v.IsDouble()) rc = sqlite3_bind_double(st, i + 1, v.RawDouble());
      else if (v.IsBoolean()) rc = sqlite3_bind_int64(st, i + 1, v.RawBool() ? 1 : 0);
      else if (v.IsEmpty()) rc = sqlite3_bind_null(st, i + 1);
      else {
        const std::string_view s = v.RawStr();
        rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) Raise(rc);
    }
  }

  TtssDbConfig cfg_;
  const std::atomic<bool>* stop_;
  sqlite3* db_ = nullptr;
  std::list<TStmt> lru_;
  std::unordered_map<std::string_view, std::list<TStmt>::iterator, TStringHash, std::equal_to<>> index_;
  friend class TSqliteCursor;
};

TSqliteCursor::~TSqliteCursor() { db_.Release(kept_, stmt_); }

bool TSqliteCursor::Next() {
  if (done_) return false;
  const int rc = sqlite3_step(stmt_);
  onRow_ = rc == SQLITE_ROW;
  if (onRow_) return true;
  done_ = true;
  if (rc != SQLITE_DONE) db_.Raise(rc);
  return false;
}

Variant TSqliteCursor::Field(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return FromInt64(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT: return Variant(sqlite3_column_double(stmt_, i));
    case SQLITE_NULL: return Variant(std::string_view());
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      const int n = sqlite3_column_bytes(stmt_, i);
      return Variant(std::string_view(p ? p : "", size_t(n)));
    }
  }
}

}  // namespace

std::unique_ptr<TDbBackend> OpenSqlite(const TtssDbConfig& cfg, const std::atomic<bool>* stop) {
  return std::make_unique<TSqliteBackend>(cfg, stop);
}

}  // namespace tss::detail
