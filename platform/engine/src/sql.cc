/*
 * Carries values between Value and SQLite, and turns SQLite result codes into Status. A Connection
 * keeps each prepared statement in a cache keyed by its SQL text and lends it out as a Stmt: the
 * caller binds from 1, steps, reads columns from 0, and the Stmt's end resets it for the next use.
 * Two live Stmts of one text would therefore share one cursor. coerce touches no database: it
 * brings a value to its field's type and limits before it is stored.
 */
#include "sql.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "utf8.h"

namespace engine::detail {

// The value's kind picks the SQLite type, not the field. Logical goes in as 1 or 0, since SQLite
// has no boolean, and a timestamp as its text.
void Stmt::bind(int i, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Blank:
      sqlite3_bind_null(s_, i);
      break;
    case Value::Kind::Text:
      bindText(i, v.asString());
      break;
    case Value::Kind::Integer:
      sqlite3_bind_int64(s_, i, v.asInteger());
      break;
    case Value::Kind::Number:
      sqlite3_bind_double(s_, i, v.asNumber());
      break;
    case Value::Kind::Timestamp:
      bindText(i, v.asString());
      break;
    case Value::Kind::Logical:
      sqlite3_bind_int64(s_, i, v.asLogical() ? 1 : 0);
      break;
  }
}

// The text is fetched before its length because the fetch may convert the column, and the byte
// count must be that of the converted text. NULL gives an empty string.
std::string Stmt::text(int col) {
  const unsigned char* t = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return t ? std::string(reinterpret_cast<const char*>(t), n) : std::string();
}

// The field's type decides how the column is read. A stored timestamp that does not parse comes
// back as text, so the record can still be read and shown.
Value Stmt::value(int col, const FieldDef& f) {
  if (isNull(col)) return Value();
  switch (f.type) {
    case FieldType::Alpha:
      return Value(text(col));
    case FieldType::LongInt:
    case FieldType::ShortInt:
      return Value(static_cast<std::int64_t>(int64(col)));
    case FieldType::Number:
      return Value(sqlite3_column_double(s_, col));
    case FieldType::Timestamp: {
      auto t = Timestamp::parse(text(col));
      return t ? Value(*t) : Value(text(col));
    }
    case FieldType::Logical:
      return Value(int64(col) != 0);
  }
  return Value();
}

// Statements are finalized first; sqlite3_close_v2 would otherwise keep the connection alive
// behind them.
Connection::~Connection() {
  forgetStatements();
  if (db_) sqlite3_close_v2(db_);
}

Status Connection::open(const std::string& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It holds the message and must
    // still be closed, and db_ is then nulled so the destructor does not close it again.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    return Err(peStorage, path + ": " + msg);
  }
  // Result codes now carry a detail in their upper bits, which is why the tests below mask with
  // 0xff: a unique violation, 2067, masks to 19, SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db_, 1);
  return Status::OK();
}

// A Stmt lent out before this call points at a finalized statement after it.
void Connection::forgetStatements() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
}

// Leaves `st` alone on success, so the caller must pass one that is OK. A failed text is not
// cached and is tried afresh next time.
Stmt Connection::prepare(const std::string& sql, Status& st) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(it->second);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    st = error("cannot prepare a statement");
    return Stmt();
  }
  cache_.emplace(sql, s);
  return Stmt(s);
}

// Runs several statements in one text, stopping at the first that fails; those before it stand
// unless a transaction is rolled back.
Status Connection::exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Status::OK();
  std::string m = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  int code = (rc & 0xff) == SQLITE_BUSY ? peLockTimeout : peStorage;
  if (code == peLockTimeout) m = "another session kept the tables busy for too long (" + m + ")";
  return Err(code, m);
}

Status Connection::error(const std::string& what) const {
  int rc = sqlite3_errcode(db_);
  if ((rc & 0xff) == SQLITE_BUSY) {
    return Err(peLockTimeout, what + ": another session kept the tables busy for too long");
  }
  return Err(peStorage, what + ": " + sqlite3_errmsg(db_));
}

// The code comes from `rc`, but the message is the connection's latest, so call this before
// anything else uses the connection.
Status stepError(sqlite3* db, int rc, const std::string& what) {
  if ((rc & 0xff) == SQLITE_BUSY) {
    return Err(peLockTimeout, what + ": another session kept the tables busy for too long");
  }
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return Err(peKeyViol, what + ": " + sqlite3_errmsg(db));
  if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) {
    return Err(peStorage, what + ": the table store is damaged (" + sqlite3_errmsg(db) +
                              "); see tablectl check");
  }
  return Err(peStorage, what + ": " + sqlite3_errmsg(db));
}


namespace {

// The value as a message quotes it: a short prefix of a long one, with bytes
// that are not plain printable text written as \xHH.
std::string quoted(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  constexpr std::size_t kShown = 40;  // characters
  std::string out;
  std::size_t shown = 0, i = 0;
  while (i < s.size() && shown < kShown) {
    std::size_t at = i;
    std::uint32_t cp = 0;
    // Each character or bad byte counts once towards the 40, however long its escape. A control
    // above ASCII is well-formed but unprintable, so all its bytes are escaped: U+0085 shows as
    // \xc2\x85.
    if (nextUtf8(s, i, cp) && cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F)) {
      out.append(s, at, i - at);
    } else {
      if (i == at) i = at + 1;  // not well-formed: one byte
      for (std::size_t k = at; k < i; ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
      }
    }
    ++shown;
  }
  if (i < s.size()) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

Status misfit(const FieldDef& f, const Value& in, const std::string& why) {
  return Err(peFieldValue, "Value \"" + quoted(in.asString()) + "\" does not fit field " + f.name +
                               " (" + typeText(f) + "): " + why);
}

}  // namespace

// `out` is set only on success, and a blank fits a field of any type; whether a blank is allowed
// there is not asked here.
Status coerce(const FieldDef& f, const Value& in, Value& out) {
  using K = Value::Kind;
  if (in.isBlank()) {
    out = Value();
    return Status::OK();
  }
  // Text for a typed field goes through the one text rule first.
  if (f.type != FieldType::Alpha && in.kind() == K::Text) {
    Value typed;
    std::string problem;
    if (!valueFromText(f.type, in.asString(), typed, problem)) return misfit(f, in, problem);
    if (typed.isBlank()) {
      out = Value();
      return Status::OK();
    }
    // The second pass applies the range checks: "40000" for a ShortInt becomes the integer 40000,
    // then is refused. This ends only because valueFromText yields a value that is no longer text.
    return coerce(f, typed, out);
  }
  switch (f.type) {
    case FieldType::Alpha: {
      std::string s = in.asString();
      if (s.empty()) {  // an empty alpha value is blank
        out = Value();
        return Status::OK();
      }
      std::size_t length = 0;
      if (!utf8Characters(s, length)) return misfit(f, in, "not valid UTF-8 text");
      if (length > static_cast<size_t>(f.size)) {
        return misfit(f, in, "longer than " + std::to_string(f.size) + " characters");
      }
      if (!f.validValues.empty()) {
        bool ok = false;
        for (const auto& v : f.validValues) ok = ok || v == s;
        if (!ok) {
          std::string list;
          for (const auto& v : f.validValues) list += (list.empty() ? "" : ", ") + v;
          return misfit(f, in, "not one of " + list);
        }
      }
      out = Value(s);
      return Status::OK();
    }
    case FieldType::LongInt:
    case FieldType::ShortInt: {
      std::int64_t n = 0;
      if (in.kind() == K::Integer) {
        n = in.asInteger();
      } else if (in.kind() == K::Number) {
        double d = in.asNumber();
        // NaN fails the first test, being unequal to itself, and infinity the second. The limit
        // lies below 2^53, so a double that passes converts exactly: 3.0 gives 3, 3.5 is refused.
        if (d != std::floor(d) || !std::isfinite(d) || std::fabs(d) > 9.0e15) {
          return misfit(f, in, "not a whole number");
        }
        n = static_cast<std::int64_t>(d);
      } else {
        return misfit(f, in, "not a whole number");
      }
      const std::int64_t lo = f.type == FieldType::LongInt
                                  ? std::numeric_limits<std::int32_t>::min()
                                  : std::numeric_limits<std::int16_t>::min();
      const std::int64_t hi = f.type == FieldType::LongInt
                                  ? std::numeric_limits<std::int32_t>::max()
                                  : std::numeric_limits<std::int16_t>::max();
      if (n < lo || n > hi) {
        return misfit(f, in, "outside " + std::to_string(lo) + " to " + std::to_string(hi));
      }
      out = Value(n);
      return Status::OK();
    }
    case FieldType::Number: {
      double d = 0;
      if (in.kind() == K::Integer || in.kind() == K::Number) {
        d = in.asNumber();
        if (!std::isfinite(d)) return misfit(f, in, "not a finite number");
      } else {
        return misfit(f, in, "not a number");
      }
      // An integer is stored as a double too, 5 as 5.0; verify() in the SQLite store counts
      // anything but a real in such a field as a fault.
      out = Value(d);
      return Status::OK();
    }
    case FieldType::Timestamp: {
      auto t = in.asTimestamp();
      if (!t) return misfit(f, in, "not a timestamp YYYY-MM-DD HH:MM:SS");
      out = Value(*t);
      return Status::OK();
    }
    case FieldType::Logical: {
      if (in.kind() == K::Logical) {
        out = in;
        return Status::OK();
      }
      return misfit(f, in, "not True or False");
    }
  }
  return misfit(f, in, "unknown type");
}

}  // namespace engine::detail
