// tssDbInternal.h - what the database library's front (tssDbLib.cpp) asks of a backend:
// one connection, statements with bound values, cursors and transactions. The SQLite
// and PostgreSQL backends implement it; nothing here is installed.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dblib/tssDbLib.h"

namespace tss::detail {

// A failure of the database. Lost is set when the connection itself failed (the server
// is unreachable or went away, the file cannot be opened), as opposed to an error of the
// statement: a server answers the first kind with 503.
class EDbError : public Exception {
 public:
  EDbError(std::string msg, bool lost) : Exception(std::move(msg)), Lost(lost) {}
  ~EDbError() override;
  bool Lost;
};

// Integers wider than the language's 32 bits: a float when the float holds the value
// exactly, else the decimal text.
Variant FromInt64(int64_t v);

// Whose SQL a text is read as: the servers differ in what ends a comment.
enum class TSqlDialect { Postgres, Sqlite };

// The SQL with every ? outside string literals, quoted identifiers, dollar quotes and
// comments (as PostgreSQL reads them) replaced by $1, $2, ... in order; count receives
// how many were replaced. A space keeps a $n apart from a name or number it touches;
// nothing else changes.
std::string NumberPlaceholders(std::string_view sql, int& count);
// True when text holds nothing but blanks, semicolons and comments (what is left after a
// statement), as the given server reads them.
bool OnlyBlanks(std::string_view text, TSqlDialect dialect);
// True when a ; outside quotes and comments (as PostgreSQL reads them) is followed by
// more than blanks.
bool SeveralStatements(std::string_view sql);

class TDbCursor {
 public:
  virtual ~TDbCursor();
  // Moves to the next row; false at the end (and then every later call is false).
  virtual bool Next() = 0;
  // True between a Next that gave true and the next one.
  virtual bool HasRow() const = 0;
  virtual int Columns() const = 0;
  virtual std::string_view ColumnName(int i) const = 0;
  // Column i of the current row, with its kind (NULL reads as the empty string).
  virtual Variant Field(int i) const = 0;
};

class TDbBackend {
 public:
  virtual ~TDbBackend();
  // Runs one statement (or, without values, every statement of the text); the number
  // of rows it changed.
  virtual int64_t Exec(std::string_view sql, std::span<const Variant* const> args) = 0;
  virtual std::unique_ptr<TDbCursor> Query(std::string_view sql, std::span<const Variant* const> args) = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual bool InTransaction() = 0;
  virtual Variant LastId() = 0;
};

// Both raise EDbError with Lost set when the database cannot be opened or reached. stop
// (the engine's stop request, or null) interrupts a running statement with EStop.
std::unique_ptr<TDbBackend> OpenSqlite(const TtssDbConfig& cfg, const std::atomic<bool>* stop);
std::unique_ptr<TDbBackend> OpenPostgres(const TtssDbConfig& cfg, const std::atomic<bool>* stop);

}  // namespace tss::detail
