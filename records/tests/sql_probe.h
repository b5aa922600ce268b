/*
 * Gives a test its own SQLite connection to a database file, held in a SqliteConnection, so the
 * test can prepare data and read back what the code under test wrote. exec runs any SQL and turns
 * a failure into an exception that carries SQLite's message and the statement. integer and text
 * prepare a statement, step it once and read only the first column of the first row, returning
 * nothing for NULL or for no row.
 */
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "records/sqlite_handle.h"

namespace velmora::records_test {

// A second, independent connection to a database file, for setting up and
// inspecting what the code under test wrote.
class SqlProbe {
 public:
  explicit SqlProbe(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(path.c_str(), &raw);
    // The handle is stored before the result is checked because sqlite3_open can return a
    // connection even when it fails, so db holds it either way.
    db.reset(raw);
    if (rc != SQLITE_OK) throw std::runtime_error("probe: cannot open " + path);
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // An error without message text is reported as "?"; sqlite3_exec allocates the message, so
      // it is freed before throwing.
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("probe: " + text + " in " + sql);
    }
  }

  // First column of the first row; empty for NULL or no row.
  std::optional<int64_t> integer(const std::string& sql) {
    const SqliteStatement s = prepareStatement(db.get(), sql);
    if (!s) throw std::runtime_error("probe: cannot prepare " + sql);
    if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_type(s.get(), 0) == SQLITE_NULL) {
      return std::nullopt;
    }
    return sqlite3_column_int64(s.get(), 0);
  }

  std::optional<std::string> text(const std::string& sql) {
    const SqliteStatement s = prepareStatement(db.get(), sql);
    if (!s) throw std::runtime_error("probe: cannot prepare " + sql);
    if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_type(s.get(), 0) == SQLITE_NULL) {
      return std::nullopt;
    }
    // Taking the length from sqlite3_column_bytes keeps a value with embedded NUL bytes whole
    // instead of ending it at the first one.
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)),
                       static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)));
  }

 private:
  SqliteConnection db;
};

}  // namespace velmora::records_test
