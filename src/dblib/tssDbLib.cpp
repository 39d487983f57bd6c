// tssDbLib.cpp - the database functions and their registration, the connection's life
// (opened on first use, dropped after a failure, tried again after a short delay), and
// what a run leaves behind: open cursors are closed and an open transaction is rolled
// back when the run ends, however it ends.
#include "dblib/tssDbLib.h"

#include <algorithm>
#include <cstdlib>

#include "dblib/tssDbInternal.h"

namespace tss {
namespace detail {

// Registered with the engine as an object freed at the end of the run (the engine
// frees those on every way out of a run: normal end, error, stop, chaining), so its
// destructor is the library's end-of-run hook.
class TDbRunMark final : public TtssObject {
 public:
  explicit TDbRunMark(TtssDbLib* lib) : lib_(lib) { AutoFree = true; }
  ~TDbRunMark() override {
    if (lib_) lib_->EndRun();
  }
  TtssDbLib* lib_;
};

}  // namespace detail

namespace {

using detail::EDbError;
using TVals = const Variant* const*;

TtssDbLib& Lib(TFunction* f) { return *static_cast<TtssDbLib*>(f->Lib); }

// The SQL text and the values after it.
std::string_view Sql(TVals v) { return v[0]->RawStr(); }
std::span<const Variant* const> Values(TArgs a, TVals v) { return {v + 1, a.size() - 1}; }

// Every function enters here: the run's end hook is in place before the database is
// touched, and database failures become run-time errors with the database's message.
template <class F>
void Guarded(TFunction* fn, F body) {
  TtssDbLib& lib = Lib(fn);
  lib.BeginRun();
  try {
    body(lib);
  } catch (const EDbError& e) {
    lib.Fail(e);
  }
}

class TDbExecFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs a, TVals v, Variant& r) override {
    Guarded(this, [&](TtssDbLib& lib) {
      const int64_t n = lib.Backend().Exec(Sql(v), Values(a, v));
      r = Variant(int32_t(std::clamp<int64_t>(n, 0, INT32_MAX)));
    });
  }
};

class TDbValueFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs a, TVals v, Variant& r) override {
    Guarded(this, [&](TtssDbLib& lib) {
      auto c = lib.Backend().Query(Sql(v), Values(a, v));
      r = c->Columns() > 0 && c->Next() ? c->Field(0) : Variant(std::string_view());
    });
  }
};

class TDbQueryFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs a, TVals v, Variant& r) override {
    Guarded(this, [&](TtssDbLib& lib) { r = Variant(int32_t(lib.AddCursor(lib.Backend().Query(Sql(v), Values(a, v))))); });
  }
};

class TDbNextFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    Guarded(this, [&](TtssDbLib& lib) { r = Variant(lib.Cursor(v[0]->AsInteger()).Next()); });
  }
};

int ColumnIndex(const detail::TDbCursor& c, const Variant& which) {
  if (which.IsInteger()) {
    const int32_t i = which.RawInt();
    if (i < 0 || i >= c.Columns())
      RaiseRTEText("Column index " + std::to_string(i) + " out of range (0 to " + std::to_string(c.Columns() - 1) + ")");
    return i;
  }
  const std::string_view name = which.RawStr();
  for (int i = 0; i < c.Columns(); ++i) {
    const std::string_view n = c.ColumnName(i);
    // Letters compare without case: PostgreSQL folds unquoted names to lower case,
    // SQLite keeps them as written.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char x, char y) {
          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
          return lower(x) == lower(y);
        }))
      return i;
  }
  RaiseRTEText("Unknown column \"" + std::string(name) + "\"");
}

class TDbFieldFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant& r) override {
    Guarded(this, [&](TtssDbLib& lib) {
      detail::TDbCursor& c = lib.Cursor(v[0]->AsInteger());
      if (!c.HasRow()) RaiseRTEText("No current row: call DbNext first");
      r = c.Field(ColumnIndex(c, *v[1]));
    });
  }
};

class TDbCloseFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals v, Variant&) override {
    Guarded(this, [&](TtssDbLib& lib) { lib.CloseCursor(v[0]->AsInteger()); });
  }
};

class TDbRowsFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs a, TVals v, Variant& r) override {
    Guarded(this, [&](TtssDbLib& lib) {
      auto c = lib.Backend().Query(Sql(v), Values(a, v));
      const int cols = c->Columns();
      const size_t most = lib.Config().MaxArrayRows;
      std::vector<Variant> cells;
      size_t rows = 0;
      while (c->Next()) {
        if (++rows > most) RaiseRTEText("DbRows reads at most " + std::to_string(most) + " rows; use DbQuery");
        for (int i = 0; i < cols; ++i) cells.push_back(Variant(std::string_view(c->Field(i).AsString()), varOleStr));
      }
      // Bounds as SetArray makes them: rows 0..n-1 first, then columns 0..m-1.
      const int32_t highs[2] = {int32_t(rows) - 1, cols - 1};
      Variant arr = Variant::CreateArray(highs, varOleStr);
      // The first index varies fastest: element (row, col) sits at row + col * rows.
      for (size_t row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) arr.SetElement(row + size_t(col) * rows, cells[row * size_t(cols) + size_t(col)]);
      r = std::move(arr);
    });
  }
};

class TDbBeginFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals, Variant&) override {
    Guarded(this, [&](TtssDbLib& lib) {
      if (lib.Backend().InTransaction()) RaiseRTEText("A transaction is already open");
      lib.Backend().Begin();
    });
  }
};

template <bool Commit>
class TDbEndFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals, Variant&) override {
    Guarded(this, [&](TtssDbLib& lib) {
      if (!lib.Backend().InTransaction()) RaiseRTEText("No transaction is open");
      if (Commit) lib.Backend().Commit();
      else lib.Backend().Rollback();
    });
  }
};
using TDbCommitFunc = TDbEndFunc<true>;
using TDbRollbackFunc = TDbEndFunc<false>;

class TDbLastIdFunc final : public TValueFunction {
 public:
  using TValueFunction::TValueFunction;
  void EvaluateFast(int, TArgs, TVals, Variant& r) override {
    Guarded(this, [&](TtssDbLib& lib) { r = lib.Backend().LastId(); });
  }
};

bool ParsePort(std::string_view s, int& port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  port = std::atoi(std::string(s).c_str());
  return port >= 1 && port <= 65535;
}

}  // namespace

bool ParseDbUrl(std::string_view url, TtssDbConfig& cfg, std::string& error) {
  // The parts reach SQLite and libpq as C strings, which would end at a NUL and name
  // another file, host, user or database than the URL says.
  if (url.find('\0') != std::string_view::npos) {
    error = "a NUL byte in the database URL";
    return false;
  }
  if (url.rfind("sqlite:", 0) == 0) {
    std::string_view file = url.substr(7);
    if (file.rfind("//", 0) == 0) file.remove_prefix(2);
    if (file.empty()) {
      error = "no database file after sqlite:";
      return false;
    }
    cfg.Kind = TtssDbKind::dbSqlite;
    cfg.File = std::string(file);
    return true;
  }
  std::string_view rest;
  if (url.rfind("postgresql://", 0) == 0) rest = url.substr(13);
  else if (url.rfind("postgres://", 0) == 0) rest = url.substr(11);
  else {
    error = "expected sqlite:FILE or postgresql://USER@HOST:PORT/DB";
    return false;
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) {
    error = "no database name (postgresql://USER@HOST:PORT/DB)";
    return false;
  }
  std::string_view authority = rest.substr(0, slash), db = rest.substr(slash + 1);
  if (db.find_first_of("/?#@: ") != std::string_view::npos) {
    error = "invalid database name";
    return false;
  }
  std::string_view user;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    user = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (user.find(':') != std::string_view::npos) {
      error = "a password does not belong in the URL (set PGPASSWORD or use ~/.pgpass)";
      return false;
    }
  }
  std::string_view host = authority, port;
  const bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      error = "unclosed [ in the host";
      return false;
    }
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        error = "invalid host";
        return false;
      }
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Only brackets tell an IPv6 address's colons from the port's: without them ::1 would
  // read as host ":" on port 1.
  if (host.find_first_of(bracketed ? "[" : "[]:") != std::string_view::npos) {
    error = "invalid host (an IPv6 address goes in brackets)";
    return false;
  }
  int p = 5432;
  if (host.empty() || (!port.empty() && !ParsePort(port, p)) || (port.empty() && authority.back() == ':')) {
    error = "invalid host or port";
    return false;
  }
  cfg.Kind = TtssDbKind::dbPostgres;
  cfg.Host = std::string(host);
  cfg.Port = p;
  cfg.User = std::string(user);
  cfg.Database = std::string(db);
  return true;
}

TtssDbLib::TtssDbLib(TComponent* owner) : TtssLib(owner) {}

TtssDbLib::~TtssDbLib() {
  // A mark still in the engine (the library goes while a run is on) must not call back.
  if (mark_ && Script) {
    for (auto& o : Script->Objects)
      if (o == mark_) o = nullptr;
    mark_->lib_ = nullptr;
    delete mark_;
    mark_ = nullptr;
  }
  SetScript(nullptr);
  Drop();
}

void TtssDbLib::SetConfig(TtssDbConfig config) {
  Drop();
  config_ = std::move(config);
}

void TtssDbLib::Drop() {
  cursors_.clear();  // before the connection they read from
  openCursors_ = 0;
  backend_.reset();
}

detail::TDbBackend& TtssDbLib::Backend() {
  if (backend_) return *backend_;
  if (std::chrono::steady_clock::now() < retryAfter_) throw EDbError(lastError_, true);
  try {
    const std::atomic<bool>* stop = Script ? &Script->StopRequested : nullptr;
    backend_ = config_.Kind == TtssDbKind::dbSqlite ? detail::OpenSqlite(config_, stop) : detail::OpenPostgres(config_, stop);
  } catch (const EDbError& e) {
    retryAfter_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.RetryDelayMs);
    throw;
  }
  return *backend_;
}

void TtssDbLib::Fail(const Exception& e) {
  lastError_ = e.Message;
  if (const auto* d = dynamic_cast<const EDbError*>(&e); d && d->Lost) {
    unavailable_ = true;
    Drop();
  }
  RaiseRTEText(e.Message);
}

void TtssDbLib::BeginRun() {
  if (mark_ || !Script) return;
  mark_ = new detail::TDbRunMark(this);
  Script->NewObj(mark_);
}

void TtssDbLib::EndRun() {
  mark_ = nullptr;
  cursors_.clear();
  openCursors_ = 0;
  if (!backend_) return;
  try {
    if (backend_->InTransaction()) backend_->Rollback();
  } catch (const Exception& e) {
    // The connection cannot say where it stands: the next run starts on a new one.
    lastError_ = e.Message;
    Drop();
  }
}

int TtssDbLib::AddCursor(std::unique_ptr<detail::TDbCursor> c) {
  if (openCursors_ >= config_.MaxCursors)
    RaiseRTEText("More than " + std::to_string(config_.MaxCursors) + " cursors open; close them with DbClose");
  cursors_.push_back(std::move(c));
  ++openCursors_;
  return int(cursors_.size());
}

detail::TDbCursor& TtssDbLib::Cursor(int handle) {
  if (handle < 1 || size_t(handle) > cursors_.size()) RaiseRTEText("Invalid cursor " + std::to_string(handle));
  if (!cursors_[size_t(handle - 1)]) RaiseRTEText("Cursor " + std::to_string(handle) + " is closed");
  return *cursors_[size_t(handle - 1)];
}

void TtssDbLib::CloseCursor(int handle) {
  if (handle < 1 || size_t(handle) > cursors_.size()) RaiseRTEText("Invalid cursor " + std::to_string(handle));
  if (cursors_[size_t(handle - 1)]) {
    cursors_[size_t(handle - 1)].reset();
    --openCursors_;
  }
}

void TtssDbLib::AddFunctions() {
  constexpr int32_t I4 = atINTEGER, S16 = atSTRING, B2 = atBOOLEAN, V1 = atVOID, ALL = atALL;
  constexpr int32_t VALUES = atOPEN | atALL;
  AddF(new TDbExecFunc("DbExec", I4, {S16, VALUES}));
  AddF(new TDbValueFunc("DbValue", ALL, {S16, VALUES}));
  AddF(new TDbQueryFunc("DbQuery", I4, {S16, VALUES}));
  AddF(new TDbNextFunc("DbNext", B2, {I4}));
  TFunction* field = AddF(new TDbFieldFunc("DbField", ALL, {I4, S16}));
  field->AddArgs({I4, I4});
  AddF(new TDbCloseFunc("DbClose", V1, {I4}));
  AddF(new TDbRowsFunc("DbRows", atARRAY | S16, {S16, VALUES}));
  AddF(new TDbBeginFunc("DbBegin", V1, {}));
  AddF(new TDbCommitFunc("DbCommit", V1, {}));
  AddF(new TDbRollbackFunc("DbRollback", V1, {}));
  AddF(new TDbLastIdFunc("DbLastId", ALL, {}));
}

}  // namespace tss
