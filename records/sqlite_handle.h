#pragma once

#include <sqlite3.h>

#include <memory>
#include <string_view>

namespace velmora {

struct SqliteConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};

struct SqliteStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

// Owned SQLite handles: a statement must be released before its connection,
// so declare the connection first wherever both live in one scope.
using SqliteConnection = std::unique_ptr<sqlite3, SqliteConnectionCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

// Prepares one statement; empty when SQLite refuses it (the message stays on
// the connection for sqlite3_errmsg).
inline SqliteStatement prepareStatement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return {};
  }
  return SqliteStatement(raw);
}

}  // namespace velmora
