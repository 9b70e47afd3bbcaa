// Administration: creating tables from definitions, describing, CSV dump and
// load, the lock list and the integrity check.
//
// create, in one SQLite transaction:
//   1. parse the definition file;
//   2. read the store's catalog, and drop the tables to be replaced (refused
//      while another session has one of them open);
//   3. check the resulting catalog as a whole (constraints between old and new
//      tables included) and give each new table a number;
//   4. make each table's SQL table, key index, secondary and constraint
//      indexes, and its catalog row.
#include "engine/admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "catalog.h"
#include "csv.h"
#include "cursor_impl.h"
#include "engine/errors.h"
#include "engine/session.h"
#include "engine/settings.h"
#include "lockfile.h"
#include "names.h"
#include "session_impl.h"
#include "sql.h"
#include "utf8.h"

namespace engine::admin {
namespace {

using detail::Err;
using detail::Status;

bool report(const Status& st) { return st.ok() ? true : fail(st.code, st.message); }

Status readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(peArgument, path + ": cannot read the file");
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return Status::OK();
}

std::string createSql(const detail::TableDef& t) {
  const std::string name = "\"" + t.sqlTable() + "\"";
  std::string sql = "CREATE TABLE " + name + " (rid INTEGER PRIMARY KEY AUTOINCREMENT";
  for (size_t i = 0; i < t.fields.size(); ++i) sql += ", " + detail::TableDef::column(i);
  sql += ");\n";
  auto cols = [&](const std::vector<int>& pos, bool nocase) {
    std::string out;
    for (size_t i = 0; i < pos.size(); ++i) {
      out += (i ? ", " : "") + detail::TableDef::column(pos[i]);
      if (nocase && t.fields[pos[i]].type == FieldType::Alpha) out += " COLLATE NOCASE";
    }
    return out;
  };
  if (t.keyCount > 0) {
    std::vector<int> key;
    for (int i = 0; i < t.keyCount; ++i) key.push_back(i);
    sql += "CREATE UNIQUE INDEX \"" + t.sqlTable() + "_key\" ON " + name + " (" + cols(key, false) +
           ");\n";
  }
  for (size_t i = 0; i < t.indexes.size(); ++i) {
    sql += "CREATE INDEX \"" + t.sqlTable() + "_i" + std::to_string(i + 1) + "\" ON " + name +
           " (" + cols(t.indexes[i].fields, t.indexes[i].nocase) + ");\n";
  }
  for (size_t i = 0; i < t.refints.size(); ++i) {
    sql += "CREATE INDEX \"" + t.sqlTable() + "_r" + std::to_string(i + 1) + "\" ON " + name +
           " (" + cols(t.refints[i].detailFields, false) + ");\n";
  }
  return sql;
}

struct StoredTable {
  std::shared_ptr<detail::TableDef> def;
  std::int64_t seq;
};

Status readCatalog(detail::Connection& c, std::vector<StoredTable>& out, const std::string& path) {
  Status st;
  detail::Stmt q = c.prepare("SELECT tid, seq, definition FROM _dbkit_catalog ORDER BY seq", st);
  if (!st.ok()) return Err(peStorage, path + ": not a table store");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    std::vector<std::shared_ptr<detail::TableDef>> one;
    Status p = detail::parseDefinitions(q.text(2), path, one);
    if (!p.ok() || one.size() != 1) return Err(peStorage, path + ": damaged catalog");
    one[0]->tid = static_cast<int>(q.int64(0));
    out.push_back({one[0], q.int64(1)});
  }
  if (rc != SQLITE_DONE) return detail::stepError(c.db(), rc, path);
  return Status::OK();
}

Status create(const std::string& dirIn, const std::string& text, const std::string& source,
              bool replace) {
  std::vector<std::shared_ptr<detail::TableDef>> defs;
  ENGINE_RETURN_IF_ERROR(detail::parseDefinitions(text, source, defs));
  if (defs.empty()) return Err(peBadDefinition, source + ":1: the file defines no table");
  std::string dir;
  ENGINE_RETURN_IF_ERROR(detail::canonicalDirectory(dirIn, dir));
  const std::string path = dir + "/" + detail::storeFileName();
  struct stat sb;
  const bool existed = ::stat(path.c_str(), &sb) == 0;
  if (!existed) {  // check before a store file comes into being
    auto probe = defs;
    for (size_t i = 0; i < probe.size(); ++i) {
      probe[i] = std::make_shared<detail::TableDef>(*defs[i]);
      probe[i]->tid = static_cast<int>(i + 1);
    }
    ENGINE_RETURN_IF_ERROR(detail::validateCatalog(probe, source));
  }

  detail::Connection c;
  ENGINE_RETURN_IF_ERROR(c.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  if (!existed) {
    // Every file of a table directory is made 0666 less the umask, in the
    // directory's group where it is set-group-ID: SQLite's own 0644 would
    // keep the rest of a sharing group from writing (its journal files copy
    // this file's mode).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(path.c_str(), 0666 & ~mask);
  }
  sqlite3_busy_timeout(c.db(), settings::busyTimeoutMs());
  auto fresh = [&]() {
    if (!existed) ::unlink(path.c_str());
  };
  if (existed) {
    Status st;
    bool isStore = false;
    {
      detail::Stmt q = c.prepare(
          "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '_dbkit_catalog'",
          st);
      if (st.ok() && q.step() == SQLITE_ROW) isStore = q.int64(0) == 1;
    }
    if (!isStore) return Err(peStorage, path + ": not a table store");
  } else {
    Status st = c.exec(
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE IF NOT EXISTS _dbkit_meta (key TEXT PRIMARY KEY, value TEXT);"
        "INSERT OR IGNORE INTO _dbkit_meta VALUES ('format', 'dbkit tables 1');"
        "CREATE TABLE IF NOT EXISTS _dbkit_catalog (tid INTEGER PRIMARY KEY, seq INTEGER NOT NULL,"
        " name TEXT NOT NULL, file TEXT NOT NULL, definition TEXT NOT NULL)");
    if (!st.ok()) {
      fresh();
      return st;
    }
  }
  c.exec("PRAGMA synchronous = FULL");
  Status st = c.exec("BEGIN IMMEDIATE");
  if (!st.ok()) return st;
  auto abort = [&](Status s) {
    c.forgetStatements();
    c.exec("ROLLBACK");
    return s;
  };

  std::vector<StoredTable> stored;
  st = readCatalog(c, stored, path);
  if (!st.ok()) return abort(st);
  std::vector<std::shared_ptr<detail::TableDef>> all;
  std::vector<int> dropped;
  detail::Catalog newOnes(defs);
  for (const auto& s : stored) {
    auto clash = newOnes.find(s.def->name);
    if (!clash) clash = newOnes.find(s.def->file);
    if (!clash) {
      all.push_back(s.def);
      continue;
    }
    if (!replace) {
      return abort(Err(peTableExists, source + ":" + std::to_string(clash->line) + ": table " +
                                          s.def->name + " already exists in " + dir +
                                          " (use create --replace)"));
    }
    dropped.push_back(s.def->tid);
  }
  // A replaced table must not be in use: probe each one's open byte.
  std::unique_ptr<detail::LockFile> lf;
  if (!dropped.empty()) {
    detail::Holder me{settings::networkUserName(), "tablectl", settings::hostName(),
                      static_cast<int>(getpid())};
    st = detail::LockFile::open(dir + "/" + detail::lockFileName(), me, lf);
    if (!st.ok()) return abort(st);
    for (int tid : dropped) {
      Status err;
      if (!lf->set(detail::LockFile::openByte(tid), detail::LockFile::Mode::Write, err)) {
        auto h = lf->findHolder({detail::LockKind::Open, detail::LockKind::Exclusive}, tid, -1);
        std::string who = h ? " by " + h->user : "";
        return abort(Err(peFileLocked, "Cannot replace table number " + std::to_string(tid) +
                                           " in " + dir + ": it is in use" + who));
      }
    }
  }
  std::set<int> used;
  std::int64_t seq = 0;
  for (const auto& s : stored) seq = std::max(seq, s.seq);
  for (const auto& t : all) used.insert(t->tid);
  for (auto& t : defs) {
    int tid = 1;
    while (used.count(tid)) ++tid;
    if (tid >= 2048) return abort(Err(peBadDefinition, source + ": too many tables in " + dir));
    t->tid = tid;
    used.insert(tid);
    all.push_back(t);
  }
  st = detail::validateCatalog(all, source);
  if (!st.ok()) return abort(st);
  for (int tid : dropped) {
    st = c.exec("DROP TABLE IF EXISTS \"t" + std::to_string(tid) + "\"");
    if (st.ok()) st = c.exec("DELETE FROM _dbkit_catalog WHERE tid = " + std::to_string(tid));
    if (!st.ok()) return abort(st);
  }
  for (const auto& t : defs) {
    st = c.exec(createSql(*t));
    if (!st.ok()) return abort(st);
    detail::Stmt q = c.prepare(
        "INSERT INTO _dbkit_catalog (tid, seq, name, file, definition) VALUES (?, ?, ?, ?, ?)", st);
    if (!st.ok()) return abort(st);
    q.bindInt(1, t->tid);
    q.bindInt(2, ++seq);
    q.bindText(3, t->name);
    q.bindText(4, t->file);
    q.bindText(5, t->toText());
    int rc = q.step();
    if (rc != SQLITE_DONE) return abort(detail::stepError(c.db(), rc, path));
  }
  c.forgetStatements();
  st = c.exec("COMMIT");
  if (!st.ok()) return abort(st);
  return Status::OK();
}

std::shared_ptr<detail::SessionImpl> defaultImpl(Status& st) {
  return detail::defaultSessionImpl(st);
}

Status dirLink(const std::string& dirIn, detail::DirLink*& d,
               std::shared_ptr<detail::SessionImpl>& s) {
  std::string dir;
  ENGINE_RETURN_IF_ERROR(detail::canonicalDirectory(dirIn, dir));
  Status st;
  s = defaultImpl(st);
  ENGINE_RETURN_IF_ERROR(st);
  return s->dir(dir, d);
}

}  // namespace

bool createTables(const std::string& dir, const std::string& definitionFile, bool replace) {
  std::string text;
  Status st = readFile(definitionFile, text);
  if (st.ok()) st = create(dir, text, definitionFile, replace);
  return report(st);
}

bool createTablesFromText(const std::string& dir, const std::string& text,
                          const std::string& sourceName, bool replace) {
  return report(create(dir, text, sourceName, replace));
}

bool listTables(const std::string& dir, std::vector<TableSummary>& out) {
  out.clear();
  detail::DirLink* d = nullptr;
  std::shared_ptr<detail::SessionImpl> s;
  Status st = dirLink(dir, d, s);
  if (!st.ok()) return report(st);
  for (const auto& t : d->catalog->tables()) out.push_back({t->name, t->file});
  return true;
}

namespace {
// The definition of a table named as for tCursor::open, through the default session.
Status resolveTable(const std::string& table, detail::DirLink*& d,
                    std::shared_ptr<const detail::TableDef>& def) {
  Status st;
  auto s = defaultImpl(st);
  if (st.ok()) st = s->resolve(table, d, def);
  return st;
}
}  // namespace

bool describeTable(const std::string& table, std::string& out) {
  detail::DirLink* d = nullptr;
  std::shared_ptr<const detail::TableDef> def;
  if (Status st = resolveTable(table, d, def); !st.ok()) return report(st);
  out = def->toText();
  for (const auto& ref : d->catalog->referencing(*def)) {
    std::string pairs;
    for (size_t i = 0; i < ref.refint->detailFields.size(); ++i) {
      pairs += (i ? ", " : "") + ref.detail->fields[ref.refint->detailFields[i]].name;
    }
    out += "  # master of " + ref.refint->name + ": " + ref.detail->name + " (" + pairs + ")\n";
  }
  return true;
}

bool keyFields(const std::string& table, std::vector<std::string>& out) {
  detail::DirLink* d = nullptr;
  std::shared_ptr<const detail::TableDef> def;
  if (Status st = resolveTable(table, d, def); !st.ok()) return report(st);
  out.clear();
  for (int i = 0; i < def->keyCount; ++i) out.push_back(def->fields[i].name);
  return true;
}

std::string csvHeader(const tCursor& c) {
  std::vector<std::string> row;
  for (const auto& f : c.fields()) row.push_back(f.name);
  return detail::csvRow(row);
}

std::string csvRecord(const tCursor& c) {
  const size_t n = c.fields().size();
  std::vector<std::string> row;
  for (size_t i = 0; i < n; ++i) row.push_back(c.field(static_cast<int>(i + 1)).asString());
  // A lone blank field would make an empty line, which a reader skips.
  return row.size() == 1 && row[0].empty() ? "\"\"\r\n" : detail::csvRow(row);
}

bool dumpCursor(tCursor& c, std::ostream& out) {
  out << csvHeader(c);
  return c.scan([&](tCursor& cur) {
    out << csvRecord(cur);
    return ScanStep::Loop;
  });
}

bool dumpTable(const std::string& table, std::ostream& out) {
  tCursor c;
  if (!c.open(table)) return false;
  return dumpCursor(c, out);
}

bool loadTable(const std::string& table, const std::string& csvFile, longInt& loaded) {
  loaded = 0;
  std::string text;
  Status st = readFile(csvFile, text);
  std::vector<detail::CsvRecord> records;
  if (st.ok()) st = detail::parseCsv(text, csvFile, records);
  if (!st.ok()) return report(st);
  auto s = defaultImpl(st);
  if (!st.ok()) return report(st);
  detail::CursorImpl c;
  st = c.open(s, table);
  if (!st.ok()) return report(st);
  const auto& def = *c.def();
  if (records.empty()) return report(Err(peArgument, csvFile + ":1: no header row"));
  std::vector<int> columnField;
  std::set<int> seen;
  for (const auto& name : records[0].fields) {
    int pos = def.fieldIndex(name);
    if (pos < 0)
      return report(
          Err(peNoSuchField, csvFile + ":1: table " + def.name + " has no field \"" + name + "\""));
    if (!seen.insert(pos).second)
      return report(Err(peArgument, csvFile + ":1: field " + name + " appears twice"));
    columnField.push_back(pos);
  }
  st = s->begin();
  if (!st.ok()) return report(st);
  for (size_t r = 1; r < records.size(); ++r) {
    const auto& rec = records[r];
    const std::string where = csvFile + ":" + std::to_string(rec.line) + ": ";
    if (rec.fields.size() != columnField.size()) {
      st = Err(peArgument, where + "expected " + std::to_string(columnField.size()) +
                               " fields, found " + std::to_string(rec.fields.size()));
      break;
    }
    std::vector<Value> values(def.fields.size());
    for (size_t i = 0; i < columnField.size(); ++i) {
      if (!rec.fields[i].empty()) values[columnField[i]] = Value(rec.fields[i]);
    }
    st = c.insertValues(values);
    if (!st.ok()) {
      st.message = where + st.message;
      break;
    }
    ++loaded;
  }
  if (!st.ok()) {
    s->rollback();
    loaded = 0;
    return report(st);
  }
  st = s->commit();
  if (!st.ok()) loaded = 0;
  return report(st);
}

bool listLocks(const std::string& dir, std::vector<LockInfo>& out) {
  out.clear();
  detail::DirLink* d = nullptr;
  std::shared_ptr<detail::SessionImpl> s;
  Status st = dirLink(dir, d, s);
  if (!st.ok()) return report(st);
  std::vector<detail::HeldLock> held;
  st = detail::LockFile::list(d->store->lockPath, held);
  if (!st.ok()) return report(st);
  for (const auto& h : held) {
    LockInfo li;
    auto def = d->catalog->byTid(h.tid);
    // SQLite's write transaction covers the whole store, not one table.
    li.table = h.kind == detail::LockKind::Writer ? "*" : def ? def->file : "#" + std::to_string(h.tid);
    li.kind = detail::lockKindName(h.kind);
    if (h.kind == detail::LockKind::Record) {
      li.record = "rid " + std::to_string(h.rid);
      if (def && def->keyCount > 0) {
        Status qs;
        std::string cols;
        for (int i = 0; i < def->keyCount; ++i)
          cols += (i ? ", " : "") + detail::TableDef::column(i);
        detail::Stmt q = s->conn().prepare(
            "SELECT " + cols + " FROM " + d->schema + "." + def->sqlTable() + " WHERE rid = ?", qs);
        if (qs.ok()) {
          q.bindInt(1, h.rid);
          if (q.step() == SQLITE_ROW) {
            std::string key;
            for (int i = 0; i < def->keyCount; ++i) {
              key += (i ? ", " : "") + def->fields[i].name + "=" +
                     q.value(i, def->fields[i]).asString();
            }
            li.record += " (" + key + ")";
          }
        }
      }
    }
    li.user = h.holder.user;
    li.session = h.holder.session;
    li.host = h.holder.host;
    li.pid = h.holder.pid;
    out.push_back(std::move(li));
  }
  return true;
}

bool checkTables(const std::string& dir, std::vector<std::string>& faults) {
  faults.clear();
  // The lock file first: a lock file that sessions cannot use is a fault to
  // report, not a reason to give up the check.
  std::string canonical;
  Status st = detail::canonicalDirectory(dir, canonical);
  if (!st.ok()) return report(st);
  detail::LockFile::check(detail::storeFor(canonical).lockPath, faults);
  if (Status j = detail::journalCheck(detail::storeFor(canonical)); !j.ok()) {
    faults.push_back(j.message);
  }
  detail::DirLink* d = nullptr;
  std::shared_ptr<detail::SessionImpl> s;
  st = dirLink(dir, d, s);
  if (!st.ok() && !faults.empty()) {
    if (faults.back() != st.message) faults.push_back(st.message);
    return true;
  }
  if (!st.ok()) return report(st);
  auto& conn = s->conn();
  auto count = [&](const std::string& sql, const std::vector<Value>& binds, std::int64_t& n) {
    Status qs;
    detail::Stmt q = conn.prepare(sql, qs);
    if (!qs.ok()) return qs;
    for (size_t i = 0; i < binds.size(); ++i) q.bind(static_cast<int>(i + 1), binds[i]);
    int rc = q.step();
    if (rc != SQLITE_ROW) return detail::stepError(conn.db(), rc, "check");
    n = q.int64(0);
    return Status::OK();
  };
  {
    Status qs;
    detail::Stmt q = conn.prepare("PRAGMA " + d->schema + ".integrity_check", qs);
    if (!qs.ok()) return report(qs);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      if (q.text(0) != "ok") faults.push_back(d->store->dbPath + ": " + q.text(0));
    }
  }
  for (const auto& t : d->catalog->tables()) {
    const std::string from = d->schema + "." + t->sqlTable();
    std::int64_t n = 0;
    for (size_t i = 0; i < t->fields.size(); ++i) {
      const auto& f = t->fields[i];
      const std::string c = detail::TableDef::column(i);
      std::string bad;
      std::vector<Value> binds;
      switch (f.type) {
        case FieldType::Alpha:
          bad = "typeof(" + c + ") <> 'text' OR length(" + c + ") > " + std::to_string(f.size) +
                " OR " + c + " = ''";
          if (!f.validValues.empty()) {
            bad += " OR " + c + " NOT IN (";
            for (size_t v = 0; v < f.validValues.size(); ++v) {
              bad += v ? ", ?" : "?";
              binds.push_back(Value(f.validValues[v]));
            }
            bad += ")";
          }
          break;
        case FieldType::LongInt:
          bad =
              "typeof(" + c + ") <> 'integer' OR " + c + " < -2147483648 OR " + c + " > 2147483647";
          break;
        case FieldType::ShortInt:
          bad = "typeof(" + c + ") <> 'integer' OR " + c + " < -32768 OR " + c + " > 32767";
          break;
        case FieldType::Number:
          bad = "typeof(" + c + ") <> 'real'";
          break;
        case FieldType::Timestamp:
          bad = "typeof(" + c + ") <> 'text' OR " + c +
                " NOT GLOB '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9] "
                "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]'";
          break;
        case FieldType::Logical:
          bad = "typeof(" + c + ") <> 'integer' OR " + c + " NOT IN (0, 1)";
          break;
      }
      st = count("SELECT count(*) FROM " + from + " WHERE " + c + " IS NOT NULL AND (" + bad + ")",
                 binds, n);
      if (!st.ok()) return report(st);
      if (n > 0) {
        faults.push_back(t->file + ": " + std::to_string(n) + " values of field " + f.name +
                         " do not fit " + detail::typeText(f));
      }
      if (f.type == FieldType::Alpha) {
        // SQLite counts characters by their lead bytes: text that is not
        // well-formed UTF-8 can pass its length test, so it is read here.
        Status qs;
        detail::Stmt q = conn.prepare(
            "SELECT " + c + " FROM " + from + " WHERE typeof(" + c + ") = 'text'", qs);
        if (!qs.ok()) return report(qs);
        std::int64_t invalid = 0;
        std::size_t length = 0;
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) invalid += !detail::utf8Characters(q.text(0), length);
        if (rc != SQLITE_DONE) return report(detail::stepError(conn.db(), rc, "check"));
        if (invalid > 0) {
          faults.push_back(t->file + ": " + std::to_string(invalid) + " values of field " + f.name +
                           " are not valid UTF-8 text");
        }
      }
    }
    if (t->keyCount > 0) {
      std::string cols;
      for (int i = 0; i < t->keyCount; ++i) cols += (i ? ", " : "") + detail::TableDef::column(i);
      st = count("SELECT count(*) FROM (SELECT 1 FROM " + from + " GROUP BY " + cols +
                     " HAVING count(*) > 1)",
                 {}, n);
      if (!st.ok()) return report(st);
      if (n > 0)
        faults.push_back(t->file + ": " + std::to_string(n) + " keys appear more than once");
    }
    for (const auto& ri : t->refints) {
      auto master = d->catalog->find(ri.masterTable);
      std::string cond, link;
      for (size_t i = 0; i < ri.detailFields.size(); ++i) {
        const std::string dc = "d." + detail::TableDef::column(ri.detailFields[i]);
        cond += (i ? " AND " : "") + dc + " IS NOT NULL";
        link += (i ? " AND " : "") + std::string("m.") +
                detail::TableDef::column(ri.masterFields[i]) + " = " + dc;
      }
      st = count("SELECT count(*) FROM " + from + " d WHERE " + cond +
                     " AND NOT EXISTS (SELECT 1 FROM " + d->schema + "." + master->sqlTable() +
                     " m WHERE " + link + ")",
                 {}, n);
      if (!st.ok()) return report(st);
      if (n > 0) {
        faults.push_back(t->file + ": " + std::to_string(n) + " records have no master in " +
                         master->file + " (" + ri.name + ")");
      }
    }
  }
  return true;
}

}  // namespace engine::admin
