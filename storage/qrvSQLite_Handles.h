// Owning handles for SQLite objects: every connection and statement is
// closed / finalized exactly once, on every path.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace qrv {

struct TqrvSQLiteCloser {
  void operator()(sqlite3* aDB) const noexcept { sqlite3_close_v2(aDB); }
};
using TqrvSQLiteDB = std::unique_ptr<sqlite3, TqrvSQLiteCloser>;

struct TqrvSQLiteFinalizer {
  void operator()(sqlite3_stmt* aStatement) const noexcept { sqlite3_finalize(aStatement); }
};
using TqrvSQLiteStatement = std::unique_ptr<sqlite3_stmt, TqrvSQLiteFinalizer>;

}  // namespace qrv
