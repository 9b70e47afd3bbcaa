// Thin helpers over SQLite: a statement cache per connection, a guard that
// resets a statement after use (so no statement keeps a read transaction
// open), and the mapping between field values and SQLite values.
//
// SQL text is only ever built from catalog identifiers (t<N>, c<N>, schema
// names d<N>); every value is bound as a parameter.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog.h"
#include "engine/value.h"
#include "field_value.h"
#include "status.h"

namespace engine::detail {

class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s = nullptr) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  sqlite3_stmt* get() const { return s_; }
  void bind(int i, const Value& v);
  void bindInt(int i, sqlite3_int64 n) { sqlite3_bind_int64(s_, i, n); }
  void bindText(int i, const std::string& t) {
    sqlite3_bind_text(s_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(s_); }
  sqlite3_int64 int64(int col) { return sqlite3_column_int64(s_, col); }
  std::string text(int col);
  bool isNull(int col) { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  Value value(int col, const FieldDef& f);

 private:
  sqlite3_stmt* s_;
};

// One SQLite connection with its prepared statements.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status open(const std::string& path, int flags);
  sqlite3* db() const { return db_; }
  // A cached statement; on failure returns a null Stmt and sets `st`.
  Stmt prepare(const std::string& sql, Status& st);
  Status exec(const std::string& sql);
  Status error(const std::string& what) const;  // the connection's last error as a Status
  void forgetStatements();                      // after DETACH or schema changes

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// The SQLite error of a step (not SQLITE_ROW/SQLITE_DONE) as a Status.
Status stepError(sqlite3* db, int rc, const std::string& what);

}  // namespace engine::detail
