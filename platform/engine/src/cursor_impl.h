// The inner cursor: where it stands, its record, its edit and lock state,
// and its filter.
//
// Position.  A cursor knows its current record by its record id, the
// record's identity (row_store.h), so other sessions' and cursors' changes
// never move it to another record.  Its visible records are read lazily into
// a row window (row_window.h).
//
// Finding the position again.  When the window is stale it is rebuilt only
// when a position is needed: chunks are read again until the current record
// turns up, or, when it has gone, the first record after it in sort order,
// which becomes current.
//
// Writes go through SessionImpl::write (one all-or-nothing step that meets
// other sessions' Write locks) and check, in order: record locks, then the
// engine's own checks (refint_checks.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "catalog.h"
#include "engine/cursor.h"
#include "record_buffer.h"
#include "row_store.h"
#include "row_window.h"
#include "session_impl.h"
#include "status.h"

namespace engine::detail {

class CursorImpl {
 public:
  CursorImpl() = default;
  ~CursorImpl() { close(); }
  CursorImpl(const CursorImpl&) = delete;
  CursorImpl& operator=(const CursorImpl&) = delete;

  Status open(std::shared_ptr<SessionImpl> s, const std::string& name);
  // tCursor::openLocked()
  Status openLocked(std::shared_ptr<SessionImpl> s, const std::string& name,
                    std::span<const std::string> kinds,
                    const std::function<bool(const std::string&)>& lockIf, std::string& taken);
  Status attach(CursorImpl& other);
  // The table and session of `other`, standing nowhere yet (as open() leaves it): nothing
  // of other's position is read.
  Status attachTable(CursorImpl& other);
  Status close();  // posts pending changes; the cursor is closed even when that fails
  bool isOpen() const { return open_; }
  const std::string& tableName() const { return fullName_; }
  const std::shared_ptr<SessionImpl>& sessionImpl() const { return s_; }
  const TableDef* def() const { return def_.get(); }
  std::size_t idsAtOnce() const {
    if (!open_) return 0;
    return isPrivate() ? s_->home().idsAtOnce() : dir_->rows->idsAtOnce();
  }

  Status edit();
  bool isEdit() const { return open_ && edit_; }
  Status endEdit();
  Status lockRecord();
  Status unlockRecord();
  // Locks the current record for `owner` (a holder of record locks without a
  // cursor), as lockRecord() does for the cursor; rid: the record locked,
  // placed: its lock is new.
  Status lockCurrentFor(LockOwner owner, std::int64_t& rid, bool& placed);
  // Locks record rid for `owner`; peNoCurrentRecord when the table holds none.
  Status lockIdFor(LockOwner owner, std::int64_t rid);
  // Makes the lock on record rid, held by `from`, this cursor's, and stands on the record.
  Status takeLock(std::int64_t rid, LockOwner from);
  DirLink* dirLink() const { return dir_; }
  // The ids of every visible record, in order, read now; the cursor does not move.
  Status visibleIds(std::vector<std::int64_t>& out);
  bool hasRecordLock() const { return lockedRid_ != 0; }
  Status setBatch(bool on);
  Status lockTable(const std::string& kind, bool once = false);
  Status unlockTable(const std::string& kind);

  Status field(int pos, Value& out);
  int fieldIndex(const std::string& name) const { return def_ ? def_->fieldIndex(name) : -1; }
  Status setField(int pos, const Value& v);
  Status insertRecord();
  Status postRecord();
  Status cancelEdit();
  Status deleteRecord();
  Status empty(longInt& removed);
  Status cCount(int pos, longInt& out);
  Status linkedIds(const std::string& refName, const std::vector<std::int64_t>& masters,
                   std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& ends,
                   std::vector<bool>* keyed);
  Status constraintNamed(const std::string& refName, const RefIntDef*& ri,
                         std::shared_ptr<const TableDef>& master);
  Status linkedLevels(const std::string& refName, const std::vector<std::int64_t>& masters,
                      std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& ends,
                      std::vector<bool>& keyed, std::vector<std::uint32_t>& levelEnds);
  // heldBy: a holder whose record locks count as this cursor's own.
  Status deleteIds(const std::vector<std::int64_t>& ids, longInt& removed,
                   LockOwner heldBy = nullptr);

  Status home();
  Status end();
  Status next();
  Status prior();
  Status moveTo(longInt n);
  bool bot();
  bool eot();
  Status atLast(bool& out);
  Status recNo(longInt& out);
  Status nRecords(longInt& out);
  // Stands on a stored or new record.  When the record cannot be read, false
  // with the reason in `err` (if given).
  bool hasCurrent(Status* err = nullptr);

  Status setFilter(const std::string* indexName, const Criteria& criteria);
  Status dropFilter();
  const Criteria& filter() const { return criteria_(); }

  Status enumRefInt(CursorImpl& into);
  std::vector<FieldInfo> fields() const;

  // Inserts one record as it stands (tablectl load).
  Status insertValues(const std::vector<Value>& values);
  // table::add: every visible record into dst, keys already there skipped.
  Status addTo(CursorImpl& dst, longInt& added, longInt& present);
  // The current record's id (0 with none).
  std::int64_t recordId() { return current().ok() && !buf_.isNew ? rid_ : 0; }
  // The same, with the record read again first, so that one another session
  // deleted a moment ago is seen to have gone.
  std::int64_t freshRecordId() {
    if (!buf_.dirty) buf_.valid = false;
    return recordId();
  }
  // True when this cursor deleted record `rid` and has not moved since.
  bool deletedHere(std::int64_t rid) const { return rid != 0 && rid_ == 0 && anchorRid_ == rid; }

 private:
  Status countVisible(int field, longInt& out);  // field < 0: records
  Status current();  // makes the current record's buffer valid
  Status locate();   // makes the window's ids and position valid
  Status fetchChunk(std::vector<Row>* keys) {
    return window_.readMore(rows(), ref(), filter_(), keys);
  }
  Status ensure(size_t index) { return window_.ensure(rows(), ref(), filter_(), index); }
  Status land(size_t index);
  Status load(std::int64_t rid, bool& found);
  Status leaveRecord();  // posts or discards pending changes before a move
  Status dropLock();
  Status readLocked();  // the record just locked, as stored
  void clearPosition();
  Status shareTable(CursorImpl& other);
  Status leaveRemovedSet();  // after a delete of many records
  bool isPrivate() const { return dir_ == nullptr; }
  Status notOpen() const;
  Status writable() const;
  Stamp stamp() { return isPrivate() ? Stamp{} : s_->stamp(dir_); }
  RowStore& rows() { return isPrivate() ? s_->home() : *dir_->rows; }

  TableRef ref() const { return TableRef{isPrivate() ? nullptr : dir_->store, def_.get()}; }
  Status insertRow(const std::vector<Value>& rec, std::int64_t& rid);
  void settleNew(std::int64_t rid);  // tells cursors attached to the new record where it went
  Status noCurrent() const;
  Status updateRow();

  std::shared_ptr<SessionImpl> s_;
  DirLink* dir_ = nullptr;  // null for the private rows of enumRefIntStruct
  std::shared_ptr<const TableDef> def_;
  std::string fullName_;  // canonical table name
  bool open_ = false;
  std::int64_t enum_ = 0;  // private rows: their enumeration

  // The criteria, and the filter the row store reads: never changed in place, so that the
  // cursors attached to one another share them (a purge holds thousands of such cursors).
  struct Restriction {
    Criteria criteria;
    Filter filter;
  };
  std::shared_ptr<const Restriction> restriction_ = noRestriction();
  static const std::shared_ptr<const Restriction>& noRestriction();
  void restrict(Criteria criteria, Filter filter) {
    restriction_ =
        std::make_shared<const Restriction>(Restriction{std::move(criteria), std::move(filter)});
  }
  const Criteria& criteria_() const { return restriction_->criteria; }
  const Filter& filter_() const { return restriction_->filter; }

  // Position.
  bool needHome_ = false;  // go to the first record on first use
  RowWindow window_;
  std::int64_t rid_ = 0;        // current record (0: none)
  std::int64_t anchorRid_ = 0;  // where the cursor was, to find its place again
  std::vector<Value> anchorKey_;
  bool bot_ = false, eot_ = false;

  RecordBuffer buf_;
  // A new record's fate, shared with the cursors attached to it: 0 while it
  // is unposted, its id once posted, -1 when dropped.
  std::shared_ptr<std::int64_t> newRid_;
  std::shared_ptr<const std::int64_t> awaited_;  // attached to another cursor's new record
  bool edit_ = false;
  bool batch_ = false;
  std::int64_t lockedRid_ = 0;
  long filterGen_ = 0;
};

}  // namespace engine::detail
