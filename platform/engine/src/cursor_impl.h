// The inner cursor.
//
// Position.  A cursor knows its current record by its stable record id
// (SQLite's rowid, never reused), so other sessions' and cursors' changes
// never move it to another record.  The visible records (those its filter
// lets through, in key or insertion order) are read lazily, in chunks that
// double in size, into `rows_`: a scan, atLast() and recNo() during a scan
// cost time linear in the records visited, not in the table's size.
//
// Finding the position again.  Every change made through the session, and
// every commit of another session (SQLite's data_version), makes `rows_`
// stale.  It is then rebuilt only when a position is needed: the chunks are
// read again until the current record turns up, or, when it has gone, the
// first record after it in sort order, which becomes current.
//
// Writes go through SessionImpl::write (one all-or-nothing step that meets
// other sessions' Write locks) and check, in order: record locks, the key,
// the masters of this record, the details of this record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "engine/cursor.h"
#include "session_impl.h"
#include "status.h"

namespace engine::detail {

// The record ids a cursor has read of its visible records, in order.  Shared
// between a cursor and the cursors attached to it until one of them reads on
// or starts over: a scan that attaches a cursor per record (the purge does)
// must not copy the ids read so far each time.
class RowIds {
 public:
  std::size_t size() const { return ids_ ? ids_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::int64_t operator[](std::size_t i) const { return (*ids_)[i]; }
  void clear() { ids_.reset(); }
  void push_back(std::int64_t id) {
    if (!ids_)
      ids_ = std::make_shared<std::vector<std::int64_t>>();
    else if (ids_.use_count() > 1)
      ids_ = std::make_shared<std::vector<std::int64_t>>(*ids_);
    ids_->push_back(id);
  }

 private:
  std::shared_ptr<std::vector<std::int64_t>> ids_;
};

class CursorImpl {
 public:
  CursorImpl() = default;
  ~CursorImpl() { close(); }
  CursorImpl(const CursorImpl&) = delete;
  CursorImpl& operator=(const CursorImpl&) = delete;

  Status open(std::shared_ptr<SessionImpl> s, const std::string& name);
  Status attach(CursorImpl& other);
  Status close();  // posts pending changes; the cursor is closed even when that fails
  bool isOpen() const { return open_; }
  const std::string& tableName() const { return fullName_; }
  const std::shared_ptr<SessionImpl>& sessionImpl() const { return s_; }
  const TableDef* def() const { return def_.get(); }

  Status edit();
  bool isEdit() const { return open_ && edit_; }
  Status endEdit();
  Status lockRecord();
  Status unlockRecord();
  bool hasRecordLock() const { return lockedRid_ != 0; }
  Status setBatch(bool on);
  Status lockTable(const std::string& kind);
  Status unlockTable(const std::string& kind);

  Status field(int pos, Value& out);
  int fieldIndex(const std::string& name) const { return def_ ? def_->fieldIndex(name) : -1; }
  Status setField(int pos, const Value& v);
  Status insertRecord();
  Status postRecord();
  Status cancelEdit();
  Status deleteRecord();
  Status empty();
  Status cCount(int pos, longInt& out);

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
  bool hasCurrent();  // stands on a stored or new record

  Status setFilter(const std::string* indexName, const Criteria& criteria);
  Status dropFilter();
  const Criteria& filter() const { return criteria_; }

  Status enumRefInt(CursorImpl& into);
  std::vector<FieldInfo> fields() const;

  // Inserts one record as it stands (tablectl load).
  Status insertValues(const std::vector<Value>& values);
  // table::add: every visible record into dst, keys already there skipped.
  Status addTo(CursorImpl& dst, longInt& added, longInt& present);
  // The current record's id (0 with none, or a new one).
  std::int64_t recordId() { return current().ok() && !isNew_ ? rid_ : 0; }
  // The same, with the record read again first, so that one another session
  // deleted a moment ago is seen to have gone.
  std::int64_t freshRecordId() {
    if (!dirty_) recValid_ = false;
    return recordId();
  }
  // True when this cursor deleted record `rid` and has not moved since.
  bool deletedHere(std::int64_t rid) const { return rid != 0 && rid_ == 0 && anchorRid_ == rid; }

 private:
  Status countVisible(const std::string& what, longInt& out);  // count(what) over visible records
  Status current();  // makes the current record's buffer valid
  Status locate();   // makes rows_ and pos_ valid
  Status fetchChunk(std::vector<std::vector<Value>>* keys);
  Status ensure(size_t index);
  Status land(size_t index);
  Status load(std::int64_t rid, bool& found);
  Status leaveRecord();  // posts or discards pending changes before a move
  void dropLock();
  void clearPosition();
  bool isPrivate() const { return dir_ == nullptr; }
  Status notOpen() const;
  Status writable() const;
  Stamp stamp() { return isPrivate() ? Stamp{} : s_->stamp(dir_); }
  std::string where() const { return where_.empty() ? "1" : where_; }
  std::string keyColumns() const;  // ", c1, c2" (sort key without rid)
  std::string order() const;
  void bindFilter(Stmt& q, int first = 1) const;
  Status insertRow(const std::vector<Value>& rec, std::int64_t& rid);
  void settleNew(std::int64_t rid);  // tells cursors attached to the new record where it went
  Status noCurrent() const;
  Status updateRow();

  std::shared_ptr<SessionImpl> s_;
  DirLink* dir_ = nullptr;  // null for the private rows of enumRefIntStruct
  std::shared_ptr<const TableDef> def_;
  std::string from_;      // d1."t5"
  std::string fullName_;  // canonical table name
  bool open_ = false;
  std::int64_t enum_ = 0;  // private rows: their enumeration

  Criteria criteria_;
  std::string where_;         // SQL of base restriction and criteria
  std::vector<Value> binds_;  // their values, in order

  // Position.
  bool needHome_ = false;  // go to the first record on first use
  RowIds rows_;
  bool complete_ = false;
  bool located_ = false;
  Stamp rowsStamp_;
  long pos_ = -1;
  std::int64_t rid_ = 0;        // current record (0: none)
  std::int64_t anchorRid_ = 0;  // where the cursor was, to find its place again
  std::vector<Value> anchorKey_;
  bool bot_ = false, eot_ = false;

  // Record buffer.
  std::vector<Value> rec_, orig_;
  bool recValid_ = false;
  Stamp recStamp_;
  bool dirty_ = false;
  bool isNew_ = false;
  std::int64_t ridBeforeNew_ = 0;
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
