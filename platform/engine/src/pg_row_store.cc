#include "pg_row_store.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/settings.h"
#include "linked_sql.h"
#include "pg_lock_space.h"

namespace engine::detail {
namespace {

std::string valueText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Number: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.asNumber());
      return std::string(buf, r.ptr);
    }
    case Value::Kind::Logical:
      return v.asLogical() ? "t" : "f";
    default:
      return v.asString();
  }
}

std::optional<std::string> param(const Value& v) {
  if (v.isBlank()) return std::nullopt;
  return valueText(v);
}

Value fieldValue(const PgResult& r, int row, int col, const FieldDef& f) {
  if (r.isNull(row, col)) return Value();
  std::string t = r.text(row, col);
  switch (f.type) {
    case FieldType::Alpha:
      return Value(std::move(t));
    case FieldType::LongInt:
    case FieldType::ShortInt:
      return Value(static_cast<std::int64_t>(std::strtoll(t.c_str(), nullptr, 10)));
    case FieldType::Number:
      return Value(std::strtod(t.c_str(), nullptr));
    case FieldType::Timestamp: {
      auto ts = Timestamp::parse(t);
      return ts ? Value(*ts) : Value(std::move(t));
    }
    case FieldType::Logical:
      return Value(t == "t");
  }
  return Value();
}

std::string columnType(const FieldDef& f) {
  switch (f.type) {
    case FieldType::Alpha:
      return "text COLLATE \"C\"";
    case FieldType::LongInt:
    case FieldType::ShortInt:
      return "bigint";
    case FieldType::Number:
      return "double precision";
    case FieldType::Timestamp:
      return "timestamp(0) without time zone";
    case FieldType::Logical:
      return "boolean";
  }
  return "text";
}

std::string orderBy(const TableDef& t) {
  std::string out;
  for (int i = 0; i < t.keyCount; ++i) out += TableDef::column(i) + " NULLS FIRST, ";
  return out + "rid";
}

// " WHERE ..." for a filter, its values appended to `params` and numbered after them.
std::string whereClause(const Filter& f, PgParams& params) {
  std::string w;
  for (const Condition& c : f.all) {
    w += w.empty() ? " WHERE " : " AND ";
    if (c.blank) {
      w += TableDef::column(c.field) + " IS NULL";
    } else {
      params.push_back(valueText(c.value));
      w += TableDef::column(c.field) + " = $" + std::to_string(params.size());
    }
  }
  return w;
}

// "rid ..." matching the ids, its values appended to `params` and numbered after them
// (the ids as a list already there at $listAt, when not 0).  The server plans a list id by
// id (about a quarter of a microsecond each, as much as deleting the record), so a list goes
// only where nothing else fits.  A set that fills at least a quarter of the span from its
// least id to its greatest, in runs of 16 ids or more on average, goes as that span's ranges:
// planned at once, and read at most the span's width, through the key's index where the span
// is a small part of the table.  Each range costs the server about what a listed id does, so
// shorter runs (ids interleaved with other records) go as a bitmap of the span, a bit an id
// from the least, where the span is at most 32 times the ids (then the bitmap is no longer
// than the list's text): planned at once too, and a bit read for each record of the span.
std::string ridsIn(const std::vector<std::int64_t>& ids, PgParams& params,
                   std::size_t listAt = 0) {
  std::vector<std::int64_t> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::size_t runs = sorted.empty() ? 0 : 1;
  for (std::size_t i = 1; i < sorted.size(); ++i) runs += sorted[i] != sorted[i - 1] + 1;
  // The span less one: no overflow for any two ids.
  const std::uint64_t width = sorted.empty() ? 0
                                             : static_cast<std::uint64_t>(sorted.back()) -
                                                   static_cast<std::uint64_t>(sorted.front());
  const bool dense = !sorted.empty() && sorted.back() < INT64_MAX && runs * 16 <= sorted.size() &&
                     width < sorted.size() * 4;
  const bool bitmap = !dense && !sorted.empty() && width < sorted.size() * 32;
  if (bitmap) {
    std::string bits((width >> 3) + 1, '\0');
    const auto least = static_cast<std::uint64_t>(sorted.front());
    for (std::int64_t id : sorted) {
      const std::uint64_t at = static_cast<std::uint64_t>(id) - least;
      bits[at >> 3] = static_cast<char>(bits[at >> 3] | (1 << (at & 7)));  // as get_bit reads it
    }
    static const char* const hex = "0123456789abcdef";
    std::string text = "\\x";
    text.reserve(2 + bits.size() * 2);
    for (unsigned char b : bits) {
      text += hex[b >> 4];
      text += hex[b & 15];
    }
    params.push_back(std::move(text));
    params.push_back(std::to_string(sorted.front()));
    params.push_back(std::to_string(sorted.back()));
    const std::string b = "$" + std::to_string(params.size() - 2);
    const std::string lo = "$" + std::to_string(params.size() - 1) + "::bigint";
    const std::string hi = "$" + std::to_string(params.size()) + "::bigint";
    // The bit's place is kept inside the bitmap whichever condition the server tests first.
    return "rid BETWEEN " + lo + " AND " + hi + " AND get_bit(" + b +
           "::bytea, greatest(least(rid, " + hi + "), " + lo + ") - " + lo + ") = 1";
  }
  if (!dense) {
    if (listAt == 0) {
      params.push_back(idList(ids, '{', '}'));
      listAt = params.size();
    }
    return "rid = ANY($" + std::to_string(listAt) + "::bigint[])";
  }
  std::string ranges = "{";
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1) ++j;
    ranges += (i ? ",[" : "[") + std::to_string(sorted[i]) + "," +
              std::to_string(sorted[j - 1] + 1) + ")";
    i = j;
  }
  params.push_back(ranges + "}");
  params.push_back(std::to_string(sorted.front()));
  params.push_back(std::to_string(sorted.back()));
  const std::size_t at = params.size() - 2;
  return "rid <@ $" + std::to_string(at) + "::int8multirange AND rid BETWEEN $" +
         std::to_string(at + 1) + "::bigint AND $" + std::to_string(at + 2) + "::bigint";
}

// A directory's catalog parsed once per schema version, for every session of
// the process.
struct CachedCatalog {
  std::int64_t version = -1;
  std::shared_ptr<const Catalog> catalog;
};
CachedCatalog& cachedCatalog(const std::string& url, const std::string& schema) {
  static auto* cache = new std::map<std::pair<std::string, std::string>, CachedCatalog>;
  return (*cache)[{url, schema}];
}

Status parseStored(const std::string& text, std::int64_t tid, const std::string& where,
                   std::shared_ptr<TableDef>& out) {
  std::vector<std::shared_ptr<TableDef>> one;
  Status p = parseDefinitions(text, where, one);
  if (!p.ok() || one.size() != 1) {
    return Err(peStorage, where + ": damaged catalog (" + p.message + ")");
  }
  one[0]->tid = static_cast<int>(tid);
  out = one[0];
  return Status::OK();
}

Status readStored(PgConn& c, const std::string& qs, const std::string& where,
                  std::vector<StoredTable>& out) {
  PgResult r;
  ENGINE_RETURN_IF_ERROR(
      c.exec("SELECT tid, seq, definition FROM " + qs + "._dbkit_catalog ORDER BY seq", {}, &r));
  for (int i = 0; i < r.rows(); ++i) {
    std::shared_ptr<TableDef> def;
    ENGINE_RETURN_IF_ERROR(parseStored(r.text(i, 2), r.int64(i, 0), where, def));
    out.push_back({def, r.int64(i, 1)});
  }
  return Status::OK();
}

std::vector<std::string> createSql(const std::string& qs, const TableDef& t) {
  const std::string name = qs + "." + quoteIdent(t.sqlTable());
  std::vector<std::string> out;
  std::string sql = "CREATE TABLE " + name + " (rid bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
  for (size_t i = 0; i < t.fields.size(); ++i) {
    sql += ", " + TableDef::column(i) + " " + columnType(t.fields[i]);
  }
  out.push_back(sql + ")");
  auto cols = [&](const std::vector<int>& pos) {
    std::string s;
    for (size_t i = 0; i < pos.size(); ++i) s += (i ? ", " : "") + TableDef::column(pos[i]);
    return s;
  };
  if (t.keyCount > 0) {
    std::vector<int> key;
    for (int i = 0; i < t.keyCount; ++i) key.push_back(i);
    out.push_back("CREATE UNIQUE INDEX " + quoteIdent(t.sqlTable() + "_key") + " ON " + name +
                  " (" + cols(key) + ")");
  }
  for (size_t i = 0; i < t.indexes.size(); ++i) {
    out.push_back("CREATE INDEX " + quoteIdent(t.sqlTable() + "_i" + std::to_string(i + 1)) +
                  " ON " + name + " (" + cols(t.indexes[i].fields) + ")");
  }
  for (size_t i = 0; i < t.refints.size(); ++i) {
    out.push_back("CREATE INDEX " + quoteIdent(t.sqlTable() + "_r" + std::to_string(i + 1)) +
                  " ON " + name + " (" + cols(t.refints[i].detailFields) + ")");
  }
  return out;
}

}  // namespace

class PgRowStore::Dir : public StoreDir {
 public:
  Dir(std::string dir, std::string schema)
      : StoreDir(std::move(dir)), schema(std::move(schema)), qs(quoteIdent(this->schema)) {}
  std::string schema;
  std::string qs;  // quoted
  std::shared_ptr<const Catalog> catalog;
  std::int64_t schemaVersion = -1;
  std::int64_t lastDataVersion = 0;
  std::int64_t lockedSchemaVersion = -1;  // as the write transaction took the state row
};

Status PgRowStore::open(const ServerConfig& cfg, const std::string& session,
                        std::unique_ptr<RowStore>& out) {
  std::unique_ptr<PgRowStore> s(new PgRowStore(cfg, session));
  s->appName_ = holderApplicationName(
      {settings::networkUserName(), session, settings::hostName(), static_cast<int>(getpid())});
  PgConn* c = nullptr;
  ENGINE_RETURN_IF_ERROR(s->usableConn(c));
  out = std::move(s);
  return Status::OK();
}

Status openServerRowStore(const std::string& dir, const std::string& session,
                          std::unique_ptr<RowStore>& out) {
  ServerConfig cfg;
  bool found = false;
  ENGINE_RETURN_IF_ERROR(readServerConfig(dir, cfg, found));
  if (!found) return Err(peStorage, dir + ": no " + serverFileName());
  return PgRowStore::open(cfg, session, out);
}

PgRowStore::PgRowStore(ServerConfig cfg, std::string session)
    : cfg_(std::move(cfg)), session_(std::move(session)) {}

PgRowStore::~PgRowStore() = default;

Status PgRowStore::usableConn(PgConn*& out) {
  // A transaction that the lost connection took with it must be rolled back
  // by the session first; until then every call fails.
  if (conn_ && conn_->lost() && !begun_) conn_.reset();
  if (!conn_) {
    std::unique_ptr<PgConn> c;
    ENGINE_RETURN_IF_ERROR(PgConn::connect(cfg_.url, appName_, c));
    // Values travel as text: dates in ISO form, and a wait for another
    // writer ends after the busy timeout instead of never.
    ENGINE_RETURN_IF_ERROR(c->exec("SET datestyle = ISO"));
    ENGINE_RETURN_IF_ERROR(c->exec("SELECT set_config('lock_timeout', $1, false)",
                                   {std::to_string(settings::busyTimeoutMs()) + "ms"}));
    // Every lock the session still counts as held went with the old
    // connection: take each again, or give up the new connection when
    // another session has one meanwhile.  Even when all come back, another
    // session may have changed what they kept safe while they were gone:
    // the call that finds this out says so, once, instead of going on.
    bool guarded = false;
    for (PgLockSpace* space : spaces_) {
      Status st = space->retake(*c);
      if (!st.ok()) return st;
      guarded = guarded || space->guardsRecords();
    }
    conn_ = std::move(c);
    if (guarded) {
      return Err(peStorage, "The connection to " + conn_->serverName() +
                                " was lost, and this session's locks with it for a moment: they "
                                "are held again, but what they kept safe may have changed");
    }
  }
  out = conn_.get();
  return Status::OK();
}

Status PgRowStore::setHolder(const Holder& self) {
  std::string name = holderApplicationName(self);
  if (name == appName_) return Status::OK();
  PgConn* c = nullptr;
  ENGINE_RETURN_IF_ERROR(usableConn(c));
  ENGINE_RETURN_IF_ERROR(c->exec("SELECT set_config('application_name', $1, false)", {name}));
  appName_ = name;
  return Status::OK();
}

namespace {
const std::string kBegin = "BEGIN";
const std::string kSavepoint = "SAVEPOINT dbkit_write";
}  // namespace

// The transaction's BEGIN and the statements deferred since (deferred_) go
// in the same round trip as `sql`, in that order.
Status PgRowStore::exec(const std::string& sql, const PgParams& params, PgResult* out) {
  versionAfterLock_ = nullptr;
  PgConn* c = nullptr;
  ENGINE_RETURN_IF_ERROR(usableConn(c));
  const bool begin = inTxn_ && !begun_;
  // Lock statements of the session that need no answer go first (PgLockSpace::takeAhead).
  std::vector<std::pair<std::string, PgParams>> ahead;
  std::vector<std::pair<PgLockSpace*, std::size_t>> aheadOf;  // each space's, up to
  for (PgLockSpace* space : spaces_) {
    space->takeAhead(ahead);
    aheadOf.emplace_back(space, ahead.size());
  }
  std::string state;
  Status st;
  if (!begin && deferred_.empty() && ahead.empty()) {
    st = c->exec(sql, params, out, &state);
  } else {
    const PgParams none;
    std::vector<PgConn::Query> queries;
    for (const auto& [aheadSql, aheadParams] : ahead) queries.push_back({aheadSql, aheadParams});
    if (begin) queries.push_back({kBegin, none});
    for (const auto& d : deferred_) queries.push_back({d.sql, none});
    queries.push_back({sql, params});
    std::vector<PgResult> results;
    int ran = 0;
    st = c->execPipelined(queries, results, ran, &state);
    if (ran < 0) {
      forgetLinks();
      // Nothing sent: all of it waits for the next statement.
      std::size_t from = 0;
      for (auto& [space, to] : aheadOf) {
        std::vector<std::pair<std::string, PgParams>> back(
            std::make_move_iterator(ahead.begin() + static_cast<long>(from)),
            std::make_move_iterator(ahead.begin() + static_cast<long>(to)));
        space->putAheadBack(std::move(back));
        from = to;
      }
      return st;
    }
    int i = static_cast<int>(ahead.size());
    if (begin && ran > i++) begun_ = true;
    std::vector<Deferred> sent = std::move(deferred_);
    deferred_.clear();
    for (const auto& d : sent) {
      if (ran > i && d.done) d.done(results[i]);
      ++i;
    }
    if (st.ok() && out) *out = std::move(results.back());
  }
  if (st.ok()) return st;
  // Whatever failed may have ended the transaction, or part of a write may be in it.
  forgetLinks();
  if (state == "23505") return Err(peKeyViol, "A record with this key already exists");
  if (state == "22021") return Err(peFieldValue, "A text is not valid UTF-8 (" + st.message + ")");
  if (state == "55P03" || state == "40P01") {
    return Err(peLockTimeout, "another session kept the tables busy for too long (" +
                                  c->serverName() + ")");
  }
  return st;
}

bool PgRowStore::serves(const std::string& dir) const {
  ServerConfig other;
  bool found = false;
  return readServerConfig(dir, other, found).ok() && found && other.url == cfg_.url;
}

Status PgRowStore::attach(const std::string& dir, StoreDir*& out) {
  ServerConfig cfg;
  bool found = false;
  ENGINE_RETURN_IF_ERROR(readServerConfig(dir, cfg, found));
  if (!found || cfg.url != cfg_.url) {
    return Err(peStorage, dir + ": not on " + serverDisplayName(cfg_.url));
  }
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec("SELECT to_regclass(format('%I._dbkit_state', $1::text)) IS NOT NULL",
                              {cfg.schema}, &r));
  if (r.text(0, 0) != "t") {
    return Err(peNoSuchTable, "No tables in " + dir + " (schema " + cfg.schema + " on " +
                                  serverDisplayName(cfg_.url) + " holds none)");
  }
  dirs_.push_back(std::make_unique<Dir>(dir, cfg.schema));
  out = dirs_.back().get();
  return Status::OK();
}

Status PgRowStore::detach(StoreDir* d) {
  keptRows_.clear();
  forgetLinks();
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if (it->get() == d) {
      dirs_.erase(it);
      return Status::OK();
    }
  }
  return Err(peSessionErr, "Directory " + d->dir() + " is not attached");
}

Status PgRowStore::catalog(StoreDir& sd, std::shared_ptr<const Catalog>& out) {
  Dir& d = static_cast<Dir&>(sd);
  // A write transaction holds the directory's state row, which every catalog
  // change moves: while it does, the catalog it took the row under stays.
  if (d.catalog && isLocked(&d) && d.lockedSchemaVersion == d.schemaVersion) {
    out = d.catalog;
    return Status::OK();
  }
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec("SELECT schema_version, data_version FROM " + d.qs + "._dbkit_state",
                              {}, &r));
  if (r.rows() != 1) return Err(peStorage, d.dir() + ": damaged catalog on the server");
  const std::int64_t version = r.int64(0, 0);
  d.lastDataVersion = r.int64(0, 1);
  if (version != d.schemaVersion || !d.catalog) {
    // A query prepared for a table that was made anew would fail on its
    // changed columns.
    if (d.schemaVersion >= 0) conn_->forgetPrepared();
    CachedCatalog& cached = cachedCatalog(cfg_.url, d.schema);
    if (cached.version != version || !cached.catalog) {
      std::vector<StoredTable> stored;
      const std::string where = serverDisplayName(cfg_.url) + " schema " + d.schema;
      ENGINE_RETURN_IF_ERROR(readStored(*conn_, d.qs, where, stored));
      std::vector<std::shared_ptr<TableDef>> tables;
      for (auto& s : stored) tables.push_back(s.def);
      Status v = validateCatalog(tables, where);
      if (!v.ok()) return Err(peStorage, "damaged catalog: " + v.message);
      cached.catalog = std::make_shared<Catalog>(std::move(tables));
      cached.version = version;
    }
    d.catalog = cached.catalog;
    d.schemaVersion = version;
  }
  out = d.catalog;
  return Status::OK();
}

std::int64_t PgRowStore::dataVersion(StoreDir& sd) {
  return static_cast<Dir&>(sd).lastDataVersion;  // as of the latest read (readWithVersion)
}

bool PgRowStore::versionAfterLock(StoreDir& sd) { return versionAfterLock_ == &sd; }

void PgRowStore::noteVersionAfterLock(const std::string& schema, std::int64_t version) {
  versionAfterLock_ = nullptr;
  for (auto& d : dirs_) {
    if (d->schema != schema) continue;
    d->lastDataVersion = version;
    versionAfterLock_ = d.get();
  }
}

std::string PgRowStore::from(const TableRef& t) const {
  return static_cast<const Dir*>(t.dir)->qs + "." + quoteIdent(t.def->sqlTable());
}

// --- Reading ------------------------------------------------------------------

// Every read of a directory's tables also reads its data version, in the
// same statement: so dataVersion() needs no round trip of its own, and it is
// as fresh as this store's latest read, as the contract allows.  The result
// has the version in column 0 and `inner`'s columns after it; when `inner`
// finds nothing it is one row with those columns NULL.
Status PgRowStore::readWithVersion(const TableRef& t, const std::string& inner,
                                   const std::string& order, const PgParams& params,
                                   PgResult& r) {
  Dir* d = static_cast<Dir*>(t.dir);
  ENGINE_RETURN_IF_ERROR(lockForWrite(d));
  std::string sql = "SELECT v.data_version, q.* FROM " + d->qs +
                    "._dbkit_state v LEFT JOIN LATERAL (" + inner + ") q ON true";
  if (!order.empty()) sql += " ORDER BY " + order;
  ENGINE_RETURN_IF_ERROR(exec(sql, params, &r));
  if (r.rows() > 0) d->lastDataVersion = r.int64(0, 0);
  return Status::OK();
}

// While the write transaction shuts other writers out of the directory, a
// window brings its records' fields along and keeps them, so that a cursor
// landing on one of them need not read it again; the session's own writes
// drop what they change.
Status PgRowStore::window(const TableRef& t, const Filter& f, std::size_t offset,
                          std::size_t limit, std::vector<std::int64_t>& rids,
                          std::vector<Row>* keys) {
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  const TableDef& def = *t.def;
  Dir* d = static_cast<Dir*>(t.dir);
  ENGINE_RETURN_IF_ERROR(lockForWrite(d));
  const bool keep = isLocked(d);
  std::string cols;
  if (keep) {
    cols = ", " + columnList(def);
  } else {
    for (int i = 0; i < def.keyCount; ++i) cols += ", " + TableDef::column(i);
  }
  PgParams params;
  std::string sql = "SELECT rid" + cols + " FROM " + from(t) + whereClause(f, params) +
                    " ORDER BY " + orderBy(def);
  params.push_back(std::to_string(limit));
  sql += " LIMIT $" + std::to_string(params.size());
  params.push_back(std::to_string(offset));
  sql += " OFFSET $" + std::to_string(params.size());
  PgResult r;
  ENGINE_RETURN_IF_ERROR(readWithVersion(t, sql, orderBy(def), params, r));
  auto* kept = keep ? &keptRows_[{d, def.tid}] : nullptr;
  if (kept && (offset == 0 || kept->size() > kMaxKeptRows)) kept->clear();
  for (int i = 0; i < r.rows(); ++i) {
    if (r.isNull(i, 1)) break;  // nothing found
    const std::int64_t rid = r.int64(i, 1);
    rids.push_back(rid);
    // The key fields come first, whichever columns were read.
    if (keys) {
      Row k;
      for (int j = 0; j < def.keyCount; ++j) k.push_back(fieldValue(r, i, j + 2, def.fields[j]));
      keys->push_back(std::move(k));
    }
    if (kept) {
      Row row;
      for (size_t j = 0; j < def.fields.size(); ++j) {
        row.push_back(fieldValue(r, i, static_cast<int>(j + 2), def.fields[j]));
      }
      (*kept)[rid] = std::move(row);
    }
  }
  return Status::OK();
}

void PgRowStore::dropKept(const TableRef& t, std::optional<std::int64_t> rid) {
  auto it = keptRows_.find({static_cast<const Dir*>(t.dir), t.def->tid});
  if (it == keptRows_.end()) return;
  if (rid) {
    it->second.erase(*rid);
  } else {
    keptRows_.erase(it);
  }
}

Status PgRowStore::readAll(const TableRef& t, const Filter& f, bool ordered,
                           std::vector<std::pair<std::int64_t, Row>>& out) {
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  const TableDef& def = *t.def;
  PgParams params;
  std::string sql = "SELECT rid, " + columnList(def) + " FROM " + from(t) + whereClause(f, params);
  PgResult r;
  ENGINE_RETURN_IF_ERROR(readWithVersion(t, sql, ordered ? orderBy(def) : "", params, r));
  for (int i = 0; i < r.rows(); ++i) {
    if (r.isNull(i, 1)) break;
    Row row;
    for (size_t j = 0; j < def.fields.size(); ++j) {
      row.push_back(fieldValue(r, i, static_cast<int>(j + 2), def.fields[j]));
    }
    out.emplace_back(r.int64(i, 1), std::move(row));
  }
  return Status::OK();
}

Status PgRowStore::read(const TableRef& t, std::int64_t rid, Row& out, bool& found) {
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  const TableDef& def = *t.def;
  if (isLocked(static_cast<Dir*>(t.dir))) {
    auto it = keptRows_.find({static_cast<const Dir*>(t.dir), def.tid});
    if (it != keptRows_.end()) {
      if (auto row = it->second.find(rid); row != it->second.end()) {
        out = row->second;
        found = true;
        return Status::OK();
      }
    }
  }
  PgResult r;
  ENGINE_RETURN_IF_ERROR(readWithVersion(
      t, "SELECT rid, " + columnList(def) + " FROM " + from(t) + " WHERE rid = $1", "",
      {std::to_string(rid)}, r));
  found = r.rows() == 1 && !r.isNull(0, 1);
  if (!found) return Status::OK();
  Row row;
  for (size_t j = 0; j < def.fields.size(); ++j) {
    row.push_back(fieldValue(r, 0, static_cast<int>(j + 2), def.fields[j]));
  }
  out = std::move(row);
  return Status::OK();
}

Status PgRowStore::count(const TableRef& t, const Filter& f, int field, std::int64_t& out) {
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  PgParams params;
  std::string what = field < 0 ? "*" : TableDef::column(field);
  PgResult r;
  ENGINE_RETURN_IF_ERROR(readWithVersion(
      t, "SELECT count(" + what + ") FROM " + from(t) + whereClause(f, params), "", params, r));
  out = r.int64(0, 1);
  return Status::OK();
}

namespace {

// "c1 = $n AND c2 IS NULL ...": the records exists() looks for, their values
// appended to `params`.
std::string matchClause(const std::vector<int>& fields, const std::vector<Value>& values,
                        std::int64_t exceptRid, PgParams& params) {
  std::string sql;
  for (size_t i = 0; i < fields.size(); ++i) {
    sql += (i ? " AND " : "") + TableDef::column(fields[i]);
    if (values[i].isBlank()) {
      sql += " IS NULL";
    } else {
      params.push_back(valueText(values[i]));
      sql += " = $" + std::to_string(params.size());
    }
  }
  if (fields.empty()) sql += "true";
  if (exceptRid) {
    params.push_back(std::to_string(exceptRid));
    sql += " AND rid <> $" + std::to_string(params.size());
  }
  return sql;
}

}  // namespace

Status PgRowStore::exists(const TableRef& t, const std::vector<int>& fields,
                          const std::vector<Value>& values, std::int64_t exceptRid, bool& found) {
  PgParams params;
  const std::string sql = "SELECT 1 AS one FROM " + from(t) + " WHERE " +
                          matchClause(fields, values, exceptRid, params);
  PgResult r;
  ENGINE_RETURN_IF_ERROR(readWithVersion(t, sql + " LIMIT 1", "", params, r));
  found = r.rows() > 0 && !r.isNull(0, 1);
  return Status::OK();
}

// "CASE WHEN EXISTS (...) THEN 0 ... ELSE -1 END": the first link by which a
// record of t that the filter `where` lets through has a detail, each link a
// semi-join of those masters with their details.  A blank (NULL) equals
// nothing, so blank link values find no details.
std::string PgRowStore::linkedCase(const TableRef& t, const std::string& where,
                                   const std::vector<DetailLink>& links) const {
  const std::string masters = "SELECT 1 FROM " + from(t) + " m" + where;
  std::string sql = "CASE";
  for (size_t i = 0; i < links.size(); ++i) {
    const DetailLink& link = links[i];
    std::string match;
    for (size_t j = 0; j < link.masterFields.size(); ++j) {
      match += (j ? " AND d." : "d.") + TableDef::column(link.detailFields[j]) + " = m." +
               TableDef::column(link.masterFields[j]);
    }
    sql += " WHEN EXISTS (" + masters + (where.empty() ? " WHERE " : " AND ") +
           "EXISTS (SELECT 1 FROM " + from(link.detail) + " d WHERE " + match + ")) THEN " +
           std::to_string(i);
  }
  return sql + " ELSE -1 END";
}

// --- Writing ------------------------------------------------------------------

// A write transaction takes a directory's state row before it first reads or
// writes there, and holds it to its end: writers of one directory take turns,
// and the engine's checks (keys, masters, details) see what no other writer
// can change before the commit.
// The row is taken in the round trip of the statement that needs it (every
// caller runs one next); a failure there aborts the transaction, which the
// session then rolls back.
Status PgRowStore::lockForWrite(Dir* d) {
  if (!inTxn_ || !writeTxn_ || isLocked(d)) return Status::OK();
  d->lockedSchemaVersion = -1;
  deferred_.push_back(
      {"SELECT schema_version, data_version FROM " + d->qs + "._dbkit_state FOR UPDATE",
       [d](const PgResult& r) {
         if (r.rows() != 1) return;
         d->lockedSchemaVersion = r.int64(0, 0);
         d->lastDataVersion = r.int64(0, 1);
       }});
  locked_.push_back(d);
  return Status::OK();
}

bool PgRowStore::isLocked(const Dir* d) const {
  if (!inTxn_ || !writeTxn_) return false;
  return std::find(locked_.begin(), locked_.end(), d) != locked_.end();
}

// Once the write transaction holds the state row of every attached
// directory, no other writer of them gets in before it ends.
bool PgRowStore::othersShutOut(const StoreDir& d) const {
  return isLocked(static_cast<const Dir*>(&d));
}

bool PgRowStore::othersShutOut() const {
  if (dirs_.empty()) return false;
  for (const auto& d : dirs_) {
    if (!isLocked(d.get())) return false;
  }
  return true;
}

Status PgRowStore::touch(const TableRef& t) {
  Dir* d = static_cast<Dir*>(t.dir);
  ENGINE_RETURN_IF_ERROR(lockForWrite(d));
  if (inTxn_) {
    for (Dir* x : touched_) {
      if (x == d) return Status::OK();
    }
  }
  // Sent with the write itself.
  deferred_.push_back(
      {"UPDATE " + d->qs + "._dbkit_state SET data_version = data_version + 1", {}});
  if (inTxn_) touched_.push_back(d);
  return Status::OK();
}

Status PgRowStore::insert(const TableRef& t, const Row& rec, std::int64_t& rid) {
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  forgetLinks();  // the record may be a detail of masters read before
  ENGINE_RETURN_IF_ERROR(touch(t));
  PgParams params;
  std::string marks;
  for (size_t i = 0; i < rec.size(); ++i) {
    params.push_back(param(rec[i]));
    marks += (i ? ", $" : "$") + std::to_string(i + 1);
  }
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec("INSERT INTO " + from(t) + " (" + columnList(*t.def) +
                                  ") VALUES (" + marks + ") RETURNING rid",
                              params, &r));
  rid = r.int64(0, 0);
  return Status::OK();
}

Status PgRowStore::update(const TableRef& t, std::int64_t rid, const Row& rec, bool& found) {
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  forgetLinks();  // its link fields may now refer to masters read before
  ENGINE_RETURN_IF_ERROR(touch(t));
  PgParams params;
  std::string sets;
  for (size_t i = 0; i < rec.size(); ++i) {
    params.push_back(param(rec[i]));
    sets += (i ? ", " : "") + TableDef::column(static_cast<int>(i)) + " = $" + std::to_string(i + 1);
  }
  params.push_back(std::to_string(rid));
  dropKept(t, rid);
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec("UPDATE " + from(t) + " SET " + sets + " WHERE rid = $" +
                                  std::to_string(params.size()),
                              params, &r));
  found = r.affected() > 0;
  return Status::OK();
}

Status PgRowStore::remove(const TableRef& t, std::int64_t rid, bool& found) {
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  forgetLinks();  // only deletes by id are followed
  ENGINE_RETURN_IF_ERROR(touch(t));
  dropKept(t, rid);
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec("DELETE FROM " + from(t) + " WHERE rid = $1", {std::to_string(rid)}, &r));
  found = r.affected() > 0;
  return Status::OK();
}

Status PgRowStore::removeAll(const TableRef& t, const Filter& f, std::int64_t& removed) {
  removed = 0;
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  forgetLinks();
  ENGINE_RETURN_IF_ERROR(touch(t));
  dropKept(t, std::nullopt);
  PgParams params;
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec("DELETE FROM " + from(t) + whereClause(f, params), params, &r));
  removed = r.affected();
  return Status::OK();
}

// The check and the delete in one statement: the delete's condition is the
// check's answer, which both see the same records for.
Status PgRowStore::removeUnlessFound(const TableRef& t, std::int64_t rid,
                                     const std::vector<Probe>& probes, int& which, bool& found) {
  which = -1;
  found = false;
  if (probes.empty()) return remove(t, rid, found);
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  forgetLinks();
  ENGINE_RETURN_IF_ERROR(touch(t));
  dropKept(t, rid);
  PgParams params{std::to_string(rid)};
  std::string check = "CASE";
  for (size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    check += " WHEN EXISTS (SELECT 1 FROM " + from(p.table) + " WHERE " +
             matchClause(p.fields, p.values, p.exceptRid, params) + ") THEN " + std::to_string(i);
  }
  check += " ELSE -1 END";
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec("WITH chk AS (SELECT " + check + " AS which), del AS (DELETE FROM " +
                                  from(t) +
                                  " WHERE rid = $1 AND (SELECT which FROM chk) < 0 "
                                  "RETURNING 1) SELECT (SELECT which FROM chk), "
                                  "(SELECT count(*) FROM del)",
                              params, &r));
  which = static_cast<int>(r.int64(0, 0));
  found = r.int64(0, 1) > 0;
  return Status::OK();
}

Status PgRowStore::removeAllUnlinked(const TableRef& t, const Filter& f,
                                     const std::vector<DetailLink>& links, const Records*,
                                     int& which, std::int64_t& removed) {
  which = -1;
  removed = 0;
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  if (links.empty()) return removeAll(t, f, removed);
  forgetLinks();
  ENGINE_RETURN_IF_ERROR(touch(t));
  dropKept(t, std::nullopt);
  PgParams params;
  const std::string where = whereClause(f, params);
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec("WITH chk AS (SELECT " + linkedCase(t, where, links) +
                                  " AS which), del AS (DELETE FROM " + from(t) + where +
                                  (where.empty() ? " WHERE " : " AND ") +
                                  "(SELECT which FROM chk) < 0 RETURNING 1) SELECT (SELECT which "
                                  "FROM chk), (SELECT count(*) FROM del)",
                              params, &r));
  which = static_cast<int>(r.int64(0, 0));
  removed = r.int64(0, 1);
  return Status::OK();
}

Status PgRowStore::addPrivateRows(std::int64_t, const std::vector<Row>&) {
  return Err(peStorage, "The server store keeps no private rows");
}
Status PgRowStore::dropPrivateRows(std::int64_t) { return Status::OK(); }

// --- Transactions -----------------------------------------------------------------

// A session's transaction spans all its stores; the server hears of it only
// once it is used here, so that a transaction on other directories neither
// waits for this server nor fails when it cannot be reached.
Status PgRowStore::begin(bool write) {
  keptRows_.clear();
  forgetLinks();
  deferred_.clear();
  inTxn_ = true;
  writeTxn_ = write;
  begun_ = false;
  touched_.clear();
  locked_.clear();
  savepoints_.clear();
  return Status::OK();
}

Status PgRowStore::commit() {
  keptRows_.clear();
  forgetLinks();
  deferred_.clear();  // only savepoints with nothing after them can be left
  const bool begun = begun_;
  inTxn_ = begun_ = false;
  touched_.clear();
  locked_.clear();
  savepoints_.clear();
  if (!begun) return Status::OK();
  Status st = exec("COMMIT", {});
  for (PgLockSpace* space : spaces_) space->afterTransaction();
  return st;
}

Status PgRowStore::rollback() {
  keptRows_.clear();
  forgetLinks();
  deferred_.clear();
  const bool begun = begun_;
  inTxn_ = begun_ = false;
  touched_.clear();
  locked_.clear();
  savepoints_.clear();
  if (!begun || !conn_ || conn_->lost()) return Status::OK();  // nothing, or the server did it
  Status st = exec("ROLLBACK", {});
  for (PgLockSpace* space : spaces_) space->afterTransaction();
  return st;
}

// Rolling back to a savepoint also undoes the state rows taken and moved
// since: they are taken and moved again by the next write.
// A savepoint is sent with the first statement after it; one that nothing
// followed is dropped unsent.
Status PgRowStore::savepoint() {
  deferred_.push_back({kSavepoint, {}});
  savepoints_.push_back({touched_.size(), locked_.size()});
  return Status::OK();
}

bool PgRowStore::savepointUnsent() const {
  return !deferred_.empty() && deferred_.back().sql == kSavepoint;
}

Status PgRowStore::releaseSavepoint() {
  if (savepointUnsent()) {
    deferred_.pop_back();
  } else {
    ENGINE_RETURN_IF_ERROR(exec("RELEASE SAVEPOINT dbkit_write", {}));
  }
  if (!savepoints_.empty()) savepoints_.pop_back();
  return Status::OK();
}

Status PgRowStore::rollbackToSavepoint() {
  keptRows_.clear();
  forgetLinks();  // the deletes since come back, and the state rows taken since are let go of
  if (savepointUnsent()) return Status::OK();  // nothing since it to undo
  ENGINE_RETURN_IF_ERROR(exec("ROLLBACK TO SAVEPOINT dbkit_write", {}));
  if (!savepoints_.empty()) {
    touched_.resize(savepoints_.back().first);
    locked_.resize(savepoints_.back().second);
  }
  for (PgLockSpace* space : spaces_) space->afterTransaction();
  return Status::OK();
}

// --- Locks and administration --------------------------------------------------------

Status PgRowStore::openLocks(StoreDir& d, const Holder& self, std::unique_ptr<LockSpace>& out) {
  ENGINE_RETURN_IF_ERROR(setHolder(self));
  out = std::make_unique<PgLockSpace>(*this, static_cast<Dir&>(d).schema);
  return Status::OK();
}

// create, in one server transaction (the server's DDL is transactional, so a
// failure anywhere leaves nothing behind, a new schema included):
//   1. make the schema and its catalog tables where they are missing;
//   2. read the stored tables, holding the catalog against other creators;
//   3. let the planner decide what to drop and make;
//   4. drop, make, record the new tables, and move the schema version.
Status PgRowStore::defineTables(const std::string& dir, const Holder& self,
                                const CatalogPlanner& plan) {
  ServerConfig cfg;
  bool found = false;
  ENGINE_RETURN_IF_ERROR(readServerConfig(dir, cfg, found));
  if (!found) return Err(peStorage, dir + ": no " + serverFileName());
  const std::string qs = quoteIdent(cfg.schema);
  const std::string where = serverDisplayName(cfg.url) + " schema " + cfg.schema;
  forgetLinks();
  ENGINE_RETURN_IF_ERROR(setHolder(self));
  ENGINE_RETURN_IF_ERROR(exec("BEGIN", {}));
  auto abort = [&](Status s) {
    (void)exec("ROLLBACK", {});
    return s;
  };
  const char* setup[] = {
      "CREATE SCHEMA IF NOT EXISTS ",
      "CREATE TABLE IF NOT EXISTS {}._dbkit_catalog (tid integer PRIMARY KEY, seq bigint NOT NULL, "
      "name text NOT NULL, file text NOT NULL, definition text NOT NULL)",
      "CREATE TABLE IF NOT EXISTS {}._dbkit_state (one integer PRIMARY KEY CHECK (one = 1), "
      "schema_version bigint NOT NULL, data_version bigint NOT NULL)",
      "INSERT INTO {}._dbkit_state VALUES (1, 0, 0) ON CONFLICT DO NOTHING",
      "LOCK TABLE {}._dbkit_catalog IN EXCLUSIVE MODE",
  };
  for (const char* s : setup) {
    std::string sql = s;
    size_t at = sql.find("{}");
    sql = at == std::string::npos ? sql + qs : sql.replace(at, 2, qs);
    Status st = exec(sql, {});
    if (!st.ok()) return abort(st);
  }
  std::vector<StoredTable> stored;
  Status st = readStored(*conn_, qs, where, stored);
  if (!st.ok()) return abort(st);

  std::unique_ptr<LockSpace> probeSpace;
  auto probe = [&](LockSpace*& out) -> Status {
    if (!probeSpace) probeSpace = std::make_unique<PgLockSpace>(*this, cfg.schema);
    out = probeSpace.get();
    return Status::OK();
  };
  // The planner's locks keep replaced tables out of use until the commit (or
  // the rollback) is done, when probeSpace goes: one opened in between would
  // be locked under its old object id.
  CatalogPlan p;
  st = plan(stored, probe, p);
  if (!st.ok()) return abort(st);
  std::int64_t seq = 0;
  for (const auto& s : stored) seq = std::max(seq, s.seq);
  for (int tid : p.drop) {
    st = exec("DROP TABLE IF EXISTS " + qs + "." + quoteIdent("t" + std::to_string(tid)), {});
    if (st.ok()) st = exec("DELETE FROM " + qs + "._dbkit_catalog WHERE tid = $1", {std::to_string(tid)});
    if (!st.ok()) return abort(st);
  }
  for (const auto& t : p.make) {
    for (const auto& sql : createSql(qs, *t)) {
      st = exec(sql, {});
      if (!st.ok()) return abort(st);
    }
    st = exec("INSERT INTO " + qs + "._dbkit_catalog (tid, seq, name, file, definition) "
                                    "VALUES ($1, $2, $3, $4, $5)",
              {std::to_string(t->tid), std::to_string(++seq), t->name, t->file, t->toText()});
    if (!st.ok()) return abort(st);
  }
  st = exec("UPDATE " + qs + "._dbkit_state SET schema_version = schema_version + 1, "
                             "data_version = data_version + 1",
            {});
  if (!st.ok()) return abort(st);
  conn_->forgetPrepared();
  return exec("COMMIT", {});
}

Status PgRowStore::verify(StoreDir& sd, std::vector<std::string>& faults) {
  Dir& d = static_cast<Dir&>(sd);
  std::shared_ptr<const Catalog> cat;
  ENGINE_RETURN_IF_ERROR(catalog(d, cat));
  auto count = [&](const std::string& sql, const PgParams& params, std::int64_t& n) {
    PgResult r;
    ENGINE_RETURN_IF_ERROR(exec(sql, params, &r));
    n = r.int64(0, 0);
    return Status::OK();
  };
  for (const auto& t : cat->tables()) {
    const std::string from = d.qs + "." + quoteIdent(t->sqlTable());
    std::int64_t n = 0;
    for (size_t i = 0; i < t->fields.size(); ++i) {
      const auto& f = t->fields[i];
      const std::string c = TableDef::column(static_cast<int>(i));
      std::string bad;
      PgParams params;
      switch (f.type) {
        case FieldType::Alpha:
          bad = "char_length(" + c + ") > " + std::to_string(f.size) + " OR " + c + " = ''";
          if (!f.validValues.empty()) {
            bad += " OR " + c + " NOT IN (";
            for (size_t v = 0; v < f.validValues.size(); ++v) {
              params.push_back(f.validValues[v]);
              bad += (v ? ", $" : "$") + std::to_string(params.size());
            }
            bad += ")";
          }
          break;
        case FieldType::LongInt:
          bad = c + " < -2147483648 OR " + c + " > 2147483647";
          break;
        case FieldType::ShortInt:
          bad = c + " < -32768 OR " + c + " > 32767";
          break;
        default:
          continue;  // the column's own type holds only such values
      }
      ENGINE_RETURN_IF_ERROR(count("SELECT count(*) FROM " + from + " WHERE " + c +
                                       " IS NOT NULL AND (" + bad + ")",
                                   params, n));
      if (n > 0) {
        faults.push_back(t->file + ": " + std::to_string(n) + " values of field " + f.name +
                         " do not fit " + typeText(f));
      }
    }
    if (t->keyCount > 0) {
      ENGINE_RETURN_IF_ERROR(count(duplicateKeysSql(from, t->keyCount), {}, n));
      if (n > 0) faults.push_back(t->file + ": " + std::to_string(n) + " keys appear more than once");
    }
    for (const auto& ri : t->refints) {
      auto master = cat->find(ri.masterTable);
      ENGINE_RETURN_IF_ERROR(count(
          missingMasterSql(from, d.qs + "." + quoteIdent(master->sqlTable()), ri), {}, n));
      if (n > 0) {
        faults.push_back(t->file + ": " + std::to_string(n) + " records have no master in " +
                         master->file + " (" + ri.name + ")");
      }
    }
  }
  return Status::OK();
}

// --- Linked sets ----------------------------------------------------------------
// The ids go in as one array parameter, unnested with their places: one round trip
// however many.

Status PgRowStore::linked(const TableRef& m, const std::vector<std::int64_t>& masters,
                          const TableRef& d, const RefIntDef& ri, std::vector<std::int64_t>& rids,
                          std::vector<std::uint32_t>& ends, std::vector<bool>* keyed) {
  rids.clear();
  if (keyed) keyed->clear();
  ends.assign(masters.size(), 0);
  if (!m.dir || !d.dir) return Err(peStorage, "The server store keeps no private rows");
  ENGINE_RETURN_IF_ERROR(lockForWrite(static_cast<Dir*>(d.dir)));
  // Masters that fill less than three quarters of the span from the least to the greatest
  // (records of other masters stored between them) are a part of their table at most as
  // large: their details are looked up one master at a time, as the server's own cascade does,
  // rather than joined with all of both tables (measured with half the table: 0.7 of the join's
  // time for four details a master, 1.4 for one; with the whole table 1.1).
  bool sparse = false;
  if (!masters.empty()) {
    const auto [lo, hi] = std::minmax_element(masters.begin(), masters.end());
    const double span =
        static_cast<double>(static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo)) + 1;
    sparse = static_cast<double>(masters.size()) < 0.75 * span;
  }
  PgResult r;
  ENGINE_RETURN_IF_ERROR(
      exec(linkedSql("unnest($1::bigint[]) WITH ORDINALITY j(value, key)", from(m), from(d),
                     *d.def, ri, keyed != nullptr, sparse),
           {idList(masters, '{', '}')}, &r));
  LinkedGroups groups(rids, ends, 1);  // ordinality counts from 1
  for (int i = 0; i < r.rows(); ++i) {
    groups.add(r.int64(i, 0), r.int64(i, 1));
    if (keyed) keyed->push_back(r.text(i, 2) == "t");  // in order, so in step with rids
  }
  groups.finish();
  noteLinked(m, masters, d, ri, rids);
  return Status::OK();
}

// A self-reference's levels in one recursive statement.  The server makes the levels one
// after another, so the rows come out level by level and a LIMIT ends the recursion where
// the reader stops, also on a circle; the last level read may then be cut short, and is
// left for the next read.  Each level's groups are put in its masters' order here.
Status PgRowStore::linkedLevels(const TableRef& d, const std::vector<std::int64_t>& masters,
                                const RefIntDef& ri, std::vector<std::int64_t>& rids,
                                std::vector<std::uint32_t>& ends, std::vector<bool>& keyed,
                                std::vector<std::uint32_t>& levelEnds) {
  rids.clear();
  ends.clear();
  keyed.clear();
  levelEnds.clear();
  if (!d.dir) return Err(peStorage, "The server store keeps no private rows");
  // Rows read at most at once: bounds what a circle costs.
  constexpr std::size_t kLevelRows = 65536;
  // Repeated masters would make their groups ambiguous: one level as linked() reads it.
  std::unordered_map<std::int64_t, std::uint32_t> place;
  for (std::uint32_t i = 0; i < masters.size(); ++i) {
    if (!place.emplace(masters[i], i).second)
      return RowStore::linkedLevels(d, masters, ri, rids, ends, keyed, levelEnds);
  }
  ENGINE_RETURN_IF_ERROR(lockForWrite(static_cast<Dir*>(d.dir)));
  // Each row carries what its own step needs (its master fields' values) and what the
  // result needs (its key's wholeness and order fields), so that a step reads one index
  // once and the result is not joined back to the table.
  const std::string t = from(d);
  const std::string keyedSql = keyedAndOrder(*d.def, ri).first;
  std::string carried, names, step, sorted;
  for (std::size_t i = 0; i < ri.masterFields.size(); ++i) {
    carried += ", d." + TableDef::column(ri.masterFields[i]);
    names += ", k" + std::to_string(i);
    step += (i ? " AND d." : "d.") + TableDef::column(ri.detailFields[i]) + " = t.k" +
            std::to_string(i);
  }
  std::size_t o = 0;
  for (int i : groupOrderFields(*d.def, ri)) {
    carried += ", d." + TableDef::column(i);
    names += ", o" + std::to_string(o);
    sorted += ", o" + std::to_string(o++) + " NULLS FIRST";
  }
  const std::string cols = "(" + keyedSql + ")" + carried;
  // A step reads each record's details by index (the OFFSET keeps the planner from joining
  // the whole table at every step, which made a chain cost its length squared).
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec(
      "WITH RECURSIVE t(depth, mrid, rid, keyed" + names + ") AS (SELECT 1, m.rid, d.rid, " +
          cols + " FROM unnest($1::bigint[]) j(value) JOIN " + t + " m ON m.rid = j.value JOIN " +
          t + " d ON " + linkCondition(ri) + " UNION ALL SELECT t.depth + 1, t.rid, d.rid, " +
          cols + " FROM t CROSS JOIN LATERAL (SELECT * FROM " + t + " d WHERE " + step +
          " OFFSET 0) d), c AS (SELECT * FROM t LIMIT $2) SELECT depth, mrid, rid, keyed FROM c "
          "ORDER BY depth" + sorted + ", rid",
      {idList(masters, '{', '}'), std::to_string(kLevelRows)}, &r));
  const int n = r.rows();
  const bool cut = static_cast<std::size_t>(n) >= kLevelRows;
  const std::int64_t last = n > 0 ? r.int64(n - 1, 0) : 0;
  // Whole levels only; a read that ends before the limit also tells the next level is empty.
  const std::int64_t whole = cut ? last - 1 : last + 1;
  if (whole < 1) return RowStore::linkedLevels(d, masters, ri, rids, ends, keyed, levelEnds);
  std::vector<std::uint32_t> count;
  std::vector<std::pair<std::int64_t, bool>> level;  // the level's rows in d's order
  std::vector<std::uint32_t> at;
  int i = 0;
  for (std::int64_t depth = 1; depth <= whole; ++depth) {
    count.assign(place.size(), 0);
    level.clear();
    at.clear();
    for (; i < n && r.int64(i, 0) == depth; ++i) {
      const auto m = place.find(r.int64(i, 1));
      if (m == place.end()) return Err(peStorage, "A level read names a master it did not read");
      ++count[m->second];
      at.push_back(m->second);
      level.emplace_back(r.int64(i, 2), r.text(i, 3) == "t");
    }
    // Grouped by master place, each group in d's order as the rows came.
    std::vector<std::uint32_t> next(count.size(), 0);
    const auto base = static_cast<std::uint32_t>(rids.size());
    std::uint32_t end = 0;
    for (std::size_t g = 0; g < count.size(); ++g) {
      next[g] = end;
      ends.push_back(end += count[g]);
    }
    rids.resize(base + level.size());
    keyed.resize(base + level.size());
    place.clear();
    for (std::size_t k = 0; k < level.size(); ++k) {
      const std::uint32_t to = next[at[k]]++;
      rids[base + to] = level[k].first;
      keyed[base + to] = level[k].second;
    }
    levelEnds.push_back(static_cast<std::uint32_t>(rids.size()));
    for (std::uint32_t k = base; k < rids.size(); ++k) {
      // A record twice in a level: only through a circle of repeated masters; the levels
      // so far stand, and the next read starts from this one's masters.
      if (!place.emplace(rids[k], k - base).second) {
        if (levelEnds.size() == 1)
          return RowStore::linkedLevels(d, masters, ri, rids, ends, keyed, levelEnds);
        rids.resize(levelEnds[levelEnds.size() - 2]);
        keyed.resize(rids.size());
        ends.resize(ends.size() - count.size());
        levelEnds.pop_back();
        return Status::OK();
      }
    }
  }
  return Status::OK();
}

Status PgRowStore::anyLinked(const TableRef& m, const std::vector<std::int64_t>& masters,
                             const TableRef& d, const RefIntDef& ri,
                             const std::vector<std::int64_t>& except, bool& found) {
  if (!m.dir || !d.dir) return Err(peStorage, "The server store keeps no private rows");
  ENGINE_RETURN_IF_ERROR(lockForWrite(static_cast<Dir*>(d.dir)));
  PgParams params{idList(masters, '{', '}')};
  if (!except.empty()) params.push_back(idList(except, '{', '}'));
  PgResult r;
  ENGINE_RETURN_IF_ERROR(
      exec(anyLinkedSql("unnest($1::bigint[]) j(value)", from(m), from(d), ri,
                        except.empty() ? "" : "unnest($2::bigint[]) x(value)"),
           params, &r));
  found = r.rows() > 0;
  return Status::OK();
}

Status PgRowStore::removeIds(const TableRef& t, const std::vector<std::int64_t>& rids,
                             std::int64_t& removed) {
  removed = 0;
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  ENGINE_RETURN_IF_ERROR(touch(t));
  dropKept(t, std::nullopt);
  PgParams params;
  const std::string cond = ridsIn(rids, params);
  PgResult r;
  ENGINE_RETURN_IF_ERROR(exec("DELETE FROM " + from(t) + " WHERE " + cond, params, &r));
  removed = r.affected();
  noteRemoved(t, rids);
  return Status::OK();
}

// A link whose check this transaction has proven already is not asked again (proven()); the
// others are checked, and the ids deleted, in one statement.
Status PgRowStore::removeIdsUnlinked(const TableRef& t, const std::vector<std::int64_t>& rids,
                                     const std::vector<IdLink>& links, int& which,
                                     std::int64_t& removed) {
  which = -1;
  removed = 0;
  if (links.empty()) return removeIds(t, rids, removed);
  if (!t.dir) return Err(peStorage, "The server store keeps no private rows");
  if (readLinks_.empty()) return removeIdsChecked(t, rids, links, which, removed);
  std::vector<IdLink> left;
  std::vector<int> place;  // of each link left among `links`
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (proven(t, rids, links[i])) continue;
    left.push_back(links[i]);
    place.push_back(static_cast<int>(i));
  }
  if (left.empty()) return removeIds(t, rids, removed);
  ENGINE_RETURN_IF_ERROR(removeIdsChecked(t, rids, left, which, removed));
  if (which >= 0) which = place[static_cast<std::size_t>(which)];
  return Status::OK();
}

// The checks and the delete in one statement, as removeAllUnlinked: both see the same
// records.
Status PgRowStore::removeIdsChecked(const TableRef& t, const std::vector<std::int64_t>& rids,
                                    const std::vector<IdLink>& links, int& which,
                                    std::int64_t& removed) {
  ENGINE_RETURN_IF_ERROR(touch(t));
  dropKept(t, std::nullopt);
  // Counted, not looked for with EXISTS: a delete goes ahead only when nothing refers, so the
  // check reads every link anyway, and planned for a first row it can loop over the whole
  // table once per id (a self-referencing table's run of 65,536 ids: minutes).  With two
  // constraints or more the masters are read from the list once, for all of them (5,000 feeds
  // checked against their portions and feeding times just deleted: 23 ms in place of 30 with
  // as many other feeds' left, 6 in place of 6 with none); with one, the join of the list with
  // both tables costs no more.
  const std::string list = "unnest($1::bigint[]) j(value)";
  const bool shared = links.size() > 1;
  std::string check = "CASE";
  for (std::size_t i = 0; i < links.size(); ++i) {
    const IdLink& l = links[i];
    const bool self = l.detail.def->tid == t.def->tid && l.detail.dir == t.dir;
    const std::string except = self ? "unnest($1::bigint[]) x(value)" : "";
    check += " WHEN (" +
             (shared ? mastersLinkedSql("masters", from(l.detail), *l.ri, except)
                     : "SELECT count(*) FROM (" +
                           linkedRowsSql(list, from(t), from(l.detail), *l.ri, except) + ") s") +
             ") > 0 THEN " + std::to_string(i);
  }
  check += " ELSE -1 END";
  PgParams params{idList(rids, '{', '}')};
  const std::string gone = ridsIn(rids, params, 1);
  PgResult r;
  const std::string masters =
      shared ? "masters AS MATERIALIZED (SELECT m.* FROM " + list + " JOIN " + from(t) +
                   " m ON m.rid = j.value), "
             : "";
  ENGINE_RETURN_IF_ERROR(exec("WITH " + masters + "chk AS (SELECT " + check +
                                  " AS which), del AS (DELETE FROM " + from(t) + " WHERE " + gone +
                                  " AND (SELECT which FROM chk) < 0 "
                                  "RETURNING 1) SELECT (SELECT which FROM chk), "
                                  "(SELECT count(*) FROM del)",
                              params, &r));
  which = static_cast<int>(r.int64(0, 0));
  removed = r.int64(0, 1);
  if (which < 0) noteRemoved(t, rids);
  return Status::OK();
}

// --- What the transaction knows of its links -------------------------------------
// A delete of masters checks that no detail refers to them.  Once linked() has read, in
// this write transaction and while it held the directory's state row (no other writer gets
// in), every detail of those masters through a constraint, and every one of those details
// has since been deleted by id in this transaction, with nothing inserted or updated
// meanwhile, none is left: that constraint's check is not asked of the server.  Anything
// else that writes, ends or undoes part of the transaction drops what is known, and then
// the check runs as always.  A table that refers to itself is always checked.

void PgRowStore::forgetLinks() { readLinks_.clear(); }

namespace {
// A set of ids to look up.  Ids that lie close together (a span at most 64 times their
// number, as a level of a purge's records) are marked in a bitmap of the span, a bit an id:
// no sorting, and no more memory than the list; others are sorted.
class IdSet {
 public:
  explicit IdSet(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    least_ = *lo;
    width_ = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
    if (width_ / 64 < ids.size()) {
      bits_.assign(width_ / 64 + 1, 0);
      for (std::int64_t id : ids) {
        const std::uint64_t at = offset(id);
        bits_[at / 64] |= std::uint64_t{1} << (at % 64);
      }
    } else {
      sorted_ = ids;
      std::sort(sorted_.begin(), sorted_.end());
    }
  }
  bool has(std::int64_t id) const {
    if (!bits_.empty()) {
      const std::uint64_t at = offset(id);
      return id >= least_ && at <= width_ && (bits_[at / 64] >> (at % 64) & 1);
    }
    return std::binary_search(sorted_.begin(), sorted_.end(), id);
  }

 private:
  std::uint64_t offset(std::int64_t id) const {
    return static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(least_);
  }
  std::int64_t least_ = 0;
  std::uint64_t width_ = 0;  // the span less one
  std::vector<std::uint64_t> bits_;
  std::vector<std::int64_t> sorted_;
};
}  // namespace

void PgRowStore::noteLinked(const TableRef& m, const std::vector<std::int64_t>& masters,
                            const TableRef& d, const RefIntDef& ri,
                            const std::vector<std::int64_t>& details) {
  const auto* dir = static_cast<const Dir*>(d.dir);
  if (m.dir != d.dir || m.def->tid == d.def->tid || !isLocked(dir)) return;
  auto it = std::find_if(readLinks_.begin(), readLinks_.end(), [&](const ReadLink& k) {
    return k.dir == dir && k.masterTid == m.def->tid && k.detailTid == d.def->tid &&
           k.constraint == ri.name;
  });
  if (it == readLinks_.end()) {
    readLinks_.push_back({dir, m.def->tid, d.def->tid, ri.name, {}, {}});
    it = readLinks_.end() - 1;
  }
  it->masters.insert(it->masters.end(), masters.begin(), masters.end());
  it->details.insert(it->details.end(), details.begin(), details.end());
}

// The ids deleted from t are struck off the details read there that are still to go.
void PgRowStore::noteRemoved(const TableRef& t, const std::vector<std::int64_t>& rids) {
  const auto* dir = static_cast<const Dir*>(t.dir);
  std::optional<IdSet> gone;
  for (ReadLink& k : readLinks_) {
    if (k.dir != dir || k.detailTid != t.def->tid || k.details.empty()) continue;
    if (!gone) gone.emplace(rids);
    k.details.erase(std::remove_if(k.details.begin(), k.details.end(),
                                   [&](std::int64_t id) { return gone->has(id); }),
                    k.details.end());
    if (k.details.empty()) std::vector<std::int64_t>().swap(k.details);  // its room, too
  }
}

bool PgRowStore::proven(const TableRef& t, const std::vector<std::int64_t>& rids, const IdLink& l) {
  const auto* dir = static_cast<const Dir*>(t.dir);
  const int tid = t.def->tid;
  if (l.detail.dir != t.dir || l.detail.def->tid == tid || !isLocked(dir)) return false;
  const int detailTid = l.detail.def->tid;
  auto k = std::find_if(readLinks_.begin(), readLinks_.end(), [&](const ReadLink& x) {
    return x.dir == dir && x.masterTid == tid && x.detailTid == detailTid &&
           x.constraint == l.ri->name;
  });
  if (k == readLinks_.end() || !k->details.empty()) return false;
  const IdSet read(k->masters);
  return std::all_of(rids.begin(), rids.end(), [&](std::int64_t id) { return read.has(id); });
}

}  // namespace engine::detail
