// db.h - the data libraries a host includes: the database library (SQLite or
// PostgreSQL) and the data-file library, both in libtssdb (tss::db).
#pragma once
#include "tessera/tessera.h"
#include "dblib/tssDbLib.h"
#include "filelib/tssFileLib.h"
