#include "engine/cursor.h"

#include <algorithm>
#include <array>

#include "cursor_impl.h"
#include "engine/errors.h"
#include "names.h"

namespace engine {
namespace detail {
namespace {

using Row = std::vector<Value>;

// Blank sorts first; texts by bytes (SQLite's BINARY); numbers numerically.
int compareValues(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.isBlank() || b.isBlank()) return a.isBlank() == b.isBlank() ? 0 : a.isBlank() ? -1 : 1;
  const bool an = a.kind() == K::Integer || a.kind() == K::Number || a.kind() == K::Logical;
  const bool bn = b.kind() == K::Integer || b.kind() == K::Number || b.kind() == K::Logical;
  if (an && bn) {
    if (a.kind() == K::Integer && b.kind() == K::Integer) {
      return a.asInteger() < b.asInteger() ? -1 : a.asInteger() > b.asInteger();
    }
    return a.asNumber() < b.asNumber() ? -1 : a.asNumber() > b.asNumber();
  }
  if (an != bn) return an ? -1 : 1;  // SQLite: numbers before texts
  int c = a.asString().compare(b.asString());
  return c < 0 ? -1 : c > 0;
}

const TableDef& refIntDef() {
  static const TableDef* def = [] {
    auto* t = new TableDef;
    t->tid = -1;
    t->name = "RefInt";
    t->file = "REFINT.DB";
    for (const char* n :
         {"infoHeader", "Slave", "OtherTable", "aiThisTabField", "aiOthTabField", "RefName"}) {
      t->fields.push_back(FieldDef{n, FieldType::Alpha, 255, {}});
    }
    return t;
  }();
  return *def;
}

std::string selectColumns(const TableDef& t) {
  std::string cols;
  for (size_t i = 0; i < t.fields.size(); ++i) cols += (i ? ", " : "") + TableDef::column(i);
  return cols;
}

std::string describeValues(const TableDef& t, const std::vector<int>& pos, const Row& rec) {
  std::string out;
  for (size_t i = 0; i < pos.size(); ++i) {
    out += (i ? ", " : "") + t.fields[pos[i]].name + " = " + rec[pos[i]].asString();
  }
  return out;
}

bool complete(const std::vector<int>& pos, const Row& rec) {
  for (int p : pos) {
    if (rec[p].isBlank()) return false;
  }
  return true;
}

// True when some record of table `from` has exactly `values` in fields `pos`.
Status exists(SessionImpl& s, const std::string& from, const std::vector<int>& pos,
              const std::vector<Value>& values, bool& found) {
  std::string sql = "SELECT 1 FROM " + from + " WHERE ";
  for (size_t i = 0; i < pos.size(); ++i) {
    sql += (i ? " AND " : "") + TableDef::column(pos[i]) + " = ?";
  }
  sql += " LIMIT 1";
  Status st;
  Stmt q = s.conn().prepare(sql, st);
  if (!st.ok()) return st;
  for (size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i + 1), values[i]);
  int rc = q.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return stepError(s.conn().db(), rc, "lookup");
  found = rc == SQLITE_ROW;
  return Status::OK();
}

std::vector<Value> pick(const std::vector<int>& pos, const Row& rec) {
  std::vector<Value> out;
  for (int p : pos) out.push_back(rec[p]);
  return out;
}

// A stored record of t must have its masters: every constraint whose link
// fields are all non-blank names an existing master record.
Status checkMasters(SessionImpl& s, DirLink& d, const TableDef& t, const Row& rec) {
  for (const auto& ri : t.refints) {
    if (!complete(ri.detailFields, rec)) continue;  // a blank link field refers to no master
    auto master = d.catalog->find(ri.masterTable);
    if (!master) return Err(peStorage, "Constraint " + ri.name + " names a missing table");
    bool found = false;
    ENGINE_RETURN_IF_ERROR(exists(s, d.schema + "." + master->sqlTable(), ri.masterFields,
                                  pick(ri.detailFields, rec), found));
    if (!found) {
      return Err(peMasterMissing, "No master record in " + master->file + " for this " + t.file +
                                      " record (" + ri.name + ": " +
                                      describeValues(t, ri.detailFields, rec) + ")");
    }
  }
  return Status::OK();
}

// No record may still refer to the master values that `rec` had in t.
Status checkNoDetails(SessionImpl& s, DirLink& d, const TableDef& t, const Row& rec,
                      const Row* replacement, const char* action) {
  for (const auto& ref : d.catalog->referencing(t)) {
    const auto& ri = *ref.refint;
    if (!complete(ri.masterFields, rec)) continue;  // blank link values have no details
    if (replacement && pick(ri.masterFields, *replacement) == pick(ri.masterFields, rec)) continue;
    bool found = false;
    ENGINE_RETURN_IF_ERROR(exists(s, d.schema + "." + ref.detail->sqlTable(), ri.detailFields,
                                  pick(ri.masterFields, rec), found));
    if (found) {
      return Err(peDetailRecordsExist, std::string("Cannot ") + action + " the " + t.file +
                                           " record: detail records exist in " + ref.detail->file +
                                           " (" + ri.name + ")");
    }
  }
  return Status::OK();
}

Status keyTaken(SessionImpl& s, const std::string& from, const TableDef& t, const Row& rec,
                std::int64_t exceptRid, bool& taken) {
  // Unkeyed tables: a record equal in every field counts as the same record.
  const int n = t.keyCount > 0 ? t.keyCount : static_cast<int>(t.fields.size());
  std::string sql = "SELECT 1 FROM " + from + " WHERE ";
  for (int i = 0; i < n; ++i) sql += (i ? " AND " : "") + TableDef::column(i) + " IS ?";
  sql += " AND rid <> ? LIMIT 1";
  Status st;
  Stmt q = s.conn().prepare(sql, st);
  if (!st.ok()) return st;
  for (int i = 0; i < n; ++i) q.bind(i + 1, rec[i]);
  q.bindInt(n + 1, exceptRid);
  int rc = q.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return stepError(s.conn().db(), rc, "key lookup");
  taken = rc == SQLITE_ROW;
  return Status::OK();
}

std::string keyText(const TableDef& t, const Row& rec) {
  std::string out;
  for (int i = 0; i < t.keyCount; ++i) out += (i ? ", " : "") + rec[i].asString();
  return out;
}

}  // namespace

// --- Opening and closing ------------------------------------------------------

Status CursorImpl::notOpen() const { return Err(peNotOpen, "The cursor is not open"); }

Status CursorImpl::writable() const {
  if (!open_) return notOpen();
  if (isPrivate()) return Err(peReadOnly, "The referential-integrity rows cannot be changed");
  return Status::OK();
}

void CursorImpl::clearPosition() {
  rows_.clear();
  complete_ = false;
  located_ = false;
  pos_ = -1;
  rid_ = anchorRid_ = 0;
  anchorKey_.clear();
  bot_ = eot_ = false;
  recValid_ = dirty_ = isNew_ = false;
  rec_.clear();
  orig_.clear();
}

Status CursorImpl::open(std::shared_ptr<SessionImpl> s, const std::string& name) {
  close();
  DirLink* d = nullptr;
  std::shared_ptr<const TableDef> def;
  ENGINE_RETURN_IF_ERROR(s->resolve(name, d, def));
  ENGINE_RETURN_IF_ERROR(s->openTable(*d, *def, this));
  s_ = std::move(s);
  dir_ = d;
  def_ = std::move(def);
  from_ = d->schema + "." + def_->sqlTable();
  fullName_ = s_->fullName(*d, *def_);
  open_ = true;
  edit_ = batch_ = false;
  criteria_.clear();
  where_.clear();
  binds_.clear();
  clearPosition();
  needHome_ = true;
  s_->addCursor(this);
  return Status::OK();
}

Status CursorImpl::attach(CursorImpl& other) {
  if (&other == this) return open_ ? Status::OK() : notOpen();
  if (!other.open_) return Err(peNotOpen, "The cursor to attach to is not open");
  ENGINE_RETURN_IF_ERROR(other.current());
  close();
  if (!other.isPrivate())
    ENGINE_RETURN_IF_ERROR(other.s_->openTable(*other.dir_, *other.def_, this));
  s_ = other.s_;
  dir_ = other.dir_;
  def_ = other.def_;
  from_ = other.from_;
  fullName_ = other.fullName_;
  enum_ = other.enum_;
  if (enum_) s_->enumRefs[enum_]++;
  criteria_ = other.criteria_;
  where_ = other.where_;
  binds_ = other.binds_;
  clearPosition();
  needHome_ = other.needHome_;
  // On another cursor's new record this one waits for it to be posted, and
  // never stands on the record the other stood on before the insert.
  awaited_.reset();
  if (other.isNew_) {
    if (!other.newRid_) other.newRid_ = std::make_shared<std::int64_t>(0);
    awaited_ = other.newRid_;
  } else if (other.awaited_ && *other.awaited_ == 0) {
    awaited_ = other.awaited_;
  }
  rid_ = other.isNew_ ? 0 : other.rid_;
  anchorRid_ = other.isNew_ ? 0 : other.anchorRid_;
  if (!other.isNew_) anchorKey_ = other.anchorKey_;
  if (!other.isNew_ && other.recValid_) {
    rec_ = orig_ = other.orig_;
    recValid_ = true;
    recStamp_ = other.recStamp_;
  }
  if (!other.isNew_ && other.located_ && other.rowsStamp_ == stamp()) {
    rows_ = other.rows_;
    complete_ = other.complete_;
    pos_ = other.pos_;
    rowsStamp_ = other.rowsStamp_;
    located_ = true;
  }
  bot_ = other.bot_;
  eot_ = other.eot_;
  edit_ = other.edit_;
  batch_ = false;
  lockedRid_ = 0;
  open_ = true;
  s_->addCursor(this);
  return Status::OK();
}

Status CursorImpl::close() {
  if (!open_) return Status::OK();
  Status st;
  if (dirty_) st = postRecord();
  settleNew(-1);
  awaited_.reset();
  dropLock();
  if (isPrivate()) {
    if (enum_ && --s_->enumRefs[enum_] <= 0) {
      s_->enumRefs.erase(enum_);
      Status ignored;
      Stmt q = s_->conn().prepare("DELETE FROM main.ri_rows WHERE enum = ?", ignored);
      if (ignored.ok()) {
        q.bindInt(1, enum_);
        q.step();
      }
    }
  } else {
    s_->closeTable(*dir_, def_->tid, this);
  }
  s_->removeCursor(this);
  open_ = false;
  clearPosition();
  edit_ = batch_ = false;
  enum_ = 0;
  dir_ = nullptr;
  def_.reset();
  auto keep = std::move(s_);  // the session may end with its last cursor
  s_.reset();
  return st;
}

// --- Position ---------------------------------------------------------------

std::string CursorImpl::keyColumns() const {
  std::string out;
  for (int i = 0; i < def_->keyCount; ++i) out += ", " + TableDef::column(i);
  return out;
}

std::string CursorImpl::order() const {
  std::string out;
  for (int i = 0; i < def_->keyCount; ++i) out += TableDef::column(i) + ", ";
  return out + "rid";
}

void CursorImpl::bindFilter(Stmt& q, int first) const {
  for (size_t i = 0; i < binds_.size(); ++i) q.bind(first + static_cast<int>(i), binds_[i]);
}

Status CursorImpl::fetchChunk(std::vector<Row>* keys) {
  const size_t n = std::max<size_t>(64, rows_.size());
  Status st;
  Stmt q = s_->conn().prepare("SELECT rid" + keyColumns() + " FROM " + from_ + " WHERE " + where() +
                                  " ORDER BY " + order() + " LIMIT ? OFFSET ?",
                              st);
  if (!st.ok()) return st;
  bindFilter(q);
  const int next = static_cast<int>(binds_.size()) + 1;
  q.bindInt(next, static_cast<sqlite3_int64>(n));
  q.bindInt(next + 1, static_cast<sqlite3_int64>(rows_.size()));
  size_t got = 0;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    rows_.push_back(q.int64(0));
    if (keys) {
      Row k;
      for (int i = 0; i < def_->keyCount; ++i) k.push_back(q.value(i + 1, def_->fields[i]));
      keys->push_back(std::move(k));
    }
    ++got;
  }
  if (rc != SQLITE_DONE) return stepError(s_->conn().db(), rc, "Reading " + def_->file);
  if (got < n) complete_ = true;
  return Status::OK();
}

Status CursorImpl::ensure(size_t index) {
  while (rows_.size() <= index && !complete_) ENGINE_RETURN_IF_ERROR(fetchChunk(nullptr));
  return Status::OK();
}

Status CursorImpl::load(std::int64_t rid, bool& found) {
  Status st;
  Stmt q = s_->conn().prepare(
      "SELECT " + selectColumns(*def_) + " FROM " + from_ + " WHERE rid = ?", st);
  if (!st.ok()) return st;
  q.bindInt(1, rid);
  int rc = q.step();
  if (rc == SQLITE_DONE) {
    found = false;
    return Status::OK();
  }
  if (rc != SQLITE_ROW) return stepError(s_->conn().db(), rc, "Reading " + def_->file);
  found = true;
  rec_.resize(def_->fields.size());
  for (size_t i = 0; i < def_->fields.size(); ++i) {
    rec_[i] = q.value(static_cast<int>(i), def_->fields[i]);
  }
  orig_ = rec_;
  anchorKey_.assign(rec_.begin(), rec_.begin() + def_->keyCount);
  recValid_ = true;
  recStamp_ = stamp();
  return Status::OK();
}

Status CursorImpl::land(size_t index) {
  pos_ = static_cast<long>(index);
  rid_ = anchorRid_ = rows_[index];
  bot_ = eot_ = false;
  dirty_ = isNew_ = false;
  bool found = false;
  ENGINE_RETURN_IF_ERROR(load(rid_, found));
  if (!found) {  // cannot happen while rows_ is fresh; be safe
    rid_ = 0;
    located_ = false;
  }
  return Status::OK();
}

Status CursorImpl::locate() {
  Stamp now = stamp();
  if (located_ && now == rowsStamp_) return Status::OK();
  rows_.clear();
  complete_ = false;
  rowsStamp_ = now;
  located_ = true;
  pos_ = -1;
  if (anchorRid_ == 0) return Status::OK();
  // Read chunks until the anchor record turns up, or the first record after it.
  auto after = [&](const Row& key, std::int64_t rid) {
    for (int i = 0; i < def_->keyCount; ++i) {
      int c =
          compareValues(key[i], i < static_cast<int>(anchorKey_.size()) ? anchorKey_[i] : Value());
      if (c != 0) return c > 0;
    }
    return rid > anchorRid_;
  };
  while (!complete_) {
    size_t start = rows_.size();
    std::vector<Row> keys;
    ENGINE_RETURN_IF_ERROR(fetchChunk(&keys));
    for (size_t i = start; i < rows_.size(); ++i) {
      if (rows_[i] == anchorRid_) {
        pos_ = static_cast<long>(i);
        rid_ = anchorRid_;
        return Status::OK();
      }
      if (after(keys[i - start], rows_[i])) {
        if (!dirty_) return land(i);
        pos_ = static_cast<long>(i);  // keep unposted changes; place before record i
        return Status::OK();
      }
    }
  }
  if (rows_.empty()) {
    rid_ = anchorRid_ = 0;
    eot_ = true;
    recValid_ = false;
    return Status::OK();
  }
  if (dirty_) {
    pos_ = static_cast<long>(rows_.size()) - 1;
    return Status::OK();
  }
  return land(rows_.size() - 1);
}

Status CursorImpl::current() {
  if (!open_) return notOpen();
  if (needHome_) {
    needHome_ = false;
    ENGINE_RETURN_IF_ERROR(home());
  }
  if (isNew_) return Status::OK();
  if (awaited_) {
    if (*awaited_ == 0) return Status::OK();  // the other cursor's new record is not posted yet
    if (*awaited_ > 0) {
      rid_ = anchorRid_ = *awaited_;
      recValid_ = located_ = false;
    }
    awaited_.reset();
  }
  if (rid_ == 0) return anchorRid_ ? locate() : Status::OK();
  Stamp now = stamp();
  if (recValid_ && now == recStamp_) return Status::OK();
  if (dirty_) {
    recStamp_ = now;
    return Status::OK();
  }
  bool found = false;
  ENGINE_RETURN_IF_ERROR(load(rid_, found));
  if (!found) {  // deleted through another cursor or session: move on to the next
    rid_ = 0;
    recValid_ = false;
    located_ = false;
    ENGINE_RETURN_IF_ERROR(locate());
  }
  return Status::OK();
}

bool CursorImpl::hasCurrent() { return current().ok() && (rid_ != 0 || isNew_); }

Status CursorImpl::leaveRecord() {
  if (awaited_ && *awaited_ == 0) awaited_.reset();  // moving off a record not posted yet
  if (isNew_ && !dirty_) {  // a new record nobody filled in is dropped
    settleNew(-1);
    isNew_ = false;
    rid_ = anchorRid_ = ridBeforeNew_;
    recValid_ = false;
    located_ = false;
    return Status::OK();
  }
  if (dirty_ || isNew_) return postRecord();
  return Status::OK();
}

void CursorImpl::dropLock() {
  if (lockedRid_ && dir_) s_->unlockRecord(*dir_, def_->tid, lockedRid_);
  lockedRid_ = 0;
}

Status CursorImpl::home() {
  if (!open_) return notOpen();
  needHome_ = false;
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  rid_ = anchorRid_ = 0;
  located_ = false;
  ENGINE_RETURN_IF_ERROR(locate());
  ENGINE_RETURN_IF_ERROR(ensure(0));
  dropLock();
  if (rows_.empty()) {
    pos_ = -1;
    bot_ = eot_ = true;
    recValid_ = false;
    rec_.assign(def_->fields.size(), Value());
    return Status::OK();
  }
  return land(0);
}

Status CursorImpl::end() {
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(current());
  ENGINE_RETURN_IF_ERROR(locate());
  while (!complete_) ENGINE_RETURN_IF_ERROR(fetchChunk(nullptr));
  if (rows_.empty()) return home();
  dropLock();
  return land(rows_.size() - 1);
}

Status CursorImpl::next() {
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(current());
  ENGINE_RETURN_IF_ERROR(locate());
  const size_t target = static_cast<size_t>(pos_ + 1);
  ENGINE_RETURN_IF_ERROR(ensure(target));
  if (target >= rows_.size()) {
    eot_ = true;
    return Err(peEndOfTable, "At the end of " + def_->file);
  }
  dropLock();
  return land(target);
}

Status CursorImpl::prior() {
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(current());
  ENGINE_RETURN_IF_ERROR(locate());
  if (pos_ <= 0) {
    bot_ = true;
    return Err(peEndOfTable, "At the beginning of " + def_->file);
  }
  dropLock();
  return land(static_cast<size_t>(pos_ - 1));
}

Status CursorImpl::moveTo(longInt n) {
  if (!open_) return notOpen();
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(current());
  ENGINE_RETURN_IF_ERROR(locate());
  if (n >= 1) ENGINE_RETURN_IF_ERROR(ensure(static_cast<size_t>(n - 1)));
  if (n < 1 || static_cast<size_t>(n) > rows_.size()) {
    return Err(peOutOfRange, "No record number " + std::to_string(n) + " in " + def_->file + " (" +
                                 std::to_string(rows_.size()) + " records visible)");
  }
  if (rows_[n - 1] == rid_ && !isNew_) return Status::OK();
  dropLock();
  return land(static_cast<size_t>(n - 1));
}

bool CursorImpl::bot() {
  if (!current().ok()) return false;
  return bot_;
}

bool CursorImpl::eot() {
  if (!current().ok()) return true;
  return eot_;
}

Status CursorImpl::atLast(bool& out) {
  out = false;
  ENGINE_RETURN_IF_ERROR(current());
  if (isNew_ || rid_ == 0) return Status::OK();
  ENGINE_RETURN_IF_ERROR(locate());
  if (pos_ < 0) return Status::OK();
  ENGINE_RETURN_IF_ERROR(ensure(static_cast<size_t>(pos_ + 1)));
  out = static_cast<size_t>(pos_ + 1) >= rows_.size();
  return Status::OK();
}

Status CursorImpl::recNo(longInt& out) {
  out = 0;
  ENGINE_RETURN_IF_ERROR(current());
  if (isNew_ || rid_ == 0) return Status::OK();
  ENGINE_RETURN_IF_ERROR(locate());
  out = static_cast<longInt>(pos_ + 1);
  return Status::OK();
}

Status CursorImpl::nRecords(longInt& out) {
  if (!open_) return notOpen();
  return countVisible("*", out);
}

// count(what) over the visible records.
Status CursorImpl::countVisible(const std::string& what, longInt& out) {
  Status st;
  Stmt q = s_->conn().prepare("SELECT count(" + what + ") FROM " + from_ + " WHERE " + where(), st);
  if (!st.ok()) return st;
  bindFilter(q);
  int rc = q.step();
  if (rc != SQLITE_ROW) return stepError(s_->conn().db(), rc, "Counting " + def_->file);
  out = static_cast<longInt>(q.int64(0));
  return Status::OK();
}

Status CursorImpl::cCount(int pos, longInt& out) {
  out = 0;
  if (!open_) return notOpen();
  if (pos < 0 || pos >= static_cast<int>(def_->fields.size())) {
    return Err(peNoSuchField, "No field number " + std::to_string(pos + 1) + " in " + def_->file);
  }
  return countVisible(TableDef::column(pos), out);
}

// --- Filters ----------------------------------------------------------------

Status CursorImpl::setFilter(const std::string* indexName, const Criteria& criteria) {
  if (!open_) return notOpen();
  if (indexName) {
    bool found = false;
    if (indexName->empty()) {
      found = def_->keyCount > 0;
      if (!found)
        return Err(peNoSuchIndex, "Table " + def_->file + " has no primary index (no key)");
    }
    for (const auto& ix : def_->indexes) found = found || iequals(ix.name, *indexName);
    for (const auto& ri : def_->refints) found = found || iequals(ri.name, *indexName);
    if (!found) return Err(peNoSuchIndex, "Table " + def_->file + " has no index " + *indexName);
  }
  std::string where;
  std::vector<Value> binds;
  if (isPrivate()) {
    where = "enum = ?";
    binds.push_back(Value(static_cast<std::int64_t>(enum_)));
  }
  for (const auto& [name, text] : criteria) {
    int pos = def_->fieldIndex(name);
    if (pos < 0) return Err(peNoSuchField, "No field " + name + " in " + def_->file);
    const FieldDef& f = def_->fields[pos];
    std::string cond = TableDef::column(pos);
    // "Blank" matches blank; "\"text\"" matches exactly text; any other text matches itself.
    std::string exact = text;
    bool blank = iequals(text, "Blank");
    if (!blank && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      exact = text.substr(1, text.size() - 2);
    }
    blank = blank || exact.empty();
    if (blank) {
      cond += " IS NULL";
    } else {
      Value v(exact);
      if (f.type != FieldType::Alpha) {  // read as the field's type
        Status c = coerce(f, Value(exact), v);
        if (!c.ok()) {
          return Err(peBadFilter, "Criterion " + text + " cannot match field " + f.name + " (" +
                                      typeText(f) + ")");
        }
      }
      cond += " = ?";
      binds.push_back(v);
    }
    where += (where.empty() ? "" : " AND ") + cond;
  }
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  dropLock();
  criteria_ = criteria;
  where_ = std::move(where);
  binds_ = std::move(binds);
  ++filterGen_;
  clearPosition();
  needHome_ = true;
  return Status::OK();
}

Status CursorImpl::dropFilter() {
  if (!open_) return notOpen();
  ENGINE_RETURN_IF_ERROR(current());
  criteria_.clear();
  where_.clear();
  binds_.clear();
  if (isPrivate()) {
    where_ = "enum = ?";
    binds_.push_back(Value(static_cast<std::int64_t>(enum_)));
  }
  ++filterGen_;
  located_ = false;
  return Status::OK();
}

// --- Fields and edits -----------------------------------------------------------

std::vector<FieldInfo> CursorImpl::fields() const {
  std::vector<FieldInfo> out;
  if (!def_) return out;
  for (const auto& f : def_->fields) out.push_back(FieldInfo{f.name, f.type, f.size});
  return out;
}

Status CursorImpl::field(int pos, Value& out) {
  out = Value();
  ENGINE_RETURN_IF_ERROR(current());
  if (pos < 0 || pos >= static_cast<int>(def_->fields.size())) {
    return Err(peNoSuchField, "No field number " + std::to_string(pos + 1) + " in " + def_->file);
  }
  if ((rid_ != 0 || isNew_) && pos < static_cast<int>(rec_.size())) out = rec_[pos];
  return Status::OK();
}

Status CursorImpl::edit() {
  if (!open_) return notOpen();
  edit_ = true;
  return Status::OK();
}

Status CursorImpl::setField(int pos, const Value& v) {
  ENGINE_RETURN_IF_ERROR(writable());
  if (!edit_) return Err(peNotInEditMode, "The cursor on " + def_->file + " is not in edit mode");
  ENGINE_RETURN_IF_ERROR(current());
  if (pos < 0 || pos >= static_cast<int>(def_->fields.size())) {
    return Err(peNoSuchField, "No field number " + std::to_string(pos + 1) + " in " + def_->file);
  }
  if (!isNew_ && rid_ == 0) return noCurrent();
  Value stored;
  ENGINE_RETURN_IF_ERROR(coerce(def_->fields[pos], v, stored));
  if (!isNew_ && lockedRid_ != rid_) ENGINE_RETURN_IF_ERROR(lockRecord());
  rec_[pos] = stored;
  dirty_ = true;
  return Status::OK();
}

Status CursorImpl::insertRecord() {
  ENGINE_RETURN_IF_ERROR(writable());
  ENGINE_RETURN_IF_ERROR(current());
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  dropLock();
  ridBeforeNew_ = rid_;
  isNew_ = true;
  newRid_.reset();
  dirty_ = false;
  edit_ = true;
  rec_.assign(def_->fields.size(), Value());
  return Status::OK();
}

void CursorImpl::settleNew(std::int64_t rid) {
  if (newRid_) *newRid_ = rid;
  newRid_.reset();
}

Status CursorImpl::noCurrent() const {
  if (awaited_ && *awaited_ == 0)
    return Err(peNoCurrentRecord, "The new record in " + def_->file + " is not stored yet");
  return Err(peNoCurrentRecord, "No current record in " + def_->file);
}

Status CursorImpl::insertRow(const std::vector<Value>& rec, std::int64_t& rid) {
  if (def_->keyCount > 0) {
    bool taken = false;
    ENGINE_RETURN_IF_ERROR(keyTaken(*s_, from_, *def_, rec, 0, taken));
    if (taken) {
      return Err(peKeyViol,
                 "A record with key " + keyText(*def_, rec) + " already exists in " + def_->file);
    }
  }
  std::string cols, marks;
  for (size_t i = 0; i < def_->fields.size(); ++i) {
    cols += (i ? ", " : "") + TableDef::column(i);
    marks += i ? ", ?" : "?";
  }
  Status st;
  {
    Stmt q =
        s_->conn().prepare("INSERT INTO " + from_ + " (" + cols + ") VALUES (" + marks + ")", st);
    if (!st.ok()) return st;
    for (size_t i = 0; i < rec.size(); ++i) q.bind(static_cast<int>(i + 1), rec[i]);
    int rc = q.step();
    if (rc != SQLITE_DONE) return stepError(s_->conn().db(), rc, "Storing into " + def_->file);
  }
  rid = sqlite3_last_insert_rowid(s_->conn().db());
  return checkMasters(*s_, *dir_, *def_, rec);
}

Status CursorImpl::updateRow() {
  ENGINE_RETURN_IF_ERROR(s_->checkRecordFree(*dir_, *def_, rid_, this));
  bool keyChanged = false;
  for (int i = 0; i < def_->keyCount; ++i) keyChanged = keyChanged || !(rec_[i] == orig_[i]);
  if (keyChanged) {
    bool taken = false;
    ENGINE_RETURN_IF_ERROR(keyTaken(*s_, from_, *def_, rec_, rid_, taken));
    if (taken) {
      return Err(peKeyViol,
                 "A record with key " + keyText(*def_, rec_) + " already exists in " + def_->file);
    }
  }
  std::string sets;
  for (size_t i = 0; i < def_->fields.size(); ++i)
    sets += (i ? ", " : "") + TableDef::column(i) + " = ?";
  Status st;
  {
    Stmt q = s_->conn().prepare("UPDATE " + from_ + " SET " + sets + " WHERE rid = ?", st);
    if (!st.ok()) return st;
    for (size_t i = 0; i < rec_.size(); ++i) q.bind(static_cast<int>(i + 1), rec_[i]);
    q.bindInt(static_cast<int>(rec_.size() + 1), rid_);
    int rc = q.step();
    if (rc != SQLITE_DONE) return stepError(s_->conn().db(), rc, "Storing into " + def_->file);
  }
  if (sqlite3_changes(s_->conn().db()) == 0) {
    return Err(peNoCurrentRecord, "The record was deleted by another user");
  }
  ENGINE_RETURN_IF_ERROR(checkMasters(*s_, *dir_, *def_, rec_));
  return checkNoDetails(*s_, *dir_, *def_, orig_, &rec_, "change the link fields of");
}

Status CursorImpl::postRecord() {
  ENGINE_RETURN_IF_ERROR(writable());
  if (!isNew_ && !dirty_) return Status::OK();
  if (isNew_) {
    std::int64_t rid = 0;
    ENGINE_RETURN_IF_ERROR(s_->write(dir_, def_.get(), [&] { return insertRow(rec_, rid); }));
    isNew_ = dirty_ = false;
    rid_ = anchorRid_ = rid;
    settleNew(rid);
  } else {
    ENGINE_RETURN_IF_ERROR(s_->write(dir_, def_.get(), [&] { return updateRow(); }));
    dirty_ = false;
  }
  orig_ = rec_;
  anchorKey_.assign(rec_.begin(), rec_.begin() + def_->keyCount);
  recValid_ = true;
  recStamp_ = stamp();
  located_ = false;
  return Status::OK();
}

Status CursorImpl::insertValues(const std::vector<Value>& values) {
  ENGINE_RETURN_IF_ERROR(writable());
  if (values.size() != def_->fields.size()) {
    return Err(peArgument, "Expected " + std::to_string(def_->fields.size()) + " values");
  }
  std::vector<Value> rec(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ENGINE_RETURN_IF_ERROR(coerce(def_->fields[i], values[i], rec[i]));
  }
  std::int64_t rid = 0;
  return s_->write(dir_, def_.get(), [&] { return insertRow(rec, rid); });
}

Status CursorImpl::cancelEdit() {
  if (!open_) return notOpen();
  if (isNew_) {
    settleNew(-1);
    isNew_ = dirty_ = false;
    rid_ = anchorRid_ = ridBeforeNew_;
    recValid_ = false;
    located_ = false;
    return Status::OK();
  }
  if (dirty_) {
    rec_ = orig_;
    dirty_ = false;
    recValid_ = false;  // read the stored record again
  }
  return Status::OK();
}

Status CursorImpl::endEdit() {
  if (!open_) return notOpen();
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  edit_ = false;
  dropLock();
  return Status::OK();
}

Status CursorImpl::lockRecord() {
  ENGINE_RETURN_IF_ERROR(writable());
  ENGINE_RETURN_IF_ERROR(current());
  if (isNew_) return Status::OK();  // nothing stored to lock yet
  if (rid_ == 0) return noCurrent();
  if (lockedRid_ == rid_) return Status::OK();
  dropLock();
  ENGINE_RETURN_IF_ERROR(s_->lockRecord(*dir_, *def_, rid_, this));
  lockedRid_ = rid_;
  if (!dirty_) {  // the record may have changed, or gone, while it was free
    bool found = false;
    Status st = load(rid_, found);
    if (!st.ok() || !found) {
      dropLock();
      return st.ok() ? Err(peNoCurrentRecord, "The record was deleted by another user") : st;
    }
  }
  return Status::OK();
}

Status CursorImpl::unlockRecord() {
  if (!open_) return notOpen();
  if (dirty_ || isNew_) ENGINE_RETURN_IF_ERROR(leaveRecord());
  dropLock();
  return Status::OK();
}

Status CursorImpl::setBatch(bool on) {
  if (!open_) return notOpen();
  batch_ = on;
  if (!on) {
    if (dirty_) ENGINE_RETURN_IF_ERROR(postRecord());
    dropLock();
  }
  return Status::OK();
}

Status CursorImpl::lockTable(const std::string& kind) {
  ENGINE_RETURN_IF_ERROR(writable());
  const bool exclusive = iequals(kind, "Exclusive");
  if (!exclusive && !iequals(kind, "Write")) {
    return Err(peArgument, "Unknown lock kind \"" + kind + "\" (Write or Exclusive)");
  }
  return s_->lockTable(*dir_, *def_, exclusive, this);
}

Status CursorImpl::unlockTable(const std::string& kind) {
  ENGINE_RETURN_IF_ERROR(writable());
  const bool exclusive = iequals(kind, "Exclusive");
  if (!exclusive && !iequals(kind, "Write")) {
    return Err(peArgument, "Unknown lock kind \"" + kind + "\" (Write or Exclusive)");
  }
  return s_->unlockTable(*dir_, *def_, exclusive);
}

Status CursorImpl::deleteRecord() {
  ENGINE_RETURN_IF_ERROR(writable());
  ENGINE_RETURN_IF_ERROR(current());
  if (isNew_) return cancelEdit();  // an unsaved record is simply dropped
  if (rid_ == 0) return noCurrent();
  const std::int64_t rid = rid_;
  Status st = s_->write(dir_, def_.get(), [&]() -> Status {
    ENGINE_RETURN_IF_ERROR(s_->checkRecordFree(*dir_, *def_, rid, this));
    Status pst;
    {
      Stmt q = s_->conn().prepare("DELETE FROM " + from_ + " WHERE rid = ?", pst);
      if (!pst.ok()) return pst;
      q.bindInt(1, rid);
      int rc = q.step();
      if (rc != SQLITE_DONE) return stepError(s_->conn().db(), rc, "Deleting from " + def_->file);
    }
    if (sqlite3_changes(s_->conn().db()) == 0) {
      return Err(peNoCurrentRecord, "The record was deleted by another user");
    }
    return checkNoDetails(*s_, *dir_, *def_, orig_, nullptr, "delete");
  });
  if (!st.ok()) {
    if (st.code == peDetailRecordsExist) dropLock();
    return st;
  }
  dropLock();
  dirty_ = false;
  rid_ = 0;  // anchorRid_ stays: the next record becomes current
  recValid_ = false;
  located_ = false;
  return Status::OK();
}

Status CursorImpl::empty() {
  ENGINE_RETURN_IF_ERROR(writable());
  if (isNew_) cancelEdit();
  dirty_ = false;
  const bool tableLocked = s_->holdsTableLock(*dir_, def_->tid);
  Status st = s_->write(dir_, def_.get(), [&]() -> Status {
    std::vector<std::pair<std::int64_t, Row>> doomed;
    Status pst;
    {
      Stmt q = s_->conn().prepare(
          "SELECT rid, " + selectColumns(*def_) + " FROM " + from_ + " WHERE " + where(), pst);
      if (!pst.ok()) return pst;
      bindFilter(q);
      int rc;
      while ((rc = q.step()) == SQLITE_ROW) {
        Row r(def_->fields.size());
        for (size_t i = 0; i < r.size(); ++i)
          r[i] = q.value(static_cast<int>(i + 1), def_->fields[i]);
        doomed.emplace_back(q.int64(0), std::move(r));
      }
      if (rc != SQLITE_DONE) return stepError(s_->conn().db(), rc, "Reading " + def_->file);
    }
    for (const auto& [rid, rec] : doomed) {
      if (!tableLocked || !dir_->records.empty()) {
        ENGINE_RETURN_IF_ERROR(s_->checkRecordFree(*dir_, *def_, rid, this));
      }
    }
    {
      Stmt q = s_->conn().prepare("DELETE FROM " + from_ + " WHERE " + where(), pst);
      if (!pst.ok()) return pst;
      bindFilter(q);
      int rc = q.step();
      if (rc != SQLITE_DONE) return stepError(s_->conn().db(), rc, "Deleting from " + def_->file);
    }
    for (const auto& [rid, rec] : doomed) {
      ENGINE_RETURN_IF_ERROR(checkNoDetails(*s_, *dir_, *def_, rec, nullptr, "delete"));
    }
    return Status::OK();
  });
  if (!st.ok()) return st;
  dropLock();
  clearPosition();
  needHome_ = true;
  return Status::OK();
}

// --- Referential-integrity rows and add -------------------------------------------

Status CursorImpl::enumRefInt(CursorImpl& into) {
  if (!open_) return notOpen();
  if (&into == this) return Err(peArgument, "A cursor cannot enumerate into itself");
  std::vector<std::array<std::string, 6>> rows;
  if (!isPrivate()) {
    for (const auto& ri : def_->refints) {  // this table is the detail
      auto master = dir_->catalog->find(ri.masterTable);
      if (!master) continue;
      for (size_t i = 0; i < ri.detailFields.size(); ++i) {
        rows.push_back({i == 0 ? "Y" : "", "Y", s_->fullName(*dir_, *master),
                        def_->fields[ri.detailFields[i]].name,
                        master->fields[ri.masterFields[i]].name, ri.name});
      }
    }
    for (const auto& ref : dir_->catalog->referencing(*def_)) {  // this table is the master
      const auto& ri = *ref.refint;
      for (size_t i = 0; i < ri.detailFields.size(); ++i) {
        rows.push_back({i == 0 ? "Y" : "", "", s_->fullName(*dir_, *ref.detail),
                        def_->fields[ri.masterFields[i]].name,
                        ref.detail->fields[ri.detailFields[i]].name, ri.name});
      }
    }
  }
  ENGINE_RETURN_IF_ERROR(s_->ensureRefIntTable());
  const std::int64_t id = s_->newEnumeration();
  Status st;
  for (const auto& r : rows) {
    Stmt q = s_->conn().prepare(
        "INSERT INTO main.ri_rows (enum, \"c1\", \"c2\", \"c3\", \"c4\", \"c5\", \"c6\") "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        st);
    if (!st.ok()) return st;
    q.bindInt(1, id);
    for (int i = 0; i < 6; ++i) q.bind(i + 2, r[i].empty() ? Value() : Value(r[i]));
    int rc = q.step();
    if (rc != SQLITE_DONE) return stepError(s_->conn().db(), rc, "Listing constraints");
  }
  std::shared_ptr<SessionImpl> s = s_;
  into.close();
  into.s_ = s;
  into.dir_ = nullptr;
  into.def_ = std::shared_ptr<const TableDef>(&refIntDef(), [](const TableDef*) {});
  into.from_ = "main.ri_rows";
  into.fullName_ = ":PRIV:REFINT.DB";
  into.enum_ = id;
  s->enumRefs[id]++;
  into.open_ = true;
  into.edit_ = into.batch_ = false;
  into.criteria_.clear();
  into.where_ = "enum = ?";
  into.binds_ = {Value(static_cast<std::int64_t>(id))};
  into.clearPosition();
  into.needHome_ = true;
  s->addCursor(&into);
  return Status::OK();
}

Status CursorImpl::addTo(CursorImpl& dst, longInt& added, longInt& present) {
  added = present = 0;
  ENGINE_RETURN_IF_ERROR(writable());
  ENGINE_RETURN_IF_ERROR(dst.writable());
  if (dst.fullName_ == fullName_) return Err(peArgument, "Cannot add " + def_->file + " to itself");
  if (dst.def_->fields.size() != def_->fields.size()) {
    return Err(peArgument, def_->file + " and " + dst.def_->file + " do not have the same fields");
  }
  for (size_t i = 0; i < def_->fields.size(); ++i) {
    if (def_->fields[i].type != dst.def_->fields[i].type) {
      return Err(peArgument, "Field " + std::to_string(i + 1) + " of " + def_->file + " (" +
                                 typeText(def_->fields[i]) + ") does not match " + dst.def_->file +
                                 " (" + typeText(dst.def_->fields[i]) + ")");
    }
  }
  std::vector<Row> source;
  {
    Status st;
    Stmt q = s_->conn().prepare("SELECT " + selectColumns(*def_) + " FROM " + from_ + " WHERE " +
                                    where() + " ORDER BY " + order(),
                                st);
    if (!st.ok()) return st;
    bindFilter(q);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      Row r(def_->fields.size());
      for (size_t i = 0; i < r.size(); ++i) r[i] = q.value(static_cast<int>(i), def_->fields[i]);
      source.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return stepError(s_->conn().db(), rc, "Reading " + def_->file);
  }
  longInt a = 0, p = 0;
  ENGINE_RETURN_IF_ERROR(dst.s_->write(dst.dir_, dst.def_.get(), [&]() -> Status {
    for (size_t n = 0; n < source.size(); ++n) {
      Row rec(source[n].size());
      for (size_t i = 0; i < rec.size(); ++i) {
        Status c = coerce(dst.def_->fields[i], source[n][i], rec[i]);
        if (!c.ok())
          return Err(c.code, def_->file + " record " + std::to_string(n + 1) + ": " + c.message);
      }
      bool taken = false;
      ENGINE_RETURN_IF_ERROR(keyTaken(*dst.s_, dst.from_, *dst.def_, rec, 0, taken));
      if (taken) {
        ++p;
        continue;
      }
      std::int64_t rid = 0;
      Status ins = dst.insertRow(rec, rid);
      if (!ins.ok()) {
        return Err(ins.code, def_->file + " record " + std::to_string(n + 1) + ": " + ins.message);
      }
      ++a;
    }
    return Status::OK();
  }));
  added = a;
  present = p;
  return Status::OK();
}

}  // namespace detail

// --- tCursor: the public edge, where a Status becomes error-stack entries --------

namespace {

bool report(const detail::CursorImpl& c, const detail::Status& st, const char* op) {
  if (st.ok()) return true;
  std::string on = c.tableName().empty() ? "" : " on " + c.tableName();
  return fail({ErrorEntry{st.code, st.message},
               ErrorEntry{peTCursorErr, std::string("Cursor operation ") + op + " failed" + on}});
}

}  // namespace

tCursor::tCursor() : impl_(std::make_unique<detail::CursorImpl>()) {}
tCursor::~tCursor() = default;
tCursor::tCursor(tCursor&& o) noexcept : impl_(std::move(o.impl_)) {
  o.impl_ = std::make_unique<detail::CursorImpl>();
}
tCursor& tCursor::operator=(tCursor&& o) noexcept {
  if (this != &o) {
    impl_ = std::move(o.impl_);
    o.impl_ = std::make_unique<detail::CursorImpl>();
  }
  return *this;
}

bool tCursor::open(const std::string& name) {
  database db = database::defaultDatabase();
  return open(name, db);
}

bool tCursor::open(const std::string& name, database& db) {
  if (!db.isAssigned()) {
    impl_->close();
    return report(*impl_, detail::Err(peNotOpen, "The database is not open"), "open");
  }
  auto s = db.owner().impl();
  detail::Status st = impl_->open(s, name);
  if (!st.ok()) st.message = st.message.empty() ? name : st.message;
  return report(*impl_, st, "open");
}

bool tCursor::attach(tCursor& other) {
  return report(*impl_, impl_->attach(*other.impl_), "attach");
}

bool tCursor::attach(Attachable& object) {
  tCursor* c = object.boundCursor();
  if (!c) {
    const ErrorEntry why = object.whyNoCursor();
    return report(*impl_, detail::Err(why.code, why.message), "attach");
  }
  return attach(*c);
}

bool tCursor::close() { return report(*impl_, impl_->close(), "close"); }
bool tCursor::isAssigned() const { return impl_->isOpen(); }
std::string tCursor::tableName() const { return impl_->tableName(); }
session tCursor::owner() const { return session(impl_->sessionImpl()); }

bool tCursor::edit() { return report(*impl_, impl_->edit(), "edit"); }
bool tCursor::isEdit() const { return impl_->isEdit(); }
bool tCursor::endEdit() { return report(*impl_, impl_->endEdit(), "endEdit"); }
bool tCursor::lockRecord() { return report(*impl_, impl_->lockRecord(), "lockRecord"); }
bool tCursor::unlockRecord() { return report(*impl_, impl_->unlockRecord(), "unlockRecord"); }
bool tCursor::hasRecordLock() const { return impl_->hasRecordLock(); }
bool tCursor::setBatchOn() { return report(*impl_, impl_->setBatch(true), "setBatchOn"); }
bool tCursor::setBatchOff() { return report(*impl_, impl_->setBatch(false), "setBatchOff"); }
bool tCursor::lock(const std::string& kind) {
  return report(*impl_, impl_->lockTable(kind), "lock");
}
bool tCursor::unlock(const std::string& kind) {
  return report(*impl_, impl_->unlockTable(kind), "unlock");
}

Value tCursor::field(const std::string& name) const {
  int pos = impl_->fieldIndex(name);
  if (pos < 0) {
    report(*impl_,
           impl_->isOpen()
               ? detail::Err(peNoSuchField, "No field " + name + " in " + impl_->def()->file)
               : detail::Err(peNotOpen, "The cursor is not open"),
           "field");
    return Value();
  }
  return field(pos + 1);
}

Value tCursor::field(int fieldNumber) const {
  Value v;
  report(*impl_, impl_->field(fieldNumber - 1, v), "field");
  return v;
}

bool tCursor::setField(const std::string& name, const Value& v) {
  int pos = impl_->fieldIndex(name);
  if (pos < 0) {
    return report(*impl_,
                  impl_->isOpen()
                      ? detail::Err(peNoSuchField, "No field " + name + " in " + impl_->def()->file)
                      : detail::Err(peNotOpen, "The cursor is not open"),
                  "setField");
  }
  return report(*impl_, impl_->setField(pos, v), "setField");
}

bool tCursor::insertRecord() { return report(*impl_, impl_->insertRecord(), "insertRecord"); }
bool tCursor::postRecord() { return report(*impl_, impl_->postRecord(), "postRecord"); }
bool tCursor::cancelEdit() { return report(*impl_, impl_->cancelEdit(), "cancelEdit"); }
bool tCursor::deleteRecord() { return report(*impl_, impl_->deleteRecord(), "deleteRecord"); }
bool tCursor::empty() { return report(*impl_, impl_->empty(), "empty"); }

longInt tCursor::cCount(int fieldNumber) const {
  longInt n = 0;
  report(*impl_, impl_->cCount(fieldNumber - 1, n), "cCount");
  return n;
}

longInt tCursor::cCount(const std::string& fieldName) const {
  int pos = impl_->fieldIndex(fieldName);
  if (pos < 0) {
    report(*impl_, detail::Err(peNoSuchField, "No field " + fieldName), "cCount");
    return 0;
  }
  return cCount(pos + 1);
}

bool tCursor::home() { return report(*impl_, impl_->home(), "home"); }
bool tCursor::end() { return report(*impl_, impl_->end(), "end"); }
bool tCursor::nextRecord() { return report(*impl_, impl_->next(), "nextRecord"); }
bool tCursor::priorRecord() { return report(*impl_, impl_->prior(), "priorRecord"); }
bool tCursor::moveToRecord(longInt n) { return report(*impl_, impl_->moveTo(n), "moveToRecord"); }
bool tCursor::bot() const { return impl_->bot(); }
bool tCursor::eot() const { return impl_->eot(); }

bool tCursor::atLast() const {
  bool last = false;
  report(*impl_, impl_->atLast(last), "atLast");
  return last;
}

longInt tCursor::recNo() const {
  longInt n = 0;
  report(*impl_, impl_->recNo(n), "recNo");
  return n;
}

std::int64_t tCursor::recordId() const { return impl_->isOpen() ? impl_->freshRecordId() : 0; }

longInt tCursor::nRecords() const {
  longInt n = 0;
  report(*impl_, impl_->nRecords(n), "nRecords");
  return n;
}

bool tCursor::scan(const std::function<ScanStep(tCursor&)>& body) {
  if (!home()) return false;
  while (impl_->hasCurrent()) {
    const std::int64_t visited = impl_->recordId();
    if (body(*this) == ScanStep::QuitLoop) break;
    if (!impl_->isOpen()) break;
    // When the body deleted the record, the cursor already stands on the next one.
    if (impl_->deletedHere(visited)) continue;
    detail::Status st = impl_->next();
    if (st.code == peEndOfTable) break;
    if (!st.ok()) return report(*impl_, st, "scan");
  }
  return true;
}

bool tCursor::setGenFilter(const Criteria& criteria) {
  return report(*impl_, impl_->setFilter(nullptr, criteria), "setGenFilter");
}

bool tCursor::setGenFilter(const std::string& indexName, const Criteria& criteria) {
  return report(*impl_, impl_->setFilter(&indexName, criteria), "setGenFilter");
}

bool tCursor::dropGenFilter() { return report(*impl_, impl_->dropFilter(), "dropGenFilter"); }
Criteria tCursor::genFilter() const { return impl_->filter(); }

bool tCursor::enumRefIntStruct(tCursor& into) {
  return report(*impl_, impl_->enumRefInt(*into.impl_), "enumRefIntStruct");
}

std::vector<FieldInfo> tCursor::fields() const { return impl_->fields(); }

// --- table ----------------------------------------------------------------------

bool table::attach(const std::string& name) {
  detail::Status st;
  auto s = detail::defaultSessionImpl(st);
  if (!st.ok()) return fail(st.code, st.message);
  detail::DirLink* d = nullptr;
  std::shared_ptr<const detail::TableDef> def;
  st = s->resolve(name, d, def);
  if (!st.ok()) {
    fullName_.clear();
    return fail(st.code, st.message);
  }
  fullName_ = s->fullName(*d, *def);
  return true;
}

bool table::isAssigned() const { return !fullName_.empty(); }
std::string table::tableName() const { return fullName_; }

bool table::add(const std::string& destination) {
  longInt added = 0, present = 0;
  return add(destination, added, present);
}

bool table::add(const std::string& destination, longInt& added, longInt& alreadyPresent) {
  added = alreadyPresent = 0;
  if (fullName_.empty()) return fail(peNotOpen, "The table handle is not attached");
  detail::CursorImpl src, dst;
  detail::Status st;
  auto s = detail::defaultSessionImpl(st);
  if (st.ok()) st = src.open(s, fullName_);
  if (st.ok()) st = dst.open(s, destination);
  if (st.ok()) st = src.addTo(dst, added, alreadyPresent);
  if (!st.ok()) return fail(st.code, st.message);
  return true;
}

}  // namespace engine
