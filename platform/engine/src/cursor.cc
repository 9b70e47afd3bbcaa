/*
 * Moves a cursor through the records of one table and reads, edits, inserts and deletes there.
 * window_ lists the visible record ids, read in chunks; buf_ holds the record stood on. A move
 * posts or drops what buf_ holds (leaveRecord), brings the position up to date (current, locate),
 * lets go of the record lock and reads the target (land). rid_ is the record stood on, 0 for none;
 * anchorRid_ and anchorKey_ keep the place when that record has gone. Changes go through
 * SessionImpl::write together with their key and referential checks. tCursor and table turn a
 * failed Status into error-stack entries.
 */
#include "engine/cursor.h"

#include <algorithm>
#include <array>

#include "cursor_impl.h"
#include "engine/errors.h"
#include "field_value.h"
#include "names.h"
#include "refint_checks.h"

namespace engine {
namespace detail {
namespace {

using Row = std::vector<Value>;

// The shape of the rows that enumRefInt() produces. It is built once and never freed, so a cursor
// can point at it without owning it. The order of the field names must match the order in which
// enumRefInt() fills a row.
const TableDef& refIntDef() {
  static const TableDef* def = [] {
    auto* t = new TableDef;
    // Stored tables are numbered from 1, so -1 cannot be taken for one of them.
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

}  // namespace

// --- Opening and closing ------------------------------------------------------

const std::shared_ptr<const CursorImpl::Restriction>& CursorImpl::noRestriction() {
  // Allocated once and never destroyed, so the reference handed out stays good until the process
  // ends. The object is const, which lets all unfiltered cursors share it.
  static const auto* none =
      new std::shared_ptr<const Restriction>(std::make_shared<const Restriction>());
  return *none;
}

Status CursorImpl::notOpen() const { return Err(peNotOpen, "The cursor is not open"); }

// The first check of the methods that change or lock something. Refusing the private
// referential-integrity rows here also protects the code after it, which uses dir_: that pointer
// is null for a cursor opened by enumRefInt().
Status CursorImpl::writable() const {
  if (!open_) return notOpen();
  if (isPrivate()) return Err(peReadOnly, "The referential-integrity rows cannot be changed");
  return Status::OK();
}

// Forgets the place and the buffered record without posting it, so a caller with changes worth
// keeping posts them first. The record lock, awaited_ and needHome_ are not touched; a caller that
// wants to start at the first record sets needHome_ itself.
void CursorImpl::clearPosition() {
  window_.clear();
  rid_ = anchorRid_ = 0;
  anchorKey_.clear();
  bot_ = eot_ = false;
  buf_.clear();
}

// With no lock kinds, openLocked() takes its plain branch and leaves `taken` empty.
Status CursorImpl::open(std::shared_ptr<SessionImpl> s, const std::string& name) {
  std::string taken;
  return openLocked(std::move(s), name, {}, nullptr, taken);
}

Status CursorImpl::openLocked(std::shared_ptr<SessionImpl> s, const std::string& name,
                              std::span<const std::string> kinds,
                              const std::function<bool(const std::string&)>& lockIf,
                              std::string& taken) {
  taken.clear();
  close();
  // All kinds are checked before the table is looked up, so a misspelt one is refused even when
  // lockIf would have turned the lock down.
  for (const std::string& kind : kinds) {
    if (!iequals(kind, "Exclusive") && !iequals(kind, "Write")) {
      return Err(peArgument, "Unknown lock kind \"" + kind + "\" (Write or Exclusive)");
    }
  }
  DirLink* d = nullptr;
  std::shared_ptr<const TableDef> def;
  ENGINE_RETURN_IF_ERROR(s->resolve(name, d, def));
  // A lock is tried only when there are kinds, lockIf is set and it agrees to the table's full
  // name. In every other case the table is opened without one, and that is no error.
  if (!kinds.empty() && lockIf && lockIf(s->fullName(*d, *def))) {
    std::vector<LockKind> tried;
    for (const std::string& kind : kinds)
      tried.push_back(iequals(kind, "Exclusive") ? LockKind::Exclusive : LockKind::Write);
    std::size_t which = 0;
    ENGINE_RETURN_IF_ERROR(s->openTableFirst(*d, *def, tried, this, which));
    // `which` is an index into kinds: with kinds Exclusive, Write and which = 1, `taken` becomes
    // "Write". An index past the end means that no lock was taken, and `taken` stays empty.
    if (which < kinds.size()) taken = kinds[which];
  } else {
    ENGINE_RETURN_IF_ERROR(s->openTable(*d, *def, this));
  }
  // The members are filled only after the session has opened the table, so a failure further up
  // leaves the cursor closed.
  s_ = std::move(s);
  dir_ = d;
  def_ = std::move(def);
  fullName_ = s_->fullName(*d, *def_);
  open_ = true;
  edit_ = batch_ = false;
  restriction_ = noRestriction();
  clearPosition();
  // Opening reads no record. The first call of current() sees this flag and goes to the first
  // record then.
  needHome_ = true;
  s_->addCursor(this);
  return Status::OK();
}

// The table, its session and the link restriction of `other`, opened for this closed cursor.
Status CursorImpl::shareTable(CursorImpl& other) {
  // The session opens the table once more for this cursor, since close() will close it once for
  // each. Private rows have no table to open; there the count in enumRefs keeps them alive. The
  // open comes first, so that a refusal leaves the members unset.
  if (!other.isPrivate())
    ENGINE_RETURN_IF_ERROR(other.s_->openTable(*other.dir_, *other.def_, this));
  s_ = other.s_;
  dir_ = other.dir_;
  def_ = other.def_;
  fullName_ = other.fullName_;
  enum_ = other.enum_;
  if (enum_) s_->enumRefs[enum_]++;
  // The restriction object is const, so both cursors can point at the same one; a later filter on
  // either replaces only its own pointer.
  restriction_ = other.restriction_;
  return Status::OK();
}

// Opens this cursor on the other's table, filter and place. Copied are the stored form of the
// record, the window if it is still current, the flags and edit mode. The other's record lock and
// unposted changes remain its own.
Status CursorImpl::attach(CursorImpl& other) {
  if (&other == this) return open_ ? Status::OK() : notOpen();
  if (!other.open_) return Err(peNotOpen, "The cursor to attach to is not open");
  // Done before close(), so that if the other cursor cannot be brought up to date, this one keeps
  // the table it had.
  ENGINE_RETURN_IF_ERROR(other.current());
  close();
  ENGINE_RETURN_IF_ERROR(shareTable(other));
  clearPosition();
  needHome_ = other.needHome_;
  // On another cursor's new record this one waits for it to be posted, and
  // never stands on the record the other stood on before the insert.
  awaited_.reset();
  // The shared number tells the waiting cursors how the insert ended: 0 while it is unposted, the
  // record's id once stored, -1 when dropped. If the other cursor posts and gets id 57,
  // settleNew(57) writes it, and the next current() here moves to record 57. The number is made
  // only when somebody attaches.
  if (other.buf_.isNew) {
    if (!other.newRid_) other.newRid_ = std::make_shared<std::int64_t>(0);
    awaited_ = other.newRid_;
  } else if (other.awaited_ && *other.awaited_ == 0) {
    awaited_ = other.awaited_;
  }
  rid_ = other.buf_.isNew ? 0 : other.rid_;
  anchorRid_ = other.buf_.isNew ? 0 : other.anchorRid_;
  if (!other.buf_.isNew) anchorKey_ = other.anchorKey_;
  if (!other.buf_.isNew && other.buf_.valid) {
    // stored() gives the values from before the other cursor's unposted changes, so this cursor
    // shows what the table holds.
    buf_.rec = other.buf_.stored();
    buf_.orig.clear();
    buf_.valid = true;
    buf_.stamp = other.buf_.stamp;
    buf_.changeMark = other.buf_.changeMark;
  }
  // A window with an older stamp is not worth copying: locate() would read it again from the
  // anchor anyway.
  if (!other.buf_.isNew && other.window_.located && other.window_.stamp == stamp()) {
    window_.ids = other.window_.ids;
    window_.complete = other.window_.complete;
    window_.pos = other.window_.pos;
    window_.stamp = other.window_.stamp;
    window_.located = true;
  }
  bot_ = other.bot_;
  eot_ = other.eot_;
  edit_ = other.edit_;
  batch_ = false;
  // The lock, if there is one, belongs to the other cursor. Noting it here would make this cursor
  // release it on its next move.
  lockedRid_ = 0;
  open_ = true;
  s_->addCursor(this);
  return Status::OK();
}

// Takes over the table and the filter but not the place: the cursor starts at the first record and
// outside edit mode. The other cursor therefore need not be brought up to date first.
Status CursorImpl::attachTable(CursorImpl& other) {
  if (&other == this) return open_ ? Status::OK() : notOpen();
  if (!other.open_) return Err(peNotOpen, "The cursor to attach to is not open");
  close();
  ENGINE_RETURN_IF_ERROR(shareTable(other));
  open_ = true;
  edit_ = batch_ = false;
  clearPosition();
  needHome_ = true;
  awaited_.reset();
  lockedRid_ = 0;
  s_->addCursor(this);
  return Status::OK();
}

// The order matters: the record is posted while its lock is held and the table is open, then the
// lock goes, then the table, and the session last.
Status CursorImpl::close() {
  if (!open_) return Status::OK();
  // The cursor closes whatever fails on the way; the first failure is reported.
  Status st;
  if (buf_.dirty) st = postRecord();
  // Tells attached cursors that a new record still unposted will not come. After a successful post
  // this does nothing, because postRecord() has already passed on the id and let go of the shared
  // number.
  settleNew(-1);
  awaited_.reset();
  Status unlocked = dropLock();
  if (st.ok()) st = unlocked;
  if (isPrivate()) {
    // The last cursor on an enumeration takes its rows with it; attached cursors are counted as
    // well.
    if (enum_ && --s_->enumRefs[enum_] <= 0) {
      s_->enumRefs.erase(enum_);
      // An enumeration's number is never used again, so rows left behind by
      // a failed drop are never read; they cost memory until the session ends.
      (void)s_->home().dropPrivateRows(enum_);
    }
  } else {
    Status closed = s_->closeTable(*dir_, def_->tid, this);
    if (st.ok()) st = closed;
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

Status CursorImpl::load(std::int64_t rid, bool& found) {
  // Before the read: its snapshot must not be older than the mark.  Inside a
  // transaction the snapshot may be, so there is none.
  const std::uint64_t mark =
      isPrivate() || s_->transactionDepth() > 0 ? 0 : dir_->locks->changeMark(def_->tid);
  ENGINE_RETURN_IF_ERROR(buf_.load(rows(), ref(), rid, found));
  // anchorKey_ keeps the key last read: when the record is gone, locate() needs that key to find
  // the one that followed it.
  if (!found) return Status::OK();
  buf_.changeMark = mark;
  anchorKey_ = buf_.key(def_->keyCount);
  buf_.stamp = stamp();
  return Status::OK();
}

// Stands on entry `index` of the window and reads that record. The index must lie within
// window_.ids, and unposted changes must be settled before, because the buffer's dirty and new
// marks are cleared here.
Status CursorImpl::land(size_t index) {
  window_.pos = static_cast<long>(index);
  rid_ = anchorRid_ = window_.ids[index];
  bot_ = eot_ = false;
  buf_.dirty = buf_.isNew = false;
  bool found = false;
  ENGINE_RETURN_IF_ERROR(load(rid_, found));
  if (!found) {
    // Gone since the window was read is another session's delete; gone while
    // nothing changed is an index that lists what its table does not hold.
    if (stamp() == window_.stamp) {
      return Err(peStorage, def_->file + ": the index lists record " + std::to_string(rid_) +
                                " that the table does not hold: the table store is damaged "
                                "(see tablectl check)");
    }
    // anchorRid_ still names the lost record, so the next current() goes through locate() and
    // settles on a neighbour.
    rid_ = 0;
    window_.located = false;
  }
  return Status::OK();
}

// Makes window_ fit the present state of the data and finds the anchor's index in it. If the
// anchor is gone, the first record after it becomes current, or the last one if none follows. With
// the anchor at key 20 and keys 10 and 30 left, the cursor lands on 30; with 10 and 15 left, on
// 15. Nothing is read while the stamp is unchanged.
Status CursorImpl::locate() {
  Stamp now = stamp();
  if (window_.located && now == window_.stamp) return Status::OK();
  window_.clear();
  window_.stamp = now;
  window_.located = true;
  // With no anchor there is nothing to search for, and the window stays empty until ensure() or
  // fetchChunk() fills it.
  if (anchorRid_ == 0) return Status::OK();
  // Read chunks until the anchor record turns up, or the first record after it.
  auto after = [&](const Row& key, std::int64_t rid) {
    // The order is by key fields, then by record id. A table without a key is thus compared by id
    // alone: after a lost record 7, ids 3 and 9 give 9. Key values that the anchor lacks count as
    // blank.
    for (int i = 0; i < def_->keyCount; ++i) {
      int c =
          compareValues(key[i], i < static_cast<int>(anchorKey_.size()) ? anchorKey_[i] : Value());
      if (c != 0) return c > 0;
    }
    return rid > anchorRid_;
  };
  while (!window_.complete) {
    // `keys` holds the keys of this chunk only, while window_.ids keeps growing. If the chunk
    // began at 100, the key of entry 103 is keys[3].
    size_t start = window_.ids.size();
    std::vector<Row> keys;
    ENGINE_RETURN_IF_ERROR(fetchChunk(&keys));
    for (size_t i = start; i < window_.ids.size(); ++i) {
      if (window_.ids[i] == anchorRid_) {
        window_.pos = static_cast<long>(i);
        rid_ = anchorRid_;
        return Status::OK();
      }
      if (after(keys[i - start], window_.ids[i])) {
        if (!buf_.dirty) return land(i);
        window_.pos = static_cast<long>(i);  // keep unposted changes; place before record i
        return Status::OK();
      }
    }
  }
  // No visible record is left. Clearing the anchor too stops later calls from searching for it
  // again.
  if (window_.ids.empty()) {
    rid_ = anchorRid_ = 0;
    eot_ = true;
    buf_.valid = false;
    return Status::OK();
  }
  // Landing would overwrite the unposted changes with another record, so only the index is moved.
  if (buf_.dirty) {
    window_.pos = static_cast<long>(window_.ids.size()) - 1;
    return Status::OK();
  }
  return land(window_.ids.size() - 1);
}

// Brings the cursor up to date before its record is used: it makes a postponed first move, takes
// up an awaited record, finds a replacement for one that has gone, and rereads one that may have
// changed. It may therefore leave the cursor on another record, or on none, and still return OK.
Status CursorImpl::current() {
  if (!open_) return notOpen();
  if (needHome_) {
    needHome_ = false;
    ENGINE_RETURN_IF_ERROR(home());
  }
  // A new record exists only in the buffer, so nothing in the store can make it out of date.
  if (buf_.isNew) return Status::OK();
  if (awaited_) {
    if (*awaited_ == 0) return Status::OK();  // the other cursor's new record is not posted yet
    // Above 0, the awaited insert was stored and the cursor moves onto it. At -1 it was dropped,
    // and the cursor goes on with the rid_ it has.
    if (*awaited_ > 0) {
      rid_ = anchorRid_ = *awaited_;
      buf_.valid = window_.located = false;
    }
    awaited_.reset();
  }
  // No record but an anchor means that the record stood on was deleted. With neither, the cursor
  // has no current record, which is not an error here.
  if (rid_ == 0) return anchorRid_ ? locate() : Status::OK();
  Stamp now = stamp();
  if (buf_.valid && now == buf_.stamp) return Status::OK();
  // A record this cursor holds locked changes only through this cursor, or by a rollback:
  // nobody else may write it.  So the writes of others (another record's delete) leave it as
  // read.
  if (buf_.valid && lockedRid_ == rid_ && now.undone == buf_.stamp.undone && !buf_.dirty) {
    return Status::OK();
  }
  // A reread would lose the unposted changes. Taking the new stamp keeps them; whether the record
  // still exists comes out in updateRow().
  if (buf_.dirty) {
    buf_.stamp = now;
    return Status::OK();
  }
  bool found = false;
  ENGINE_RETURN_IF_ERROR(load(rid_, found));
  if (!found) {  // deleted through another cursor or session: move on to the next
    rid_ = 0;
    buf_.valid = false;
    window_.located = false;
    ENGINE_RETURN_IF_ERROR(locate());
  }
  return Status::OK();
}

// A false result has two meanings: no record, or a failed read. A caller that must tell them apart
// passes `err`, as scan() does.
bool CursorImpl::hasCurrent(Status* err) {
  Status st = current();
  if (err) *err = st;
  return st.ok() && (rid_ != 0 || buf_.isNew);
}

// Settles the buffer before the cursor goes elsewhere. A changed record is posted; if that fails,
// the callers return at once, so the cursor stays put with its changes.
Status CursorImpl::leaveRecord() {
  if (awaited_ && *awaited_ == 0) awaited_.reset();  // moving off a record not posted yet
  if (buf_.isNew && !buf_.dirty) {  // a new record nobody filled in is dropped
    // Cursors waiting for this record learn that it will not come, and this one returns to where
    // it stood before insertRecord().
    settleNew(-1);
    buf_.isNew = false;
    rid_ = anchorRid_ = buf_.ridBeforeNew;
    buf_.valid = false;
    window_.located = false;
    return Status::OK();
  }
  if (buf_.dirty || buf_.isNew) return postRecord();
  return Status::OK();
}

// A lock that cannot be let go of stays the cursor's, to be let go of again
// by its next move or its close.
Status CursorImpl::dropLock() {
  if (lockedRid_ && dir_) ENGINE_RETURN_IF_ERROR(s_->unlockRecord(*dir_, def_->tid, lockedRid_));
  lockedRid_ = 0;
  return Status::OK();
}

// Goes to the first visible record. With the anchor cleared, locate() merely starts a fresh window
// and ensure(0) reads its beginning. The lock is released only after these reads, so if one fails
// the lock is still held.
Status CursorImpl::home() {
  if (!open_) return notOpen();
  needHome_ = false;
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  rid_ = anchorRid_ = 0;
  window_.located = false;
  ENGINE_RETURN_IF_ERROR(locate());
  ENGINE_RETURN_IF_ERROR(ensure(0));
  ENGINE_RETURN_IF_ERROR(dropLock());
  // In an empty set both ends are reached at once. With pos at -1, next() aims at index 0 and
  // reports the end, and prior() reports the beginning.
  if (window_.ids.empty()) {
    window_.pos = -1;
    bot_ = eot_ = true;
    buf_.valid = false;
    buf_.rec.assign(def_->fields.size(), Value());
    return Status::OK();
  }
  return land(0);
}

// Reads the window through to its end, because the last id is known only then. On a large table
// this takes far longer than home().
Status CursorImpl::end() {
  if (!open_) return notOpen();
  if (needHome_) {
    needHome_ = false;  // nothing to leave, and no need to read the first record on the way
  } else {
    ENGINE_RETURN_IF_ERROR(leaveRecord());
    ENGINE_RETURN_IF_ERROR(current());
  }
  ENGINE_RETURN_IF_ERROR(locate());
  while (!window_.complete) ENGINE_RETURN_IF_ERROR(fetchChunk(nullptr));
  // home() sets the flags and the blank buffer of an empty set.
  if (window_.ids.empty()) return home();
  ENGINE_RETURN_IF_ERROR(dropLock());
  return land(window_.ids.size() - 1);
}

// Posting can change the set or its order, so the index is worked out after leaveRecord(), not
// before. On the last of 5 records pos is 4 and the target 5: ensure(5) finds no more, eot_ is
// set, and the cursor keeps its record and its lock.
Status CursorImpl::next() {
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(current());
  ENGINE_RETURN_IF_ERROR(locate());
  const size_t target = static_cast<size_t>(window_.pos + 1);
  ENGINE_RETURN_IF_ERROR(ensure(target));
  if (target >= window_.ids.size()) {
    eot_ = true;
    return Err(peEndOfTable, "At the end of " + def_->file);
  }
  ENGINE_RETURN_IF_ERROR(dropLock());
  return land(target);
}

Status CursorImpl::prior() {
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(current());
  ENGINE_RETURN_IF_ERROR(locate());
  // Covers the first record (0) as well as an empty set (-1). The cursor and its lock stay as they
  // are.
  if (window_.pos <= 0) {
    bot_ = true;
    return Err(peEndOfTable, "At the beginning of " + def_->file);
  }
  ENGINE_RETURN_IF_ERROR(dropLock());
  return land(static_cast<size_t>(window_.pos - 1));
}

// Goes to a record by its number, which counts from 1 within the filtered set: n = 3 is entry 2 of
// the window.
Status CursorImpl::moveTo(longInt n) {
  if (!open_) return notOpen();
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(current());
  ENGINE_RETURN_IF_ERROR(locate());
  // For n below 1 the conversion to an unsigned size would wrap to a huge number, so nothing is
  // read ahead then.
  if (n >= 1) ENGINE_RETURN_IF_ERROR(ensure(static_cast<size_t>(n - 1)));
  if (n < 1 || static_cast<size_t>(n) > window_.ids.size()) {
    return Err(peOutOfRange, "No record number " + std::to_string(n) + " in " + def_->file + " (" +
                                 std::to_string(window_.ids.size()) + " records visible)");
  }
  // Already there: returning now keeps the record's lock, which a move would release.
  if (window_.ids[n - 1] == rid_ && !buf_.isNew) return Status::OK();
  ENGINE_RETURN_IF_ERROR(dropLock());
  return land(static_cast<size_t>(n - 1));
}

bool CursorImpl::bot() {
  if (!current().ok()) return false;
  return bot_;
}

// A cursor that cannot be read counts as being at the end, so that a loop running until eot()
// stops. bot() answers false in the same case.
bool CursorImpl::eot() {
  if (!current().ok()) return true;
  return eot_;
}

// Looks one entry ahead without moving: with pos 4, ensure(5) must leave no more than 5 ids for
// the answer to be true. Unlike next(), it does not set eot_. A new record or no record gives
// false.
Status CursorImpl::atLast(bool& out) {
  out = false;
  ENGINE_RETURN_IF_ERROR(current());
  if (buf_.isNew || rid_ == 0) return Status::OK();
  ENGINE_RETURN_IF_ERROR(locate());
  if (window_.pos < 0) return Status::OK();
  ENGINE_RETURN_IF_ERROR(ensure(static_cast<size_t>(window_.pos + 1)));
  out = static_cast<size_t>(window_.pos + 1) >= window_.ids.size();
  return Status::OK();
}

// The record's number in the filtered set, from 1; 0 for a new record or none. The number is only
// good until the set changes.
Status CursorImpl::recNo(longInt& out) {
  out = 0;
  ENGINE_RETURN_IF_ERROR(current());
  if (buf_.isNew || rid_ == 0) return Status::OK();
  ENGINE_RETURN_IF_ERROR(locate());
  out = static_cast<longInt>(window_.pos + 1);
  return Status::OK();
}

Status CursorImpl::nRecords(longInt& out) {
  if (!open_) return notOpen();
  return countVisible(-1, out);
}

// The store counts under the cursor's filter, so the window need not be read to its end. A field
// of -1, as nRecords() passes it, stands for no particular field.
Status CursorImpl::countVisible(int field, longInt& out) {
  std::int64_t n = 0;
  ENGINE_RETURN_IF_ERROR(rows().count(ref(), filter_(), field, n));
  out = static_cast<longInt>(n);
  return Status::OK();
}

// `pos` counts from 0 here, but the message gives the number as callers of tCursor know it, from
// 1.
Status CursorImpl::cCount(int pos, longInt& out) {
  out = 0;
  if (!open_) return notOpen();
  if (pos < 0 || pos >= static_cast<int>(def_->fields.size())) {
    return Err(peNoSuchField, "No field number " + std::to_string(pos + 1) + " in " + def_->file);
  }
  return countVisible(pos, out);
}

// --- Filters ----------------------------------------------------------------

Status CursorImpl::setFilter(const std::string* indexName, const Criteria& criteria) {
  if (!open_) return notOpen();
  // The name must belong to an index or a constraint of the table; the empty name stands for the
  // primary key. It is only checked: the filter built below is the same with or without it.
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
  Filter filter;
  // Keeps a cursor on private rows within its own enumeration; without it the filter would let in
  // the rows of others.
  filter.group = enum_;
  for (const auto& [name, text] : criteria) {
    int pos = def_->fieldIndex(name);
    if (pos < 0) return Err(peNoSuchField, "No field " + name + " in " + def_->file);
    const FieldDef& f = def_->fields[pos];
    Condition cond{pos, false, Value()};
    // "Blank" matches blank; "\"text\"" matches exactly text; any other text matches itself.
    std::string exact = text;
    bool blank = iequals(text, "Blank");
    // Quotes give a way to ask for the word Blank itself: with them, `blank` stays false and exact
    // becomes Blank. Two quotes with nothing between leave exact empty, which counts as blank. The
    // length check keeps a lone quote from serving as both ends.
    if (!blank && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      exact = text.substr(1, text.size() - 2);
    }
    blank = blank || exact.empty();
    if (blank) {
      cond.blank = true;
    } else {
      Value v(exact);
      // Text such as 12 for a long field must become a whole number, or it would never equal a
      // stored one. Alpha criteria are compared as they are given.
      if (f.type != FieldType::Alpha) {  // read as the field's type
        Status c = coerce(f, Value(exact), v);
        if (!c.ok()) {
          return Err(peBadFilter, "Criterion " + text + " cannot match field " + f.name + " (" +
                                      typeText(f) + ")");
        }
      }
      cond.value = v;
    }
    filter.all.push_back(std::move(cond));
  }
  // Reached only when all criteria are good, so a refused filter leaves the old one, the place and
  // the lock untouched.
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(dropLock());
  restrict(criteria, std::move(filter));
  ++filterGen_;
  clearPosition();
  needHome_ = true;
  return Status::OK();
}

// Unlike setFilter(), this keeps the record, its unposted changes and its lock.
Status CursorImpl::dropFilter() {
  if (!open_) return notOpen();
  // Settles the place while the old filter still applies. locate() then looks for that same record
  // in the wider set.
  ENGINE_RETURN_IF_ERROR(current());
  Filter all;
  all.group = enum_;
  restrict({}, std::move(all));
  ++filterGen_;
  window_.located = false;
  return Status::OK();
}

// --- Fields and edits -----------------------------------------------------------

std::vector<FieldInfo> CursorImpl::fields() const {
  std::vector<FieldInfo> out;
  // A closed cursor has no definition and gives an empty list.
  if (!def_) return out;
  for (const auto& f : def_->fields) out.push_back(FieldInfo{f.name, f.type, f.size});
  return out;
}

// With no current record the value is blank and the result still OK; only a bad position or a
// failed read is an error.
Status CursorImpl::field(int pos, Value& out) {
  out = Value();
  ENGINE_RETURN_IF_ERROR(current());
  if (pos < 0 || pos >= static_cast<int>(def_->fields.size())) {
    return Err(peNoSuchField, "No field number " + std::to_string(pos + 1) + " in " + def_->file);
  }
  if ((rid_ != 0 || buf_.isNew) && pos < static_cast<int>(buf_.rec.size())) out = buf_.rec[pos];
  return Status::OK();
}

// Only switches the mode. The record is locked by the first setField(), not here.
Status CursorImpl::edit() {
  if (!open_) return notOpen();
  edit_ = true;
  return Status::OK();
}

// The value is checked before the lock is taken, so a value that does not fit the field neither
// locks the record nor changes the buffer.
Status CursorImpl::setField(int pos, const Value& v) {
  ENGINE_RETURN_IF_ERROR(writable());
  if (!edit_) return Err(peNotInEditMode, "The cursor on " + def_->file + " is not in edit mode");
  ENGINE_RETURN_IF_ERROR(current());
  if (pos < 0 || pos >= static_cast<int>(def_->fields.size())) {
    return Err(peNoSuchField, "No field number " + std::to_string(pos + 1) + " in " + def_->file);
  }
  if (!buf_.isNew && rid_ == 0) return noCurrent();
  Value stored;
  ENGINE_RETURN_IF_ERROR(coerce(def_->fields[pos], v, stored));
  // Locking also rereads the record if it may have changed, so the first change is made to what
  // the table holds now. Later changes find the lock in place.
  if (!buf_.isNew && lockedRid_ != rid_) ENGINE_RETURN_IF_ERROR(lockRecord());
  buf_.change(pos, stored);
  buf_.dirty = true;
  return Status::OK();
}

// Passes the fate of a new record to the cursors waiting for it: its id, or -1 if it was dropped.
// The pointer is let go of afterwards, so the next insert gets a number of its own and cannot
// disturb this one.
void CursorImpl::settleNew(std::int64_t rid) {
  if (newRid_) *newRid_ = rid;
  newRid_.reset();
}

Status CursorImpl::noCurrent() const {
  if (awaited_ && *awaited_ == 0)
    return Err(peNoCurrentRecord, "The new record in " + def_->file + " is not stored yet");
  return Err(peNoCurrentRecord, "No current record in " + def_->file);
}

// Starts a blank record in the buffer; nothing is stored until it is posted. Edit mode comes on by
// itself.
Status CursorImpl::insertRecord() {
  ENGINE_RETURN_IF_ERROR(writable());
  ENGINE_RETURN_IF_ERROR(current());
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(dropLock());
  // Taken after leaveRecord(), because posting an earlier new record changes rid_. cancelEdit()
  // and leaveRecord() return to this record.
  buf_.ridBeforeNew = rid_;
  buf_.isNew = true;
  newRid_.reset();
  buf_.dirty = false;
  edit_ = true;
  buf_.rec.assign(def_->fields.size(), Value());
  return Status::OK();
}

// Must run inside SessionImpl::write(): the master check comes after the insert, so a refusal has
// to take the stored row back with it. A table without a key accepts equal records, as there is
// nothing to compare.
Status CursorImpl::insertRow(const std::vector<Value>& rec, std::int64_t& rid) {
  if (def_->keyCount > 0) {
    bool taken = false;
    // There is no record to leave out of the search yet, hence 0; updateRow() passes its own id at
    // this place.
    ENGINE_RETURN_IF_ERROR(keyTaken(*dir_, *def_, rec, 0, taken));
    if (taken) {
      return Err(peKeyViol,
                 "A record with key " + keyText(*def_, rec) + " already exists in " + def_->file);
    }
  }
  ENGINE_RETURN_IF_ERROR(rows().insert(ref(), rec, rid));
  return checkMasters(*dir_, *def_, rec);
}

Status CursorImpl::updateRow() {
  ENGINE_RETURN_IF_ERROR(s_->checkRecordFree(*dir_, *def_, rid_, this));
  // The search for a duplicate is needed only when a key field has changed.
  if (buf_.keyChanged(def_->keyCount)) {
    bool taken = false;
    ENGINE_RETURN_IF_ERROR(keyTaken(*dir_, *def_, buf_.rec, rid_, taken));
    if (taken) {
      return Err(peKeyViol,
                 "A record with key " + keyText(*def_, buf_.rec) + " already exists in " + def_->file);
    }
  }
  bool found = false;
  ENGINE_RETURN_IF_ERROR(rows().update(ref(), rid_, buf_.rec, found));
  if (!found) {
    return Err(peNoCurrentRecord, "The record was deleted by another user");
  }
  ENGINE_RETURN_IF_ERROR(checkMasters(*dir_, *def_, buf_.rec));
  // The old values are compared with the new ones here: details that point at the old link fields
  // would lose their master.
  return checkNoDetails(*dir_, *def_, buf_.stored(), &buf_.rec, "change the link fields of");
}

// Stores the buffer and stays on the record. If that fails, the buffer is still marked new or
// changed, so the caller can correct it or cancel. Called directly, this stores even an untouched
// new record as blanks, whereas leaveRecord() drops one. The record lock is kept; letting go of it
// is up to the caller.
Status CursorImpl::postRecord() {
  ENGINE_RETURN_IF_ERROR(writable());
  if (!buf_.isNew && !buf_.dirty) return Status::OK();
  if (buf_.isNew) {
    std::int64_t rid = 0;
    ENGINE_RETURN_IF_ERROR(s_->write(dir_, def_.get(), [&] { return insertRow(buf_.rec, rid); }));
    buf_.isNew = buf_.dirty = false;
    rid_ = anchorRid_ = rid;
    settleNew(rid);
  } else {
    ENGINE_RETURN_IF_ERROR(s_->write(dir_, def_.get(), [&] { return updateRow(); }));
    buf_.dirty = false;
  }
  buf_.settle();
  // The record may have a new key and so another place in the order. The anchor takes that key,
  // and the window is searched again when next needed.
  anchorKey_.assign(buf_.rec.begin(), buf_.rec.begin() + def_->keyCount);
  buf_.valid = true;
  buf_.stamp = stamp();
  buf_.changeMark = 0;  // as written, not as read: a later lock reads it again
  window_.located = false;
  return Status::OK();
}

// Stores a record without using the buffer: the cursor's place, its record and its edit mode play
// no part. All values are converted first, so a bad one is refused before any write starts.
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

// Drops what was not posted. Edit mode and the record lock stay on, unlike after endEdit().
Status CursorImpl::cancelEdit() {
  if (!open_) return notOpen();
  if (buf_.isNew) {
    settleNew(-1);
    buf_.isNew = buf_.dirty = false;
    rid_ = anchorRid_ = buf_.ridBeforeNew;
    buf_.valid = false;
    window_.located = false;
    return Status::OK();
  }
  if (buf_.dirty) {
    buf_.revert();
    buf_.dirty = false;
    buf_.valid = false;  // read the stored record again
  }
  return Status::OK();
}

// Edit mode ends only after the post has worked; on failure the mode, the lock and the changes are
// still there for another try.
Status CursorImpl::endEdit() {
  if (!open_) return notOpen();
  ENGINE_RETURN_IF_ERROR(leaveRecord());
  edit_ = false;
  ENGINE_RETURN_IF_ERROR(dropLock());
  return Status::OK();
}

// The cursor notes one record lock at a time, so the old one goes before the new one is asked for.
// If the new lock is refused, the cursor holds none.
Status CursorImpl::lockRecord() {
  ENGINE_RETURN_IF_ERROR(writable());
  ENGINE_RETURN_IF_ERROR(current());
  if (buf_.isNew) return Status::OK();  // nothing stored to lock yet
  if (rid_ == 0) return noCurrent();
  if (lockedRid_ == rid_) return Status::OK();
  ENGINE_RETURN_IF_ERROR(dropLock());
  ENGINE_RETURN_IF_ERROR(s_->lockRecord(*dir_, *def_, rid_, this));
  // Noted before the record is read, since dropLock() works from this field if the read fails.
  lockedRid_ = rid_;
  Status st = readLocked();
  if (!st.ok()) ENGINE_RETURN_IF_ERROR(dropLock());
  return st;
}

// Locks the current record on behalf of another owner. The lock is not noted in lockedRid_, so
// this cursor's moves do not release it; the owner has to.
Status CursorImpl::lockCurrentFor(LockOwner owner, std::int64_t& rid, bool& placed) {
  rid = 0;
  placed = false;
  ENGINE_RETURN_IF_ERROR(writable());
  ENGINE_RETURN_IF_ERROR(current());
  if (buf_.isNew || rid_ == 0) return noCurrent();
  ENGINE_RETURN_IF_ERROR(s_->lockRecord(*dir_, *def_, rid_, owner, &placed));
  // Nothing is read again, and `placed` stays false so that the caller knows this call added no
  // lock and has none to take back.
  if (!placed) {  // held already
    rid = rid_;
    return Status::OK();
  }
  Status st = readLocked();
  if (!st.ok()) {
    placed = false;
    ENGINE_RETURN_IF_ERROR(s_->unlockRecord(*dir_, def_->tid, rid_));
    return st;
  }
  rid = rid_;
  return st;
}

// Locks a record by its id without moving the cursor. The check reads into a buffer of its own and
// does not apply the filter.
Status CursorImpl::lockIdFor(LockOwner owner, std::int64_t rid) {
  ENGINE_RETURN_IF_ERROR(writable());
  ENGINE_RETURN_IF_ERROR(s_->lockRecord(*dir_, *def_, rid, owner));
  // Only a record that exists can be locked; read once it is held, so that it stays so.
  RecordBuffer probe;
  bool found = false;
  Status st = probe.load(rows(), ref(), rid, found);
  if (st.ok() && !found) {
    st = Err(peNoCurrentRecord, "No record " + std::to_string(rid) + " in " + def_->file);
  }
  if (!st.ok()) ENGINE_RETURN_IF_ERROR(s_->unlockRecord(*dir_, def_->tid, rid));
  return st;
}

// Reads through a window of its own, so the cursor's window and place stay as they are.
Status CursorImpl::visibleIds(std::vector<std::int64_t>& out) {
  out.clear();
  if (!open_) return notOpen();
  RowWindow all;
  ENGINE_RETURN_IF_ERROR(all.readAll(rows(), ref(), filter_()));
  out.reserve(all.ids.size());
  for (std::size_t i = 0; i < all.ids.size(); ++i) out.push_back(all.ids[i]);
  return Status::OK();
}

Status CursorImpl::readLocked() {
  // The record may have changed, or gone, while it was free; not when nothing was written
  // since it was read, and it was read in a transaction that no other session can commit
  // into, or no other session has begun to write its table since (the lock is in place now,
  // so none can change the record from here on), or the store's version, read after the
  // lock was granted, is the one the record was read under.
  const bool unchanged =
      buf_.valid && buf_.stamp == stamp() &&
      (s_->othersShutOut(*dir_) || dir_->locks->unchangedSince(def_->tid, buf_.changeMark) ||
       dir_->rows->versionAfterLock(*dir_->store));
  if (buf_.dirty || unchanged) return Status::OK();
  bool found = false;
  ENGINE_RETURN_IF_ERROR(load(rid_, found));
  return found ? Status::OK() : Err(peNoCurrentRecord, "The record was deleted by another user");
}

// Hands a lock from another owner to this cursor without a moment in which the record is free, and
// stands on the record. Only the owner entry changes; the lock itself stays in place.
Status CursorImpl::takeLock(std::int64_t rid, LockOwner from) {
  ENGINE_RETURN_IF_ERROR(writable());
  const auto notLocked = [&] {
    return Err(peNotLocked, "Record " + std::to_string(rid) + " of " + def_->file +
                                " is not locked by the holder that hands it on");
  };
  // Checked before anything is posted or released, so a wrong holder costs the cursor neither its
  // place nor its own lock.
  if (s_->recordLockOf(*dir_, def_->tid, rid, from) == nullptr) return notLocked();
  if (lockedRid_ != rid) {
    ENGINE_RETURN_IF_ERROR(leaveRecord());
    ENGINE_RETURN_IF_ERROR(dropLock());
  }
  // Found again: the books' entries move as other records' locks are let go of.
  RecordLock* lock = s_->recordLockOf(*dir_, def_->tid, rid, from);
  if (lock == nullptr) return notLocked();
  lock->owner = this;
  lockedRid_ = rid;
  // Stands on it; read when first asked for, as after any move.
  needHome_ = false;
  awaited_.reset();
  rid_ = anchorRid_ = rid;
  bot_ = eot_ = false;
  buf_.clear();
  window_.located = false;
  return Status::OK();
}

// Changes are posted first, while the lock still keeps others away from the record. If posting
// fails, the lock is kept.
Status CursorImpl::unlockRecord() {
  if (!open_) return notOpen();
  if (buf_.dirty || buf_.isNew) ENGINE_RETURN_IF_ERROR(leaveRecord());
  ENGINE_RETURN_IF_ERROR(dropLock());
  return Status::OK();
}

// Turning batch off posts a changed record and releases its lock; turning it on only notes the
// mode.
Status CursorImpl::setBatch(bool on) {
  if (!open_) return notOpen();
  batch_ = on;
  if (!on) {
    if (buf_.dirty) ENGINE_RETURN_IF_ERROR(postRecord());
    ENGINE_RETURN_IF_ERROR(dropLock());
  }
  return Status::OK();
}

Status CursorImpl::lockTable(const std::string& kind, bool once) {
  ENGINE_RETURN_IF_ERROR(writable());
  const bool exclusive = iequals(kind, "Exclusive");
  if (!exclusive && !iequals(kind, "Write")) {
    return Err(peArgument, "Unknown lock kind \"" + kind + "\" (Write or Exclusive)");
  }
  return s_->lockTable(*dir_, *def_, exclusive, this, once);
}

Status CursorImpl::unlockTable(const std::string& kind) {
  ENGINE_RETURN_IF_ERROR(writable());
  const bool exclusive = iequals(kind, "Exclusive");
  if (!exclusive && !iequals(kind, "Write")) {
    return Err(peArgument, "Unknown lock kind \"" + kind + "\" (Write or Exclusive)");
  }
  return s_->unlockTable(*dir_, *def_, exclusive);
}

// Deletes the current record and lets the anchor find the next one. On 20 among 10, 20 and 30, the
// following current() lands on 30; after deleting 30, the last, it lands on 10. If the delete
// fails, the cursor stays on the record.
Status CursorImpl::deleteRecord() {
  ENGINE_RETURN_IF_ERROR(writable());
  // A record this cursor holds locked, of a table that is master of none, need not be read
  // first: nobody else can change it, no detail can be left behind, and the delete itself
  // tells when it has gone (a lock handed to the cursor leaves it unread).
  const bool unread = lockedRid_ != 0 && lockedRid_ == rid_ && !buf_.valid && !buf_.dirty &&
                      !buf_.isNew && !needHome_ && !awaited_ &&
                      dir_->catalog->referencing(*def_).empty();
  if (!unread) ENGINE_RETURN_IF_ERROR(current());
  if (buf_.isNew) return cancelEdit();  // an unsaved record is simply dropped
  if (rid_ == 0) return noCurrent();
  const std::int64_t rid = rid_;
  // The checks go with the delete itself, which is the write's one step.
  Status st = s_->write(
      dir_, def_.get(),
      [&]() -> Status {
        ENGINE_RETURN_IF_ERROR(s_->checkRecordFree(*dir_, *def_, rid, this));
        bool found = false;
        ENGINE_RETURN_IF_ERROR(removeWithoutDetails(*dir_, *def_, rid, buf_.stored(), found));
        if (!found) return Err(peNoCurrentRecord, "The record was deleted by another user");
        return Status::OK();
      },
      true);
  if (!st.ok()) {
    // The refusal is what the caller hears; a lock that cannot be let go of
    // stays the cursor's, to go with its next move or its close.
    if (st.code == peDetailRecordsExist) (void)dropLock();
    return st;
  }
  ENGINE_RETURN_IF_ERROR(dropLock());
  buf_.dirty = false;
  rid_ = 0;  // anchorRid_ stays: the next record becomes current
  buf_.valid = false;
  window_.located = false;
  return Status::OK();
}

// The records the cursor stood among are gone: it starts again from the first.
Status CursorImpl::leaveRemovedSet() {
  ENGINE_RETURN_IF_ERROR(dropLock());
  clearPosition();
  needHome_ = true;
  return Status::OK();
}

// Deletes the records that the filter lets through, in one write, and starts again from the first
// of what is left. Unposted changes are thrown away, as their record is about to go.
Status CursorImpl::empty(longInt& removed) {
  removed = 0;
  ENGINE_RETURN_IF_ERROR(writable());
  if (buf_.isNew) cancelEdit();
  buf_.dirty = false;
  const bool tableLocked = s_->holdsTableLock(*dir_, def_->tid);
  const auto details = dir_->catalog->referencing(*def_);
  bool selfReferring = false;
  for (const auto& r : details) selfReferring = selfReferring || r.detail->tid == def_->tid;
  // Under a table lock with none of its records locked by this session nothing can hold one
  // of the records, and a table that is master of none can leave no detail behind: the
  // records need not be read at all.  Details in other tables can be looked for before the
  // records go; only a table's details among its own records must be looked for after.
  // Either way the delete is then the write's one step.
  auto held = dir_->tables.find(def_->tid);
  // A table lock shuts out other sessions, but cursors of this same session may still hold single
  // records; those must be checked.
  const bool ownLocks = held != dir_->tables.end() && held->second.recordLocks > 0;
  const bool blind = tableLocked && !ownLocks && details.empty();
  std::int64_t n = 0;
  Status st = s_->write(
      dir_, def_.get(),
      [&]() -> Status {
        if (blind) return rows().removeAll(ref(), filter_(), n);
        // The records themselves are needed only to see that none is locked, or to look for
        // their details among the table's own records once the set is gone.
        const bool checkFree = !tableLocked || ownLocks;
        RowStore::Records doomed;
        if (checkFree || selfReferring) {
          ENGINE_RETURN_IF_ERROR(rows().readAll(ref(), filter_(), false, doomed));
        }
        for (const auto& [rid, rec] : doomed) {
          if (checkFree) ENGINE_RETURN_IF_ERROR(s_->checkRecordFree(*dir_, *def_, rid, this));
        }
        auto checkDetails = [&]() -> Status {
          for (const auto& [rid, rec] : doomed) {
            ENGINE_RETURN_IF_ERROR(checkNoDetails(*dir_, *def_, rec, nullptr, "delete"));
          }
          return Status::OK();
        };
        if (!selfReferring) {
          // The records are passed on only if they were read for the lock check; otherwise the
          // store must do without them.
          return removeAllWithoutDetails(*dir_, *def_, filter_(), checkFree ? &doomed : nullptr, n);
        }
        // Take parts that name their parent part in the same table. Checked before the delete, a
        // parent would be refused because of children that go with it. Checked afterwards, only
        // children that the filter spared count, and finding one fails the whole write.
        ENGINE_RETURN_IF_ERROR(rows().removeAll(ref(), filter_(), n));
        return checkDetails();
      },
      !selfReferring);
  if (!st.ok()) return st;
  removed = static_cast<longInt>(n);
  return leaveRemovedSet();
}

// --- Linked sets --------------------------------------------------------------------

// The constraint of this table named refName, and its master table.
Status CursorImpl::constraintNamed(const std::string& refName, const RefIntDef*& ri,
                                   std::shared_ptr<const TableDef>& master) {
  if (!open_) return notOpen();
  ri = nullptr;
  // A cursor on private rows has no dir_ in which to look up a master, so it ends in the error
  // below.
  if (!isPrivate()) {
    for (const auto& r : def_->refints) {
      if (iequals(r.name, refName)) ri = &r;
    }
  }
  if (ri == nullptr) return Err(peArgument, def_->file + " has no constraint " + refName);
  master = dir_->catalog->find(ri->masterTable);
  if (!master) return Err(peStorage, "Constraint " + ri->name + " names a missing table");
  return Status::OK();
}

// This cursor's table is the detail of the constraint, while the ids in `masters` belong to its
// master table. The cursor's filter is not passed on, so hidden details are found too.
Status CursorImpl::linkedIds(const std::string& refName, const std::vector<std::int64_t>& masters,
                             std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& ends,
                             std::vector<bool>* keyed) {
  const RefIntDef* ri = nullptr;
  std::shared_ptr<const TableDef> master;
  ENGINE_RETURN_IF_ERROR(constraintNamed(refName, ri, master));
  return rows().linked(dir_->table(*master), masters, ref(), *ri, ids, ends, keyed);
}

Status CursorImpl::linkedLevels(const std::string& refName,
                                const std::vector<std::int64_t>& masters,
                                std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& ends,
                                std::vector<bool>& keyed, std::vector<std::uint32_t>& levelEnds) {
  const RefIntDef* ri = nullptr;
  std::shared_ptr<const TableDef> master;
  ENGINE_RETURN_IF_ERROR(constraintNamed(refName, ri, master));
  // A detail found on one level can serve as master for the next only if both ends of the
  // constraint are the same table.
  if (master->tid != def_->tid)
    return Err(peArgument, "Constraint " + ri->name + " does not refer to its own table");
  return rows().linkedLevels(ref(), masters, *ri, ids, ends, keyed, levelEnds);
}

// The set form of deleteRecord: the same checks, each made once for the whole set.
Status CursorImpl::deleteIds(const std::vector<std::int64_t>& ids, longInt& removed,
                             LockOwner heldBy) {
  removed = 0;
  ENGINE_RETURN_IF_ERROR(writable());
  // Nothing to delete: no write is started, and the cursor keeps its place and its buffer.
  if (ids.empty()) return Status::OK();
  if (buf_.isNew) cancelEdit();
  buf_.dirty = false;
  const bool tableLocked = s_->holdsTableLock(*dir_, def_->tid);
  std::int64_t n = 0;
  Status st = s_->write(
      dir_, def_.get(),
      [&]() -> Status {
        // The check for each record can be left out only under a table lock and with no record
        // locks noted for the directory at all.
        if (!tableLocked || !dir_->records.empty()) {
          for (const std::int64_t rid : ids) {
            ENGINE_RETURN_IF_ERROR(
                s_->checkRecordFree(*dir_, *def_, rid, heldBy != nullptr ? heldBy : this));
          }
        }
        // Details in this table that go with the set do not count.
        const auto refs = dir_->catalog->referencing(*def_);
        // Built in the same order as refs, so the index that comes back in `which` also finds the
        // constraint to name in the message. -1 means that no detail stood in the way.
        std::vector<RowStore::IdLink> links;
        for (const auto& r : refs) links.push_back({dir_->table(*r.detail), r.refint});
        int which = -1;
        ENGINE_RETURN_IF_ERROR(rows().removeIdsUnlinked(ref(), ids, links, which, n));
        if (which >= 0) {
          const auto& r = refs[static_cast<std::size_t>(which)];
          return Err(peDetailRecordsExist, "Cannot delete the " + def_->file +
                                               " records: detail records exist in " +
                                               r.detail->file + " (" + r.refint->name + ")");
        }
        return Status::OK();
      },
      true);
  if (!st.ok()) return st;
  removed = static_cast<longInt>(n);
  return leaveRemovedSet();
}

// --- Referential-integrity rows and add -------------------------------------------

Status CursorImpl::enumRefInt(CursorImpl& into) {
  // Lists the table's constraints as rows in the session's private store and opens `into` on them.
  // A constraint over two fields gives two rows, one for each pair, and only the first has Y in
  // infoHeader. Slave is Y where this table is the detail and blank where it is the master; a
  // table that refers to itself appears both ways.
  if (!open_) return notOpen();
  if (&into == this) return Err(peArgument, "A cursor cannot enumerate into itself");
  std::vector<Row> refRows;
  auto add = [&](std::initializer_list<std::string> fields) {
    Row r;
    for (const auto& f : fields) r.push_back(f.empty() ? Value() : Value(f));  // "" is blank
    refRows.push_back(std::move(r));
  };
  if (!isPrivate()) {
    for (const auto& ri : def_->refints) {  // this table is the detail
      auto master = dir_->catalog->find(ri.masterTable);
      if (!master) continue;
      for (size_t i = 0; i < ri.detailFields.size(); ++i) {
        add({i == 0 ? "Y" : "", "Y", s_->fullName(*dir_, *master),
                        def_->fields[ri.detailFields[i]].name,
                        master->fields[ri.masterFields[i]].name, ri.name});
      }
    }
    for (const auto& ref : dir_->catalog->referencing(*def_)) {  // this table is the master
      const auto& ri = *ref.refint;
      for (size_t i = 0; i < ri.detailFields.size(); ++i) {
        add({i == 0 ? "Y" : "", "", s_->fullName(*dir_, *ref.detail),
                        def_->fields[ri.masterFields[i]].name,
                        ref.detail->fields[ri.detailFields[i]].name, ri.name});
      }
    }
  }
  const std::int64_t id = s_->newEnumeration();
  // Stored before `into` is closed, so that a failure leaves that cursor as it was.
  ENGINE_RETURN_IF_ERROR(s_->home().addPrivateRows(id, refRows));
  std::shared_ptr<SessionImpl> s = s_;
  into.close();
  into.s_ = s;
  into.dir_ = nullptr;
  // The definition is static, so the shared pointer gets a deleter that does nothing.
  into.def_ = std::shared_ptr<const TableDef>(&refIntDef(), [](const TableDef*) {});
  into.fullName_ = ":PRIV:REFINT.DB";
  into.enum_ = id;
  // Balanced by close(); the last cursor on this enumeration removes its rows.
  s->enumRefs[id]++;
  into.open_ = true;
  into.edit_ = into.batch_ = false;
  Filter all;
  // All enumerations of the session share one store; the group keeps this cursor to the rows added
  // above.
  all.group = id;
  into.restrict({}, std::move(all));
  into.clearPosition();
  into.needHome_ = true;
  s->addCursor(&into);
  return Status::OK();
}

// Copies the records visible here into dst. One whose key exists there is counted and skipped, not
// overwritten: of 5 records with 2 keys already present, 3 are added. All inserts are in one
// write, so one bad record refuses the whole set.
Status CursorImpl::addTo(CursorImpl& dst, longInt& added, longInt& present) {
  added = present = 0;
  ENGINE_RETURN_IF_ERROR(writable());
  ENGINE_RETURN_IF_ERROR(dst.writable());
  if (dst.fullName_ == fullName_) return Err(peArgument, "Cannot add " + def_->file + " to itself");
  if (dst.def_->fields.size() != def_->fields.size()) {
    return Err(peArgument, def_->file + " and " + dst.def_->file + " do not have the same fields");
  }
  // Fields are paired by position and must agree in type. Names and sizes may differ; whether a
  // value fits is left to coerce() below.
  for (size_t i = 0; i < def_->fields.size(); ++i) {
    if (def_->fields[i].type != dst.def_->fields[i].type) {
      return Err(peArgument, "Field " + std::to_string(i + 1) + " of " + def_->file + " (" +
                                 typeText(def_->fields[i]) + ") does not match " + dst.def_->file +
                                 " (" + typeText(dst.def_->fields[i]) + ")");
    }
  }
  std::vector<std::pair<std::int64_t, Row>> read;
  ENGINE_RETURN_IF_ERROR(rows().readAll(ref(), filter_(), true, read));
  std::vector<Row> source;
  source.reserve(read.size());
  for (auto& [rid, r] : read) source.push_back(std::move(r));
  // Counted apart from the results, so that added and present stay 0 when the write fails.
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
      ENGINE_RETURN_IF_ERROR(keyTaken(*dst.dir_, *dst.def_, rec, 0, taken));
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

// Puts two entries on the error stack: the cause, with the holder of a lock in the way, and then
// the operation with its table, such as "Cursor operation home failed on :PRIV:REFINT.DB".
bool report(const detail::CursorImpl& c, const detail::Status& st, const char* op) {
  if (st.ok()) return true;
  std::string on = c.tableName().empty() ? "" : " on " + c.tableName();
  return fail({ErrorEntry{st.code, st.message, st.holder},
               ErrorEntry{peTCursorErr, std::string("Cursor operation ") + op + " failed" + on}});
}

}  // namespace

tCursor::tCursor() : impl_(std::make_unique<detail::CursorImpl>()) {}
tCursor::~tCursor() = default;
tCursor::tCursor(tCursor&& o) noexcept : impl_(std::move(o.impl_)) {
  // The cursor moved from gets a fresh, closed implementation, because the methods use impl_
  // without checking it for null.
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
    // Closed here too, so that open() leaves no old table behind when the database is not
    // assigned.
    impl_->close();
    return report(*impl_, detail::Err(peNotOpen, "The database is not open"), "open");
  }
  auto s = db.owner().impl();
  detail::Status st = impl_->open(s, name);
  // An error without a text of its own at least names the table that was asked for.
  if (!st.ok()) st.message = st.message.empty() ? name : st.message;
  return report(*impl_, st, "open");
}

bool tCursor::openLocked(const std::string& name, database& db,
                         std::initializer_list<std::string> kinds,
                         const std::function<bool(const std::string&)>& lockIf,
                         std::string& taken) {
  taken.clear();
  if (!db.isAssigned()) {
    impl_->close();
    return report(*impl_, detail::Err(peNotOpen, "The database is not open"), "open");
  }
  auto s = db.owner().impl();
  detail::Status st = impl_->openLocked(s, name, {kinds.begin(), kinds.size()}, lockIf, taken);
  if (!st.ok()) st.message = st.message.empty() ? name : st.message;
  return report(*impl_, st, "open");
}

bool tCursor::attach(tCursor& other) {
  return report(*impl_, impl_->attach(*other.impl_), "attach");
}

bool tCursor::attach(Attachable& object) {
  tCursor* c = object.boundCursor();
  // An object with no cursor behind it gives its own reason, which is reported in place of a
  // general one.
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
bool tCursor::tryLock(const std::string& kind) {
  return report(*impl_, impl_->lockTable(kind, true), "lock");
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
  // Public field numbers start at 1, positions inside at 0.
  return field(pos + 1);
}

// A failure gives a blank value, just as a blank field does; only the error stack tells the two
// apart.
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
bool tCursor::empty() {
  longInt removed = 0;
  return empty(removed);
}
bool tCursor::empty(longInt& removed) { return report(*impl_, impl_->empty(removed), "empty"); }

bool tCursor::linkedIds(const std::string& refName, const std::vector<std::int64_t>& masterIds,
                        std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& ends,
                        std::vector<bool>* keyed) {
  return report(*impl_, impl_->linkedIds(refName, masterIds, ids, ends, keyed), "linkedIds");
}
bool tCursor::linkedLevels(const std::string& refName, const std::vector<std::int64_t>& masterIds,
                           std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& ends,
                           std::vector<bool>& keyed, std::vector<std::uint32_t>& levelEnds) {
  return report(*impl_, impl_->linkedLevels(refName, masterIds, ids, ends, keyed, levelEnds),
                "linkedLevels");
}
std::size_t tCursor::idsAtOnce() const { return impl_->idsAtOnce(); }
bool tCursor::deleteIds(const std::vector<std::int64_t>& ids, longInt& removed) {
  return report(*impl_, impl_->deleteIds(ids, removed), "deleteIds");
}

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
// bot() and eot() put nothing on the error stack; a failed read shows only in their answer.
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

// Calls `body` for each visible record, starting with the first. An empty set, QuitLoop and a
// cursor closed by the body all count as success. Changes the body leaves unposted are posted by
// the move to the next record, so a refused post ends the scan with its error.
bool tCursor::scan(const std::function<ScanStep(tCursor&)>& body) {
  if (!home()) return false;
  while (true) {
    // A record that cannot be read ends the scan with its error, never as if
    // the table ended there.
    detail::Status here;
    if (!impl_->hasCurrent(&here)) {
      if (!here.ok()) return report(*impl_, here, "scan");
      break;
    }
    // Remembered before the body runs, because afterwards the cursor may stand on another record.
    const std::int64_t visited = impl_->recordId();
    if (body(*this) == ScanStep::QuitLoop) break;
    if (!impl_->isOpen()) break;
    // When the body deleted the record, the cursor already stands on the next one.
    if (impl_->deletedHere(visited)) continue;
    detail::Status st = impl_->next();
    // The expected end of the loop. Calling impl_->next() rather than nextRecord() keeps it off
    // the error stack.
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
  // Only the full name is kept. No cursor is opened, so attaching does not hold the table in use;
  // add() looks the name up again.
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
  // Both tables are opened by temporary cursors in the default session. Each step runs only if the
  // one before it worked, so the first failure is the one reported.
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
