// tssDbPostgres.cpp - the PostgreSQL backend: one libpq connection, ? placeholders
// numbered for the server, statements prepared once per connection and kept (least
// recently used out), query results read whole.
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "dblib/tssDbInternal.h"

namespace tss::detail {
namespace {

// Type OIDs of the built-in types whose values keep their kind.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700;

struct TResult {
  PGresult* r = nullptr;
  explicit TResult(PGresult* p) : r(p) {}
  ~TResult() { PQclear(r); }
  TResult(const TResult&) = delete;
  TResult& operator=(const TResult&) = delete;
};

Variant ParseNumber(const char* text, Oid type) {
  if (type == kBool) return Variant(text[0] == 't');
  if (type == kInt2 || type == kInt4 || type == kInt8 || type == kOid) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno == 0 && end && *end == '\0') return FromInt64(v);
    return Variant(std::string_view(text));
  }
  // numeric: an integral value as an integer (as SQLite's would be), any other as the
  // nearest float; both only when finite.
  char* end = nullptr;
  const double d = std::strtod(text, &end);
  if (!end || *end != '\0' || !std::isfinite(d)) return Variant(std::string_view(text));
  if (type == kNumeric && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    errno = 0;
    char* e2 = nullptr;
    const long long v = std::strtoll(text, &e2, 10);
    if (errno == 0 && e2 && *e2 == '\0') return FromInt64(v);
  }
  return Variant(d);
}

class TPgCursor final : public TDbCursor {
 public:
  explicit TPgCursor(PGresult* r) : res_(r), rows_(PQntuples(r)), cols_(PQnfields(r)) {}
  bool Next() override {
    if (row_ + 1 >= rows_) {
      row_ = rows_;
      return false;
    }
    ++row_;
    return true;
  }
  bool HasRow() const override { return row_ >= 0 && row_ < rows_; }
  int Columns() const override { return cols_; }
  std::string_view ColumnName(int i) const override { return PQfname(res_.r, i); }
  Variant Field(int i) const override {
    if (PQgetisnull(res_.r, row_, i)) return Variant(std::string_view());
    const char* text = PQgetvalue(res_.r, row_, i);
    const Oid t = PQftype(res_.r, i);
    if (t == kBool || t == kInt2 || t == kInt4 || t == kInt8 || t == kOid || t == kFloat4 || t == kFloat8 || t == kNumeric)
      return ParseNumber(text, t);
    return Variant(std::string_view(text, size_t(PQgetlength(res_.r, row_, i))));
  }

 private:
  TResult res_;
  int rows_, cols_;
  int row_ = -1;
};

struct TPrepared {
  std::string key;  // the SQL, a NUL, then one letter per value's kind
  std::string name;
  int params = 0;
};

class TPgBackend final : public TDbBackend {
 public:
  TPgBackend(const TtssDbConfig& cfg, const std::atomic<bool>* stop) : cfg_(cfg), stop_(stop) { Connect(); }
  ~TPgBackend() override { PQfinish(conn_); }

  int64_t Exec(std::string_view sql, std::span<const Variant* const> args) override {
    Check();
    if (args.empty() && SeveralStatements(sql)) {
      // Several statements without values: the simple protocol runs them all.
      const std::string text(sql);
      TResult r(Await(PQsendQuery(conn_, text.c_str())));
      Expect(r.r);
      return Changes(r.r);
    }
    TResult r(Run(sql, args));
    Expect(r.r);
    return Changes(r.r);
  }

  std::unique_ptr<TDbCursor> Query(std::string_view sql, std::span<const Variant* const> args) override {
    Check();
    PGresult* r = Run(sql, args);
    try {
      // A statement without rows (an INSERT through DbValue) reads as an empty result,
      // as it does on SQLite.
      Expect(r);
    } catch (...) {
      PQclear(r);
      throw;
    }
    return std::make_unique<TPgCursor>(r);
  }

  void Begin() override { Simple("BEGIN"); }
  void Commit() override { Simple("COMMIT"); }
  void Rollback() override { Simple("ROLLBACK"); }
  bool InTransaction() override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

  // lastval(): the value the last nextval of this session gave, as an identity or
  // serial column's default does on insert. Before any it is an error, which inside a
  // transaction would abort it: a savepoint keeps the transaction usable.
  Variant LastId() override {
    Check();
    const bool inTx = InTransaction();
    if (inTx) Simple("SAVEPOINT tss_lastid");
    TResult r(Await(PQsendQuery(conn_, "SELECT lastval()")));
    const bool ok = PQresultStatus(r.r) == PGRES_TUPLES_OK && PQntuples(r.r) == 1;
    if (!ok) Lost();
    if (inTx) Simple(ok ? "RELEASE SAVEPOINT tss_lastid" : "ROLLBACK TO SAVEPOINT tss_lastid");
    return ok ? ParseNumber(PQgetvalue(r.r, 0, 0), kInt8) : Variant(int32_t(0));
  }

 private:
  void Connect() {
    const std::string port = std::to_string(cfg_.Port);
    const std::string timeout = std::to_string(std::max(2, (cfg_.ConnectTimeoutMs + 999) / 1000));
    // Keywords, not a connection string: no part of the configuration is parsed as one.
    const char* keys[] = {"host", "port", "dbname", "user", "connect_timeout", "application_name",
                          "client_encoding", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", nullptr};
    const char* values[] = {cfg_.Host.c_str(), port.c_str(), cfg_.Database.c_str(),
                            cfg_.User.empty() ? nullptr : cfg_.User.c_str(), timeout.c_str(), "tss", "UTF8",
                            "1", "30", "10", "3", nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = Message(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw EDbError("Cannot connect to PostgreSQL: " + msg, true);
    }
    // Notices (a DROP ... IF EXISTS that had nothing to drop) are no errors, and a
    // server's standard error is no place for them.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    lru_.clear();
    index_.clear();
  }

  static std::string Message(const char* m) {
    std::string s = m ? m : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (s.rfind("ERROR:  ", 0) == 0) s.erase(0, 8);
    return s;
  }

  // Before a statement: a server that closed the connection while it was idle (a restart,
  // an administrator) has said so on the socket; seeing it now lets the statement go to
  // a new connection instead of failing. A connection lost inside a transaction is not
  // replaced silently: the transaction is gone, and the statement fails.
  void Check() {
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      // The closing message and the end of the stream may come in two reads.
      for (int i = 0; i < 4 && PQstatus(conn_) == CONNECTION_OK; ++i) {
        pollfd p{PQsocket(conn_), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        if (!PQconsumeInput(conn_)) break;
        while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
      }
    }
    if (PQstatus(conn_) == CONNECTION_OK) return;
    const bool inTx = PQtransactionStatus(conn_) != PQTRANS_IDLE && PQtransactionStatus(conn_) != PQTRANS_UNKNOWN;
    PQfinish(conn_);
    conn_ = nullptr;
    if (inTx) {
      Connect();
      throw EDbError("The connection to PostgreSQL was lost inside a transaction", true);
    }
    Connect();
  }

  // After a failed command: a connection that is gone makes the failure a lost one.
  void Lost() {
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string msg = Message(PQerrorMessage(conn_));
      throw EDbError(msg.empty() ? "The connection to PostgreSQL was lost" : msg, true);
    }
  }

  void Expect(PGresult* r) {
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return;
    Lost();
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    throw EDbError(primary ? std::string(primary) : Message(PQerrorMessage(conn_)), false);
  }

  static int64_t Changes(PGresult* r) {
    const char* n = PQcmdTuples(r);
    return n && *n ? std::strtoll(n, nullptr, 10) : 0;
  }

  void Simple(const char* sql) {
    Check();
    TResult r(Await(PQsendQuery(conn_, sql)));
    Expect(r.r);
  }

  // The result of the command just sent (null when sending or reading failed: the
  // connection then says why). It waits on the socket a tenth of a second at a time, so
  // that a stop request of the engine (Ctrl-C, the server's script timeout) cancels a
  // statement that runs long or waits for a lock, and the run ends as stopped.
  PGresult* Await(int sent) {
    if (!sent) return nullptr;
    PGresult* kept = nullptr;
    bool cancelled = false;
    for (;;) {
      while (PQisBusy(conn_)) {
        if (!cancelled && stop_ && stop_->load(std::memory_order_acquire)) {
          cancelled = true;
          if (PGcancel* c = PQgetCancel(conn_)) {
            char err[256];
            PQcancel(c, err, sizeof err);
            PQfreeCancel(c);
          }
        }
        pollfd p{PQsocket(conn_), POLLIN, 0};
        ::poll(&p, 1, 100);
        if (!PQconsumeInput(conn_)) {
          PQclear(kept);
          return nullptr;
        }
      }
      PGresult* r = PQgetResult(conn_);
      if (!r) break;
      // Of several statements' results the first error counts, else the last result.
      if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
        PQclear(r);
      } else {
        PQclear(kept);
        kept = r;
      }
    }
    if (cancelled) {
      PQclear(kept);
      throw EStop();
    }
    return kept;
  }

  // Kinds of values decide the parameter types: numbers go typed, so that ? + 1 and a
  // plain SELECT ? give numbers as SQLite does; text and booleans go untyped, so the
  // server takes them as the type the context wants (a boolean as 1 or 0).
  PGresult* Run(std::string_view sql, std::span<const Variant* const> args) {
    std::string& key = key_;
    key.assign(sql);
    key += '\0';
    for (const Variant* v : args) key += v->IsInteger() ? 'i' : v->IsDouble() ? 'f' : v->IsEmpty() ? 'n' : 's';
    TPrepared* p = Find(key, sql, args);
    values_.clear();
    texts_.clear();
    texts_.reserve(args.size());
    for (const Variant* v : args) {
      if (v->IsEmpty()) {
        texts_.emplace_back();
      } else if (v->IsBoolean()) {
        texts_.emplace_back(v->RawBool() ? "1" : "0");
      } else if (v->IsDouble()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", v->RawDouble());
        texts_.emplace_back(buf);
      } else {
        texts_.emplace_back(v->AsString());
      }
    }
    for (size_t i = 0; i < args.size(); ++i) values_.push_back(args[i]->IsEmpty() ? nullptr : texts_[i].c_str());
    return Await(PQsendQueryPrepared(conn_, p->name.c_str(), int(values_.size()), values_.data(), nullptr, nullptr, 0));
  }

  TPrepared* Find(const std::string& key, std::string_view sql, std::span<const Variant* const> args) {
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return &lru_.front();
    }
    int count = 0;
    const std::string numbered = NumberPlaceholders(sql, count);
    if (count != int(args.size()))
      throw EDbError("The statement has " + std::to_string(count) + " placeholders but " +
                         std::to_string(args.size()) + " values were given", false);
    if (SeveralStatements(sql)) throw EDbError("Only one SQL statement may be run with values or as a query", false);
    // At least the statement of this call is kept: its name must live until it ran.
    while (!lru_.empty() && lru_.size() >= std::max<size_t>(1, cfg_.StatementCache)) {
      const std::string dealloc = "DEALLOCATE " + lru_.back().name;
      TResult r(PQexec(conn_, dealloc.c_str()));
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
    std::vector<Oid> types;
    for (const Variant* v : args) types.push_back(v->IsInteger() ? kInt8 : v->IsDouble() ? kFloat8 : 0);
    TPrepared p{key, "tss" + std::to_string(++counter_), count};
    TResult r(Await(PQsendPrepare(conn_, p.name.c_str(), numbered.c_str(), count, types.data())));
    Expect(r.r);
    lru_.push_front(std::move(p));
    index_.emplace(lru_.front().key, lru_.begin());
    return &lru_.front();
  }

  TtssDbConfig cfg_;
  const std::atomic<bool>* stop_;
  PGconn* conn_ = nullptr;
  std::list<TPrepared> lru_;
  std::unordered_map<std::string, std::list<TPrepared>::iterator> index_;
  uint64_t counter_ = 0;
  std::string key_;
  std::vector<std::string> texts_;
  std::vector<const char*> values_;
};

}  // namespace

std::unique_ptr<TDbBackend> OpenPostgres(const TtssDbConfig& cfg, const std::atomic<bool>* stop) {
  return std::make_unique<TPgBackend>(cfg, stop);
}

}  // namespace tss::detail
