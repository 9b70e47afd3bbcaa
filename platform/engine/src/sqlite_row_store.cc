/*
 * Stores table directories in SQLite files. A session's store is one connection whose main
 * database is in memory and holds its private rows; attach adds a directory's file to it under a
 * schema name, so one transaction spans them all. Callers attach, fetch the catalog, then read and
 * write through a TableRef, from which the SQL is built and run as a cached statement. Parsed
 * catalogs are shared across the process, keyed by SQLite's schema version. Defining tables goes
 * through a connection of its own, and other sessions notice by the changed version.
 */
#include "sqlite_row_store.h"

#include <sys/stat.h>
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <map>
#include <unordered_map>
#include <set>

#include "engine/settings.h"
#include "linked_sql.h"
#include "lockfile.h"
#include "ofd_lock_space.h"
#include "pg_row_store.h"
#include "utf8.h"
#include "waits.h"

namespace engine::detail {
namespace {

// One directory's store file, shared by the sessions of the process: the
// catalog is parsed once per schema version, not once per session.
struct StoreFile {
  std::string dir;  // canonical
  std::string dbPath, lockPath;
  // Replaced, never altered, when the schema changes; a session still working with the older
  // catalog keeps it alive through its own pointer.
  std::shared_ptr<const Catalog> catalog;
  std::int64_t schemaVersion = -1;
};

// The text of the path is the key, so two spellings of one directory would get two entries.
// Entries are never removed, which keeps the pointer each Dir holds valid.
StoreFile& storeFileFor(const std::string& canonicalDir) {
  static auto* files = new std::map<std::string, std::unique_ptr<StoreFile>>;
  auto& f = (*files)[canonicalDir];
  if (!f) {
    f = std::make_unique<StoreFile>();
    f->dir = canonicalDir;
    f->dbPath = canonicalDir + "/" + storeFileName();
    f->lockPath = canonicalDir + "/" + lockFileName();
  }
  return *f;
}

// True only when stat succeeds: a path that may not be looked at counts as absent, and a symbolic
// link counts by its target.
bool fileExists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

// A catalog row must hold exactly one definition. The tid comes from the row, since it is what
// names the SQL table.
Status parseStored(const std::string& text, std::int64_t tid, const std::string& path,
                   std::shared_ptr<TableDef>& out) {
  std::vector<std::shared_ptr<TableDef>> one;
  Status p = parseDefinitions(text, path, one);
  if (!p.ok() || one.size() != 1) return Err(peStorage, path + ": damaged catalog (" + p.message + ")");
  one[0]->tid = static_cast<int>(tid);
  out = one[0];
  return Status::OK();
}

std::string createSql(const TableDef& t) {
  const std::string name = "\"" + t.sqlTable() + "\"";
  // Columns carry no type, so SQLite keeps each value in the class it was bound with; the types
  // rest on coerce and are tested by verify. AUTOINCREMENT never gives a deleted record's rid to a
  // new one, so a rid kept by a cursor or a lock cannot come to mean another record.
  std::string sql = "CREATE TABLE " + name + " (rid INTEGER PRIMARY KEY AUTOINCREMENT";
  for (size_t i = 0; i < t.fields.size(); ++i) sql += ", " + TableDef::column(i);
  sql += ");\n";
  auto cols = [&](const std::vector<int>& pos, bool nocase) {
    std::string out;
    for (size_t i = 0; i < pos.size(); ++i) {
      out += (i ? ", " : "") + TableDef::column(pos[i]);
      if (nocase && t.fields[pos[i]].type == FieldType::Alpha) out += " COLLATE NOCASE";
    }
    return out;
  };
  // The key is the first keyCount fields. Its index takes no NOCASE, so "ab" and "AB" are two
  // keys, even where a secondary index treats them alike.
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
  // Lets the details of a master be found by index; without it each check of a link would scan the
  // detail table.
  for (size_t i = 0; i < t.refints.size(); ++i) {
    sql += "CREATE INDEX \"" + t.sqlTable() + "_r" + std::to_string(i + 1) + "\" ON " + name +
           " (" + cols(t.refints[i].detailFields, false) + ");\n";
  }
  return sql;
}

// Rows come in seq order, the order in which the tables were defined. On failure `out` may already
// hold some tables.
Status readCatalog(Connection& c, std::vector<StoredTable>& out, const std::string& path) {
  Status st;
  Stmt q = c.prepare("SELECT tid, seq, definition FROM _dbkit_catalog ORDER BY seq", st);
  if (!st.ok()) return Err(peStorage, path + ": not a table store");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    std::shared_ptr<TableDef> def;
    if (!parseStored(q.text(2), q.int64(0), path, def).ok()) {
      return Err(peStorage, path + ": damaged catalog");
    }
    out.push_back({def, q.int64(1)});
  }
  if (rc != SQLITE_DONE) return stepError(c.db(), rc, path);
  return Status::OK();
}

// A file that is no store at all may fail here rather than give false, so callers treat an error
// and a false `out` alike. count(*) yields a row even for no match, so any other result is an
// error.
Status isTableStore(Connection& c, const std::string& schema, bool& out) {
  Status st;
  out = false;
  Stmt q = c.prepare("SELECT count(*) FROM " + schema +
                         ".sqlite_master WHERE type = 'table' AND name = '_dbkit_catalog'",
                     st);
  if (!st.ok()) return st;
  int rc = q.step();
  if (rc != SQLITE_ROW) return stepError(c.db(), rc, "Reading the catalog");
  out = q.int64(0) == 1;
  return Status::OK();
}

}  // namespace

std::string storeFileName() { return "tables.sqlite"; }
std::string lockFileName() { return "tables.lock"; }

// One attached directory as one session sees it. It keeps its own catalog and version beside the
// shared StoreFile's because another session may already have moved that on to a newer schema,
// while the SQL cached here fits only this catalog.
class SqliteRowStore::Dir : public StoreDir {
 public:
  Dir(StoreFile& f, std::string schema) : StoreDir(f.dir), file(&f), schema(std::move(schema)) {}
  StoreFile* file;
  std::string schema;  // the ATTACH name: d1, d2, ...
  std::shared_ptr<const Catalog> catalog;
  std::int64_t schemaVersion = -1;
  std::unordered_map<int, TableSql> sql;  // by tid, for `catalog`
};

// NOMUTEX turns off SQLite's own locking of the connection, so only one thread at a time may use a
// store.
Status SqliteRowStore::open(std::unique_ptr<RowStore>& out) {
  std::unique_ptr<SqliteRowStore> s(new SqliteRowStore);
  ENGINE_RETURN_IF_ERROR(
      s->conn_.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  sqlite3_busy_timeout(s->conn_.db(), settings::busyTimeoutMs());
  // A write inside a transaction runs in a savepoint; its undo journal would
  // otherwise spill to a temporary file once it outgrows the page cache.
  ENGINE_RETURN_IF_ERROR(s->conn_.exec("PRAGMA temp_store = MEMORY"));
  out = std::move(s);
  return Status::OK();
}

SqliteRowStore::~SqliteRowStore() = default;

bool SqliteRowStore::serves(const std::string& dir) const {
  return !fileExists(dir + "/" + serverFileName());
}

namespace {

Status journalCheck(const std::string& dbPath, const std::string& lockPath) {
  // SQLite keeps the write-ahead log while any connection is open, and every
  // live session has one: a log missing under live sessions was removed, and
  // what they committed to it is lost to anyone who starts now.
  const std::string wal = dbPath + "-wal";
  struct stat sb;
  // errno separates a log that is gone from one that cannot be looked at; only the first counts.
  // The last session removes the log as it closes, which can happen between these tests, so the
  // lock file is asked once more before a loss is reported.
  if (!LockFile::inUse(lockPath) || ::lstat(wal.c_str(), &sb) == 0 || errno != ENOENT) {
    return Status::OK();
  }
  if (!LockFile::inUse(lockPath)) return Status::OK();  // the last session just left
  return Err(peStorage, wal + " is missing while other sessions use the tables: changes they "
                              "committed may be lost.  Let every user close the tables, then run "
                              "tablectl check");
}

}  // namespace

// Gathers every finding instead of stopping at the first, and needs no attached store.
void checkEmbeddedFiles(const std::string& dir, std::vector<std::string>& faults) {
  StoreFile& file = storeFileFor(dir);
  LockFile::check(file.lockPath, faults);
  if (Status j = journalCheck(file.dbPath, file.lockPath); !j.ok()) faults.push_back(j.message);
}

Status SqliteRowStore::attach(const std::string& canonicalDir, StoreDir*& out) {
  StoreFile& file = storeFileFor(canonicalDir);
  // Tested before ATTACH, which on a connection opened with the create flag would make an empty
  // file here.
  if (!fileExists(file.dbPath)) {
    return Err(peNoSuchTable, "No tables in " + file.dir + " (no " + storeFileName() + ")");
  }
  // Must come before SQLite touches the file: its first access would make a new log and hide that
  // the old one was missing.
  ENGINE_RETURN_IF_ERROR(journalCheck(file.dbPath, file.lockPath));
  std::string schema;
  // Takes the lowest free number: with d1 and d3 attached, the next directory becomes d2. Names
  // are thus used again after a detach.
  for (int n = 1;; ++n) {
    schema = "d" + std::to_string(n);
    bool taken = false;
    for (const auto& other : dirs_) taken = taken || other->schema == schema;
    if (!taken) break;
  }
  {
    // Prepared outside the cache, as it runs once per attach. The path is bound, so a quote in a
    // directory name needs no escaping.
    sqlite3_stmt* raw = nullptr;
    std::string sql = "ATTACH DATABASE ?1 AS " + schema;
    if (sqlite3_prepare_v2(conn_.db(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      return conn_.error("Cannot open " + file.dbPath);
    }
    sqlite3_bind_text(raw, 1, file.dbPath.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(raw);
    sqlite3_finalize(raw);
    if (rc != SQLITE_DONE) {
      return Err(peStorage,
                 file.dbPath + ": not a table store (" + sqlite3_errmsg(conn_.db()) + ")");
    }
  }
  // A file that SQLite cannot read, or that has no catalog, is not a table store.
  bool isStore = false;
  Status st = isTableStore(conn_, schema, isStore);
  // The catalog query just cached names this schema; it must go before a DETACH, and before the
  // name can serve another file.
  conn_.forgetStatements();
  if (!st.ok() || !isStore) {
    // The directory was never used; a failed DETACH leaves only an unused name behind.
    (void)conn_.exec("DETACH DATABASE " + schema);
    return Err(peStorage, file.dbPath + ": not a table store");
  }
  // Held by pointer, so the StoreDir handed out stays put when the vector grows.
  dirs_.push_back(std::make_unique<Dir>(file, schema));
  out = dirs_.back().get();
  return Status::OK();
}

// On success the StoreDir is destroyed, so the caller must drop every pointer to it. When DETACH
// fails the entry stays, and the directory can go on being used.
Status SqliteRowStore::detach(StoreDir* d) {
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if (it->get() != d) continue;
    conn_.forgetStatements();
    ENGINE_RETURN_IF_ERROR(conn_.exec("DETACH DATABASE " + (*it)->schema));
    dirs_.erase(it);
    return Status::OK();
  }
  return Err(peSessionErr, "Directory " + d->dir() + " is not attached");
}

// Two caches stand before the parser. If the file is at version 8 and both hold 7, the first
// session to ask parses the definitions and shares them; the next finds the shared copy at 8 and
// only takes the pointer. The version is read before the definitions, so a change in between files
// newer definitions under the older number, and the next call reads them again.
Status SqliteRowStore::catalog(StoreDir& sd, std::shared_ptr<const Catalog>& out) {
  Dir& d = static_cast<Dir&>(sd);
  Status st;
  std::int64_t version = -1;
  {
    Stmt q = conn_.prepare("PRAGMA " + d.schema + ".schema_version", st);
    if (!st.ok()) return st;
    int rc = q.step();
    if (rc != SQLITE_ROW) return stepError(conn_.db(), rc, d.file->dbPath);
    version = q.int64(0);
  }
  if (version != d.schemaVersion || !d.catalog) {
    StoreFile& file = *d.file;
    if (file.schemaVersion != version || !file.catalog) {
      std::vector<std::shared_ptr<TableDef>> tables;
      Stmt q = conn_.prepare(
          "SELECT tid, definition FROM " + d.schema + "._dbkit_catalog ORDER BY seq", st);
      if (!st.ok()) return Err(peStorage, file.dbPath + ": not a table store (" + st.message + ")");
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        std::shared_ptr<TableDef> def;
        ENGINE_RETURN_IF_ERROR(parseStored(q.text(1), q.int64(0), file.dbPath, def));
        tables.push_back(def);
      }
      if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, file.dbPath);
      // Checked before it is shared, so a damaged catalog never replaces the good one other
      // sessions may take.
      Status v = validateCatalog(tables, file.dbPath);
      if (!v.ok()) return Err(peStorage, "damaged catalog: " + v.message);
      file.catalog = std::make_shared<Catalog>(std::move(tables));
      file.schemaVersion = version;
    }
    d.catalog = file.catalog;
    d.schemaVersion = version;
    // The column lists cached here belong to the old definitions.
    d.sql.clear();
  }
  out = d.catalog;
  return Status::OK();
}

std::int64_t SqliteRowStore::dataVersion(StoreDir& sd) {
  // The pager's data version, as of this connection's latest read: no
  // transaction (and so no system call) is needed to read it.  A commit of
  // another session shows from the next statement on; writes re-check the
  // record they change, so a view one statement old is harmless.
  Dir& d = static_cast<Dir&>(sd);
  unsigned int version = 0;
  // Fails only for a schema name the connection does not know, and every
  // attached directory's is known: 0 then is as good as any fixed number.
  if (sqlite3_file_control(conn_.db(), d.schema.c_str(), SQLITE_FCNTL_DATA_VERSION, &version) !=
      SQLITE_OK) {
    return 0;
  }
  // Compare it only for equality with an earlier value from this same connection; its size means
  // nothing.
  return version;
}

// --- SQL of tables and filters --------------------------------------------------

const SqliteRowStore::TableSql& SqliteRowStore::sqlOf(const TableRef& t) {
  // Built on first use; an empty `from` marks an entry not yet filled. The reference holds until
  // catalog() sees a new schema and clears the map. Private rows share one entry, made from the
  // first definition passed, so all private TableRefs must have the same shape.
  TableSql* out = nullptr;
  if (t.dir) {
    out = &static_cast<Dir*>(t.dir)->sql[t.def->tid];
  } else {
    if (!privateSql_) privateSql_ = std::make_unique<TableSql>();
    out = privateSql_.get();
  }
  if (!out->from.empty()) return *out;
  const TableDef& def = *t.def;
  out->from = t.dir ? static_cast<const Dir*>(t.dir)->schema + "." + def.sqlTable() : "main.ri_rows";
  out->columns = columnList(def);
  out->order = order(def);
  // No rid is selected here, so column i is field i; the window and readAll queries put rid first
  // and read fields from column i + 1.
  out->read = "SELECT " + out->columns + " FROM " + out->from + " WHERE rid = ?";
  // Only rid and key fields are named, so an unfiltered window can be answered from the key's
  // index without touching the records.
  out->windowHead = "SELECT rid";
  for (int i = 0; i < def.keyCount; ++i) out->windowHead += ", " + TableDef::column(i);
  out->windowHead += " FROM " + out->from;
  return *out;
}

// A blank condition becomes IS NULL, because "= NULL" matches nothing, and so takes no parameter.
// Private rows get the enum test first.
std::string SqliteRowStore::where(const TableRef& t, const Filter& f) {
  std::string w;
  if (!t.dir) w = "enum = ?";
  for (const Condition& c : f.all) {
    if (!w.empty()) w += " AND ";
    w += TableDef::column(c.field);
    w += c.blank ? " IS NULL" : " = ?";
  }
  return w.empty() ? " WHERE 1" : " WHERE " + w;
}

// Must follow where() in order. With group 4, a blank condition and then one on "A", it binds 4 at
// 1 and "A" at 2 and returns 3, the next free place. A filter on private rows needs a nonzero
// group and one on a directory's table group 0, or the places shift.
int SqliteRowStore::bindFilter(Stmt& q, const Filter& f, int first) {
  int i = first;
  if (f.group) q.bindInt(i++, f.group);
  for (const Condition& c : f.all) {
    if (!c.blank) q.bind(i++, c.value);
  }
  return i;
}

// Ending with rid makes the order total: records with equal keys, or a table without a key, still
// have fixed places, which paging by offset depends on.
std::string SqliteRowStore::order(const TableDef& t) {
  std::string out;
  for (int i = 0; i < t.keyCount; ++i) out += TableDef::column(i) + ", ";
  return out + "rid";
}

// --- Reading ------------------------------------------------------------------

Status SqliteRowStore::window(const TableRef& t, const Filter& f, std::size_t offset,
                              std::size_t limit, std::vector<std::int64_t>& rids,
                              std::vector<Row>* keys) {
  const TableDef& def = *t.def;
  const TableSql& sql = sqlOf(t);
  Status st;
  Stmt q = conn_.prepare(sql.windowHead + where(t, f) + " ORDER BY " + sql.order + " LIMIT ? OFFSET ?",
                         st);
  if (!st.ok()) return st;
  const int next = bindFilter(q, f);
  // LIMIT precedes OFFSET in the text, so it takes the first place after the filter's. Bound
  // rather than written in, they let every page share one cached statement.
  q.bindInt(next, static_cast<sqlite3_int64>(limit));
  q.bindInt(next + 1, static_cast<sqlite3_int64>(offset));
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    // Appends: rids and keys already in the caller's vectors are kept.
    rids.push_back(q.int64(0));
    if (keys) {
      Row k;
      k.reserve(def.keyCount);
      for (int i = 0; i < def.keyCount; ++i) k.push_back(q.value(i + 1, def.fields[i]));
      keys->push_back(std::move(k));
    }
  }
  if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Reading " + def.file);
  return Status::OK();
}

// Reads all matching records into memory, adding to `out`. Without `ordered` SQLite chooses the
// order, which spares a sort.
Status SqliteRowStore::readAll(const TableRef& t, const Filter& f, bool ordered,
                               std::vector<std::pair<std::int64_t, Row>>& out) {
  const TableDef& def = *t.def;
  Status st;
  const TableSql& sql = sqlOf(t);
  Stmt q = conn_.prepare("SELECT rid, " + sql.columns + " FROM " + sql.from + where(t, f) +
                             (ordered ? " ORDER BY " + sql.order : std::string()),
                         st);
  if (!st.ok()) return st;
  bindFilter(q, f);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    Row r(def.fields.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = q.value(static_cast<int>(i + 1), def.fields[i]);
    out.emplace_back(q.int64(0), std::move(r));
  }
  if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Reading " + def.file);
  return Status::OK();
}

Status SqliteRowStore::read(const TableRef& t, std::int64_t rid, Row& out, bool& found) {
  const TableDef& def = *t.def;
  Status st;
  Stmt q = conn_.prepare(sqlOf(t).read, st);
  if (!st.ok()) return st;
  q.bindInt(1, rid);
  int rc = q.step();
  // A record that is gone is no error: the status is OK, `found` is false and `out` stays as it
  // was.
  if (rc == SQLITE_DONE) {
    found = false;
    return Status::OK();
  }
  if (rc != SQLITE_ROW) return stepError(conn_.db(), rc, "Reading " + def.file);
  found = true;
  out.resize(def.fields.size());
  for (size_t i = 0; i < def.fields.size(); ++i) out[i] = q.value(static_cast<int>(i), def.fields[i]);
  return Status::OK();
}

// A negative field counts records; otherwise count(column) passes over NULL and so counts the
// values that are not blank.
Status SqliteRowStore::count(const TableRef& t, const Filter& f, int field, std::int64_t& out) {
  Status st;
  Stmt q = conn_.prepare("SELECT count(" + (field < 0 ? std::string("*") : TableDef::column(field)) +
                             ") FROM " + from(t) + where(t, f),
                         st);
  if (!st.ok()) return st;
  bindFilter(q, f);
  int rc = q.step();
  if (rc != SQLITE_ROW) return stepError(conn_.db(), rc, "Counting " + t.def->file);
  out = q.int64(0);
  return Status::OK();
}

// `fields` and `values` run in parallel and need at least one entry, or the WHERE would be empty.
// An exceptRid of 0 excludes nothing, as rids start at 1; a record being changed passes its own
// rid so that it does not find itself.
Status SqliteRowStore::exists(const TableRef& t, const std::vector<int>& fields,
                              const std::vector<Value>& values, std::int64_t exceptRid,
                              bool& found) {
  std::string sql = "SELECT 1 FROM " + from(t) + " WHERE ";
  for (size_t i = 0; i < fields.size(); ++i) {
    sql += (i ? " AND " : "") + TableDef::column(fields[i]) + (values[i].isBlank() ? " IS NULL" : " = ?");
  }
  if (exceptRid) sql += " AND rid <> ?";
  sql += " LIMIT 1";
  Status st;
  Stmt q = conn_.prepare(sql, st);
  if (!st.ok()) return st;
  // Only values that are not blank take a place: for (blank, "A") and exceptRid 9, "A" goes to 1
  // and 9 to 2.
  int n = 1;
  for (const Value& v : values) {
    if (!v.isBlank()) q.bind(n++, v);
  }
  if (exceptRid) q.bindInt(n, exceptRid);
  int rc = q.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return stepError(conn_.db(), rc, "lookup");
  found = rc == SQLITE_ROW;
  return Status::OK();
}

// --- Writing ------------------------------------------------------------------

Status SqliteRowStore::insert(const TableRef& t, const Row& rec, std::int64_t& rid) {
  const TableDef& def = *t.def;
  std::string marks;
  for (size_t i = 0; i < def.fields.size(); ++i) marks += i ? ", ?" : "?";
  Status st;
  Stmt q = conn_.prepare(
      "INSERT INTO " + from(t) + " (" + columnList(def) + ") VALUES (" + marks + ")", st);
  if (!st.ok()) return st;
  // `rec` must follow the definition's fields in order and number; a value left out would be
  // stored as NULL.
  for (size_t i = 0; i < rec.size(); ++i) q.bind(static_cast<int>(i + 1), rec[i]);
  int rc = q.step();
  if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Storing into " + def.file);
  // Read at once, since any later insert on this connection, private rows included, would change
  // it.
  rid = sqlite3_last_insert_rowid(conn_.db());
  return Status::OK();
}

// Writes every field, changed or not. With three fields the rid is bound at 4.
Status SqliteRowStore::update(const TableRef& t, std::int64_t rid, const Row& rec, bool& found) {
  const TableDef& def = *t.def;
  std::string sets;
  for (size_t i = 0; i < def.fields.size(); ++i) sets += (i ? ", " : "") + TableDef::column(i) + " = ?";
  Status st;
  Stmt q = conn_.prepare("UPDATE " + from(t) + " SET " + sets + " WHERE rid = ?", st);
  if (!st.ok()) return st;
  for (size_t i = 0; i < rec.size(); ++i) q.bind(static_cast<int>(i + 1), rec[i]);
  q.bindInt(static_cast<int>(rec.size() + 1), rid);
  int rc = q.step();
  if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Storing into " + def.file);
  // SQLite counts a matched row even when its values stay the same, so false means the record no
  // longer exists.
  found = sqlite3_changes(conn_.db()) > 0;
  return Status::OK();
}

Status SqliteRowStore::remove(const TableRef& t, std::int64_t rid, bool& found) {
  Status st;
  Stmt q = conn_.prepare("DELETE FROM " + from(t) + " WHERE rid = ?", st);
  if (!st.ok()) return st;
  q.bindInt(1, rid);
  int rc = q.step();
  if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Deleting from " + t.def->file);
  found = sqlite3_changes(conn_.db()) > 0;
  return Status::OK();
}

Status SqliteRowStore::removeAll(const TableRef& t, const Filter& f, std::int64_t& removed) {
  // Zeroed first, so a failure never leaves the caller an old count.
  removed = 0;
  Status st;
  Stmt q = conn_.prepare("DELETE FROM " + from(t) + where(t, f), st);
  if (!st.ok()) return st;
  bindFilter(q, f);
  int rc = q.step();
  if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Deleting from " + t.def->file);
  removed = sqlite3_changes64(conn_.db());
  return Status::OK();
}

// --- Linked sets ----------------------------------------------------------------
// The ids go in as one JSON array, read by json_each: one statement however many.

Status SqliteRowStore::linked(const TableRef& m, const std::vector<std::int64_t>& masters,
                              const TableRef& d, const RefIntDef& ri,
                              std::vector<std::int64_t>& rids, std::vector<std::uint32_t>& ends,
                              std::vector<bool>* keyed) {
  // Unlike window and readAll, this starts by emptying its outputs. Each result row gives the
  // master's position in the list, then the detail's rid, then the optional keyed flag.
  rids.clear();
  if (keyed) keyed->clear();
  ends.assign(masters.size(), 0);
  Status st;
  Stmt q = conn_.prepare(
      linkedSql("json_each(?1) j", from(m), from(d), *d.def, ri, keyed != nullptr), st);
  if (!st.ok()) return st;
  // Masters 12 and 7 go in as [12,7], and json_each returns them with positions 0 and 1, which tie
  // each detail to its entry in `ends`.
  q.bindText(1, idList(masters, '[', ']'));
  LinkedGroups groups(rids, ends, 0);  // json_each counts from 0
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    groups.add(q.int64(0), q.int64(1));
    if (keyed) keyed->push_back(q.int64(2) != 0);  // in order, so in step with rids
  }
  if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Reading " + d.def->file);
  groups.finish();
  return Status::OK();
}

// With nothing to except, the second list is left out of the SQL altogether, so place 2 is bound
// only when it exists. One row is enough to answer.
Status SqliteRowStore::anyLinked(const TableRef& m, const std::vector<std::int64_t>& masters,
                                 const TableRef& d, const RefIntDef& ri,
                                 const std::vector<std::int64_t>& except, bool& found) {
  Status st;
  Stmt q = conn_.prepare(anyLinkedSql("json_each(?1) j", from(m), from(d), ri,
                                      except.empty() ? "" : "json_each(?2) x"),
                         st);
  if (!st.ok()) return st;
  q.bindText(1, idList(masters, '[', ']'));
  if (!except.empty()) q.bindText(2, idList(except, '[', ']'));
  const int rc = q.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return stepError(conn_.db(), rc, "lookup");
  found = rc == SQLITE_ROW;
  return Status::OK();
}

// Ids the table does not hold are passed over and repeated ones delete once, so `removed` may be
// less than the number given.
Status SqliteRowStore::removeIds(const TableRef& t, const std::vector<std::int64_t>& rids,
                                 std::int64_t& removed) {
  removed = 0;
  Status st;
  Stmt q = conn_.prepare(
      "DELETE FROM " + from(t) + " WHERE rid IN (SELECT value FROM json_each(?1))", st);
  if (!st.ok()) return st;
  q.bindText(1, idList(rids, '[', ']'));
  const int rc = q.step();
  if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Deleting from " + t.def->file);
  removed = sqlite3_changes64(conn_.db());
  return Status::OK();
}

// --- Private rows ---------------------------------------------------------------

Status SqliteRowStore::ensurePrivateTable() {
  if (privateTable_) return Status::OK();
  ENGINE_RETURN_IF_ERROR(
      conn_.exec("CREATE TABLE IF NOT EXISTS main.ri_rows (rid INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "enum INTEGER, \"c1\", \"c2\", \"c3\", \"c4\", \"c5\", \"c6\");"
                 "CREATE INDEX IF NOT EXISTS main.ri_rows_enum ON ri_rows(enum)"));
  privateTable_ = true;
  return Status::OK();
}

// Rows are added one by one, so a failure leaves the earlier ones in place for the caller's
// transaction to undo.
Status SqliteRowStore::addPrivateRows(std::int64_t group, const std::vector<Row>& rows) {
  ENGINE_RETURN_IF_ERROR(ensurePrivateTable());
  Status st;
  for (const Row& r : rows) {
    // Made anew for each row: the end of the previous Stmt reset the shared statement, which
    // cannot be bound again while it is still running.
    Stmt q = conn_.prepare(
        "INSERT INTO main.ri_rows (enum, \"c1\", \"c2\", \"c3\", \"c4\", \"c5\", \"c6\") "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        st);
    if (!st.ok()) return st;
    q.bindInt(1, group);
    // Short rows are filled up with blanks, since the private table has six columns whatever the
    // listing needs; values past the sixth are not stored.
    for (size_t i = 0; i < 6; ++i) q.bind(static_cast<int>(i + 2), i < r.size() ? r[i] : Value());
    int rc = q.step();
    if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Listing constraints");
  }
  return Status::OK();
}

Status SqliteRowStore::dropPrivateRows(std::int64_t group) {
  // No table means no rows were ever added, and the DELETE could not even be prepared.
  if (!privateTable_) return Status::OK();
  Status st;
  Stmt q = conn_.prepare("DELETE FROM main.ri_rows WHERE enum = ?", st);
  if (!st.ok()) return st;
  q.bindInt(1, group);
  int rc = q.step();
  if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "Dropping constraint rows");
  return Status::OK();
}

// --- Transactions -----------------------------------------------------------------

// Transaction statements are prepared once: sqlite3_exec would parse them on
// every write.
Status SqliteRowStore::execPrepared(const char* sql) {
  Status st;
  Stmt q = conn_.prepare(sql, st);
  if (!st.ok()) return st;
  int rc = q.step();
  if (rc != SQLITE_DONE) {
    // The code is kept, but the message is replaced: stepError would start it with the SQL text,
    // which tells a user nothing.
    Status e = stepError(conn_.db(), rc, sql);
    if (e.code == peLockTimeout) {
      e.message = std::string("another session kept the tables busy for too long (") +
                  sqlite3_errmsg(conn_.db()) + ")";
    } else {
      e.message = sqlite3_errmsg(conn_.db());
    }
    return e;
  }
  return Status::OK();
}

// SQLite calls this each time it finds the lock taken, `count` being the earlier calls in the same
// wait. Returning 1 makes it try again; 0 gives up, and the statement fails as busy, which
// stepError turns into peLockTimeout.
int SqliteRowStore::onBusy(void* self, int count) {
  auto& s = *static_cast<SqliteRowStore*>(self);
  using Clock = std::chrono::steady_clock;
  const int timeout = settings::busyTimeoutMs();
  // Starts the clock for this wait. With a timeout of 0 nothing is announced, as the test below
  // gives up at once.
  if (count == 0) {
    s.busySince_ = Clock::now();
    if (timeout > 0 && waitNotifierSet()) {
      const std::string who = busyWaitFor();
      notifyWait("Waiting up to " + waitBound(timeout) + " for " +
                 (who.empty() ? "another session" : who) + " to finish writing");
      s.busyTold_ = true;
    }
  }
  const auto left = std::chrono::milliseconds(timeout) - (Clock::now() - s.busySince_);
  if (left <= Clock::duration::zero()) return 0;
  static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int pause = kPausesMs[std::min<size_t>(static_cast<size_t>(count), std::size(kPausesMs) - 1)];
  // The pause never runs past the deadline. With a timeout of 100 ms the first seven pauses add up
  // to 78, so the eighth is cut from 25 to at most 22. From the twelfth on each is 100 ms.
  std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(pause), left));
  return 1;
}

Status SqliteRowStore::begin(bool write) {
  // SQLite's wait for the one writer, told to the wait notifier while it lasts.
  busyTold_ = false;
  sqlite3_busy_handler(conn_.db(), &SqliteRowStore::onBusy, this);
  // IMMEDIATE takes the write lock now, so waiting happens here and not at the first write, where
  // a transaction that had already read might be unable to go on. A plain BEGIN locks nothing yet.
  Status st = execPrepared(write ? "BEGIN IMMEDIATE" : "BEGIN");
  // A connection has one busy handler, and this call replaces onBusy with SQLite's own, so waits
  // outside begin() are not announced. It also picks up a timeout changed since the store was
  // opened.
  sqlite3_busy_timeout(conn_.db(), settings::busyTimeoutMs());
  // Not cleared when the transaction ends; othersShutOut also asks SQLite whether one is still
  // open.
  writing_ = st.ok() && write;
  // An empty text tells the notifier that the wait is over, whether or not the lock was won.
  if (busyTold_) notifyWait("");
  return st;
}

bool SqliteRowStore::othersShutOut() const {
  // BEGIN IMMEDIATE holds the write lock of every attached file to the end; a
  // transaction SQLite ended by itself (after an I/O error) holds nothing.
  return writing_ && !sqlite3_get_autocommit(conn_.db());
}

Status SqliteRowStore::commit() {
  Status st = execPrepared("COMMIT");
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then be refused. When
  // SQLite is back in autocommit it has ended the transaction itself, and there is nothing to roll
  // back.
  if (!st.ok() && !sqlite3_get_autocommit(conn_.db())) {
    // The commit's own failure is what the caller hears; a failed rollback
    // after it leaves SQLite to roll back when the connection closes.
    (void)execPrepared("ROLLBACK");
  }
  return st;
}

Status SqliteRowStore::rollback() {
  if (sqlite3_get_autocommit(conn_.db())) return Status::OK();  // SQLite already rolled back
  Status st = execPrepared("ROLLBACK");
  // No statement of ours is pending (each is reset after use), so a second
  // attempt meets only what made the first fail; should the transaction
  // still be open after it, SQLite rolls it back when the connection closes.
  if (!st.ok() && !sqlite3_get_autocommit(conn_.db())) (void)execPrepared("ROLLBACK");
  return st;
}

// Savepoints may nest under this one name, because SQLite takes the innermost match. ROLLBACK TO
// undoes the changes but leaves the savepoint open; it takes a RELEASE to remove it.
Status SqliteRowStore::savepoint() { return execPrepared("SAVEPOINT dbkit_write"); }
Status SqliteRowStore::releaseSavepoint() { return execPrepared("RELEASE dbkit_write"); }
Status SqliteRowStore::rollbackToSavepoint() { return execPrepared("ROLLBACK TO dbkit_write"); }

// --- Locks and administration --------------------------------------------------------

Status SqliteRowStore::openLocks(StoreDir& d, const Holder& self, std::unique_ptr<LockSpace>& out) {
  // Session locks live in a file of their own beside the database, apart from SQLite's locks. The
  // cast relies on `d` having come from this class's attach.
  return OfdLockSpace::open(static_cast<Dir&>(d).file->lockPath, self, out);
}

// create, in one SQLite transaction:
//   1. read the store's catalog (checking the plan first, with no stored
//      tables, when there is no store yet, so that a bad definition never
//      leaves a store file behind);
//   2. let the planner decide what to drop and make;
//   3. drop the tables to be replaced, then make each new table's SQL table,
//      key, secondary and constraint indexes, and its catalog row.
Status SqliteRowStore::defineTables(const std::string& dir, const Holder& self,
                                    const CatalogPlanner& plan) {
  const std::string path = dir + "/" + storeFileName();
  // Opened only if the planner asks, then reused for its later questions. Being declared before
  // the connection, it is destroyed after it, so locks placed through it outlast the whole change.
  std::unique_ptr<LockSpace> probeSpace;
  auto probe = [&](LockSpace*& out) -> Status {
    if (!probeSpace) ENGINE_RETURN_IF_ERROR(OfdLockSpace::open(dir + "/" + lockFileName(), self, probeSpace));
    out = probeSpace.get();
    return Status::OK();
  };
  // Must be learned before the open below, which creates the file. For a new store the planner
  // runs twice, here and inside the transaction, so it must bear being called again.
  const bool existed = fileExists(path);
  if (!existed) {
    CatalogPlan ignored;
    ENGINE_RETURN_IF_ERROR(plan({}, probe, ignored));
  }

  Connection c;
  ENGINE_RETURN_IF_ERROR(c.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  if (!existed) {
    // Every file of a table directory is made 0666 less the umask, in the
    // directory's group where it is set-group-ID: SQLite's own 0644 would
    // keep the rest of a sharing group from writing (its log files copy this
    // file's mode).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(path.c_str(), 0666 & ~mask);
  }
  sqlite3_busy_timeout(c.db(), settings::busyTimeoutMs());
  if (existed) {
    bool isStore = false;
    Status st = isTableStore(c, "main", isStore);
    if (!st.ok() || !isStore) return Err(peStorage, path + ": not a table store");
  } else {
    // Run before BEGIN, since SQLite cannot switch to the write-ahead log inside a transaction.
    // The mode is kept in the file, so later connections find it set.
    Status st = c.exec(
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE IF NOT EXISTS _dbkit_meta (key TEXT PRIMARY KEY, value TEXT);"
        "INSERT OR IGNORE INTO _dbkit_meta VALUES ('format', 'dbkit tables 1');"
        "CREATE TABLE IF NOT EXISTS _dbkit_catalog (tid INTEGER PRIMARY KEY, seq INTEGER NOT NULL,"
        " name TEXT NOT NULL, file TEXT NOT NULL, definition TEXT NOT NULL)");
    if (!st.ok()) {
      c.forgetStatements();
      ::unlink(path.c_str());
      return st;
    }
  }
  // With a write-ahead log, FULL syncs the log at each commit, so new definitions survive a power
  // failure. The setting belongs to this connection and is not stored.
  ENGINE_RETURN_IF_ERROR(c.exec("PRAGMA synchronous = FULL"));
  // The write lock is taken before the catalog is read, so no other session can change what the
  // planner bases its decision on.
  ENGINE_RETURN_IF_ERROR(c.exec("BEGIN IMMEDIATE"));
  auto abort = [&](Status s) {
    c.forgetStatements();
    // The failure that stopped the change is what the caller hears; should
    // the rollback fail too, closing the connection rolls back all the same.
    (void)c.exec("ROLLBACK");
    return s;
  };

  std::vector<StoredTable> stored;
  Status st = readCatalog(c, stored, path);
  if (!st.ok()) return abort(st);
  CatalogPlan p;
  st = plan(stored, probe, p);
  if (!st.ok()) return abort(st);
  // Numbering goes on from the highest seq stored, tables about to be dropped included: after 1, 2
  // and 5 the new ones get 6 and 7.
  std::int64_t seq = 0;
  for (const auto& s : stored) seq = std::max(seq, s.seq);
  for (int tid : p.drop) {
    // Dropping a table drops its indexes too, which frees their names. IF EXISTS lets a catalog
    // row go even when its SQL table is already missing.
    st = c.exec("DROP TABLE IF EXISTS \"t" + std::to_string(tid) + "\"");
    if (st.ok()) st = c.exec("DELETE FROM _dbkit_catalog WHERE tid = " + std::to_string(tid));
    if (!st.ok()) return abort(st);
  }
  for (const auto& t : p.make) {
    // SQLite's CREATE and DROP take part in the transaction, so a failure at the third table also
    // takes back the first two and the drops.
    st = c.exec(createSql(*t));
    if (!st.ok()) return abort(st);
    Stmt q = c.prepare(
        "INSERT INTO _dbkit_catalog (tid, seq, name, file, definition) VALUES (?, ?, ?, ?, ?)", st);
    if (!st.ok()) return abort(st);
    q.bindInt(1, t->tid);
    q.bindInt(2, ++seq);
    q.bindText(3, t->name);
    q.bindText(4, t->file);
    q.bindText(5, t->toText());
    int rc = q.step();
    if (rc != SQLITE_DONE) return abort(stepError(c.db(), rc, path));
  }
  c.forgetStatements();
  st = c.exec("COMMIT");
  if (!st.ok()) return abort(st);
  return Status::OK();
}

// Damage found goes into `faults` and the status stays OK; an error status means the check itself
// could not be carried out.
Status SqliteRowStore::verify(StoreDir& sd, std::vector<std::string>& faults) {
  Dir& d = static_cast<Dir&>(sd);
  std::shared_ptr<const Catalog> cat;
  ENGINE_RETURN_IF_ERROR(catalog(d, cat));
  auto count = [&](const std::string& sql, const std::vector<Value>& binds, std::int64_t& n) {
    Status qs;
    Stmt q = conn_.prepare(sql, qs);
    if (!qs.ok()) return qs;
    for (size_t i = 0; i < binds.size(); ++i) q.bind(static_cast<int>(i + 1), binds[i]);
    int rc = q.step();
    if (rc != SQLITE_ROW) return stepError(conn_.db(), rc, "check");
    n = q.int64(0);
    return Status::OK();
  };
  {
    Status qs;
    Stmt q = conn_.prepare("PRAGMA " + d.schema + ".integrity_check", qs);
    if (!qs.ok()) return qs;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      // A sound file gives the single row "ok"; otherwise each row describes one problem. The
      // schema prefix keeps the check to this directory's file.
      if (q.text(0) != "ok") faults.push_back(d.file->dbPath + ": " + q.text(0));
    }
    if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "check");
  }
  Status st;
  const std::vector<Value> noBinds;
  for (const auto& t : cat->tables()) {
    const std::string from = d.schema + "." + t->sqlTable();
    std::int64_t n = 0;
    for (size_t i = 0; i < t->fields.size(); ++i) {
      const auto& f = t->fields[i];
      const std::string c = TableDef::column(i);
      std::string bad;
      std::vector<Value> binds;
      // Each case gives the condition for a bad value, the reverse of what coerce lets through.
      // typeof is needed because the untyped columns would hold anything.
      switch (f.type) {
        case FieldType::Alpha:
          // An empty text counts as bad because coerce stores it as NULL.
          bad = "typeof(" + c + ") <> 'text' OR length(" + c + ") > " + std::to_string(f.size) +
                " OR " + c + " = ''";
          if (!f.validValues.empty()) {
            bad += " OR " + c + " NOT IN (";
            for (size_t v = 0; v < f.validValues.size(); ++v) {
              bad += v ? ", ?" : "?";
              // Valid values are bound, not written into the SQL, so they may contain quotes; the
              // order matches the marks.
              binds.emplace_back(f.validValues[v]);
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
          // The pattern checks the shape digit by digit, not the calendar.
          bad = "typeof(" + c + ") <> 'text' OR " + c +
                " NOT GLOB '[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9] "
                "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]'";
          break;
        case FieldType::Logical:
          bad = "typeof(" + c + ") <> 'integer' OR " + c + " NOT IN (0, 1)";
          break;
      }
      // NULL is a blank and fits every field. The brackets are needed because `bad` is a chain of
      // ORs, which would otherwise escape the NOT NULL test.
      st = count("SELECT count(*) FROM " + from + " WHERE " + c + " IS NOT NULL AND (" + bad + ")",
                 binds, n);
      if (!st.ok()) return st;
      if (n > 0) {
        faults.push_back(t->file + ": " + std::to_string(n) + " values of field " + f.name +
                         " do not fit " + typeText(f));
      }
      if (f.type == FieldType::Alpha) {
        // SQLite counts characters by their lead bytes: text that is not
        // well-formed UTF-8 can pass its length test, so it is read here.
        Status qs;
        Stmt q = conn_.prepare("SELECT " + c + " FROM " + from + " WHERE typeof(" + c + ") = 'text'",
                               qs);
        if (!qs.ok()) return qs;
        std::int64_t invalid = 0;
        std::size_t length = 0;
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) invalid += !utf8Characters(q.text(0), length);
        if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, "check");
        if (invalid > 0) {
          faults.push_back(t->file + ": " + std::to_string(invalid) + " values of field " + f.name +
                           " are not valid UTF-8 text");
        }
      }
    }
    if (t->keyCount > 0) {
      // The unique index should rule these out; counting them in the rows shows when it has not.
      st = count(duplicateKeysSql(from, t->keyCount), noBinds, n);
      if (!st.ok()) return st;
      if (n > 0) faults.push_back(t->file + ": " + std::to_string(n) + " keys appear more than once");
    }
    for (const auto& ri : t->refints) {
      // The master is looked up in this directory's own catalog, so both tables of a link share
      // one schema name.
      auto master = cat->find(ri.masterTable);
      st = count(missingMasterSql(from, d.schema + "." + master->sqlTable(), ri), noBinds, n);
      if (!st.ok()) return st;
      if (n > 0) {
        faults.push_back(t->file + ": " + std::to_string(n) + " records have no master in " +
                         master->file + " (" + ri.name + ")");
      }
    }
  }
  return Status::OK();
}

// --- Choosing a directory's store ---------------------------------------------------

std::string serverFileName() { return "tables.server"; }

namespace {
RowStoreWrap& storeWrap() {
  static auto* wrap = new RowStoreWrap;
  return *wrap;
}
}  // namespace

// Applies to stores opened from now on; those already open stay as they are. An empty wrap turns
// wrapping off.
void setRowStoreWrap(RowStoreWrap wrap) { storeWrap() = std::move(wrap); }

Status openRowStoreFor(const std::string& dir, const std::string& session,
                       std::unique_ptr<RowStore>& out) {
  // An empty `dir` asks for the embedded store outright. The server file decides here just as in
  // serves(), so the two must keep the same test.
  if (!dir.empty() && fileExists(dir + "/" + serverFileName())) {
    ENGINE_RETURN_IF_ERROR(openServerRowStore(dir, session, out));
  } else {
    ENGINE_RETURN_IF_ERROR(SqliteRowStore::open(out));
  }
  // The wrap takes over the store, and what it returns is what the session uses in its place.
  if (storeWrap()) out = storeWrap()(std::move(out));
  return Status::OK();
}

}  // namespace engine::detail
