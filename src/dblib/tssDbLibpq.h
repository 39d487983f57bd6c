// tssDbLibpq.h - libpq, opened on first use. The PostgreSQL backend calls libpq's
// functions through this table, so a program that binds the database library (tss run
// binds it for every script) loads libpq and the two dozen libraries it needs (Kerberos,
// LDAP, TLS) only when a script really connects to PostgreSQL: their loading alone would
// cost every start-up many times what the rest of it does.
// Included by tssDbPostgres.cpp only, after <libpq-fe.h>: the macros below make its PQ
// calls go through the table.
#pragma once
#include <libpq-fe.h>

namespace tss::detail {

// ORDER: any; each entry is filled by name.
#define TSS_LIBPQ_FUNCTIONS(X)                                                                                   \
  X(PQcancel) X(PQclear) X(PQcmdTuples) X(PQconnectdbParams) X(PQconsumeInput) X(PQerrorMessage) X(PQexec)     \
  X(PQfinish) X(PQfname) X(PQfreeCancel) X(PQfreemem) X(PQftype) X(PQgetCancel) X(PQgetResult) X(PQgetisnull)   \
  X(PQgetlength) X(PQgetvalue) X(PQisBusy) X(PQnfields) X(PQnotifies) X(PQntuples) X(PQresultErrorField)        \
  X(PQresultStatus) X(PQsendPrepare) X(PQsendQuery) X(PQsendQueryPrepared) X(PQsetNoticeProcessor) X(PQsocket)  \
  X(PQstatus) X(PQtransactionStatus)

struct TLibpq {
#define TSS_LIBPQ_FIELD(name) decltype(&::name) name = nullptr;
  TSS_LIBPQ_FUNCTIONS(TSS_LIBPQ_FIELD)
#undef TSS_LIBPQ_FIELD
};

// The table, loaded the first time (thread-safe); null when libpq cannot be opened, and
// then error names why.
const TLibpq* Libpq(const char** error);

}  // namespace tss::detail
