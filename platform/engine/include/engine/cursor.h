// tCursor: a cursor on one table.
//
// A cursor has a current record, an edit state, at most one record lock, and
// an optional filter.  It belongs to the session it was opened in.  Records
// are in key order (keyed tables) or insertion order; recNo() counts from 1 in
// that order within the filter.
//
// Every operation returns a logical success; a failure pushes its specific code
// and peTCursorErr on the error stack (see errors.h) and changes nothing.
//
// Locks (all real between processes):
//   - a record lock belongs to the cursor that placed it; another cursor, in
//     this session or any other, cannot lock the same record;
//   - a table lock ("Write", "Exclusive") belongs to the session; it lasts
//     until unlock(), or until the cursor that placed it and every cursor of
//     the session that was opened on (or attached to) that table while the lock
//     was held are all closed;
//   - a conflict's message names the holder: "... locked by USER" for another
//     user, and a message with the word "session" when the holder is the same
//     user in another session or cursor.
//
// Filters: criteria map field names (case-insensitive) to criterion texts:
//   Blank        (any case) or "" matches blank values;
//   "text"       (first and last character a double quote) matches exactly the
//                text between them, taken literally, quotes and all;
//   text         any other criterion matches exactly that text.
// A filter lets through the same records whatever index it is placed through.
//
// Not thread-safe: the platform runs one thread of control.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/session.h"
#include "engine/value.h"

namespace engine {

namespace detail {
class CursorImpl;
}

class tCursor;

// Something a cursor can attach to besides another cursor: the run time's
// data-bound objects implement it.  Returns the cursor that shows the object's
// table (null when the object has none).
class Attachable {
 public:
  virtual ~Attachable() = default;
  virtual tCursor* boundCursor() = 0;
  // Why boundCursor() is null, for the failed attach's error.
  virtual ErrorEntry whyNoCursor() { return {peNotOpen, "The object shows no table"}; }
};

// Field name -> criterion text.  Compared case-insensitively by the engine.
using Criteria = std::map<std::string, std::string>;

struct FieldInfo {
  std::string name;
  FieldType type = FieldType::Alpha;
  int size = 0;  // Alpha: maximum characters
};

enum class ScanStep { Loop, QuitLoop };

class tCursor {
 public:
  tCursor();
  ~tCursor();  // closes
  tCursor(tCursor&&) noexcept;
  tCursor& operator=(tCursor&&) noexcept;
  tCursor(const tCursor&) = delete;
  tCursor& operator=(const tCursor&) = delete;

  // Opening.  `name` is a table name: bare ("Farm"), with extension
  // ("FARM.DB"), with a path, or ":ALIAS:NAME".  Without a database the cursor
  // opens in the default session.  An open cursor is closed first.
  bool open(const std::string& name);
  bool open(const std::string& name, database& db);
  // open(name, db) that also tries the table locks `kinds`, in order, each once and never
  // waiting, with the open itself, when lockIf (given the table's tableName()) says so.
  // `taken` is the kind granted, empty when none was tried or each was refused: the table
  // is then open without a lock (as open() opens it, waiting when it must).  What
  // open() and then tryLock() of each kind give, but where a server takes an open and a
  // lock together in one round trip instead of two.
  bool openLocked(const std::string& name, database& db, std::initializer_list<std::string> kinds,
                  const std::function<bool(const std::string&)>& lockIf, std::string& taken);
  // A second cursor on the same table, record, edit state and filter (and link
  // restriction), in the same session.  No record lock is copied.  Attached to
  // a cursor on a new record, it stands on that record: it has no stored
  // record until the other cursor posts it, and then stands on it (lockRecord
  // before that fails with peNoCurrentRecord); if the new record is dropped
  // instead, it has no current record.
  bool attach(tCursor& other);
  bool attach(Attachable& object);
  bool close();  // releases its record lock; closing a closed cursor is no-op true
  bool isAssigned() const;

  std::string tableName() const;  // canonical full name: absolute dir + stored name
  session owner() const;

  // Edit state.  edit() enters edit mode; endEdit() posts a changed record and
  // leaves edit mode, releasing the record lock.
  bool edit();
  bool isEdit() const;
  bool endEdit();
  bool lockRecord();
  bool unlockRecord();
  bool hasRecordLock() const;
  // Batch mode groups operations; setBatchOff() also drops the record lock.
  bool setBatchOn();
  bool setBatchOff();

  // Table locks: kind is "Write" or "Exclusive" (case-insensitive).
  bool lock(const std::string& kind);
  // One attempt at lock(kind), never waiting whatever the retry period; a
  // refusal (peFileLocked) does not name the holder, which costs a look of
  // its own.  For a caller that goes another way when it is refused.
  bool tryLock(const std::string& kind);
  bool unlock(const std::string& kind);

  // Records.
  Value field(const std::string& name) const;              // blank and an error if unknown
  Value field(int fieldNumber) const;                      // from 1
  bool setField(const std::string& name, const Value& v);  // requires edit mode
  bool insertRecord();  // a new blank record becomes current (edit mode)
  bool postRecord();    // stores the current record's changes (keeps the lock)
  bool cancelEdit();    // discards unposted changes
  bool deleteRecord();  // peDetailRecordsExist (and the lock dropped) if it has details
  bool empty();         // deletes every record the cursor lets through, all or nothing
  bool empty(longInt& removed);           // the same, telling how many it deleted (0 on a failure)
  longInt cCount(int fieldNumber) const;  // non-blank values of that field over visible records
  longInt cCount(const std::string& fieldName) const;

  // Movement within the visible records.
  bool home();
  bool end();
  bool nextRecord();
  bool priorRecord();
  bool moveToRecord(longInt n);
  bool bot() const;          // true after a move before the first record
  bool eot() const;          // true after a move past the last record (or when empty)
  bool atLast() const;       // standing on the last visible record
  longInt recNo() const;     // from 1; 0 with no current record
  // The current record's identity: stable while the record exists and never
  // reused; 0 with no stored current record (none, or a new one not yet
  // posted).  It reads the record again: when the record has gone (also a
  // moment ago, through another session), the cursor stands on the next one,
  // whose id differs.
  std::int64_t recordId() const;
  longInt nRecords() const;  // visible records
  // Runs body once per visible record from the first; QuitLoop stops.
  bool scan(const std::function<ScanStep(tCursor&)>& body);

  // Filters.  "" as index is the primary index; a named index must exist.
  bool setGenFilter(const Criteria& criteria);
  bool setGenFilter(const std::string& indexName, const Criteria& criteria);
  bool dropGenFilter();
  Criteria genFilter() const;

  // Linked sets, a whole level of a referential-integrity tree at a time (for
  // cascading work, without a cursor per set).  Neither call uses or needs the
  // cursor's filter.
  //
  // linkedIds: for each of `masterIds` (record ids of the master table of
  // this table's constraint `refName`) in turn, the ids of this table's
  // records that refer to it; ends[i] is where the group of masterIds[i] ends
  // in `ids`.  A master id that names no record has an empty group.  With
  // `keyed` (for a caller that goes on to the records' own details) each
  // group is in this table's order and (*keyed)[k] tells whether record
  // ids[k] has every key field set (only such a record can have details);
  // without it a group's order is unspecified, and the read is cheaper.
  // peArgument for an unknown constraint.
  bool linkedIds(const std::string& refName, const std::vector<std::int64_t>& masterIds,
                 std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& ends,
                 std::vector<bool>* keyed = nullptr);
  // linkedLevels: for a constraint `refName` of this table whose master table is
  // this table itself (peArgument otherwise), linkedIds with `keyed` for
  // `masterIds`, then for the ids found, and so on, as many levels as one read
  // gives (at least one; a server reads them all in one statement, up to a
  // bound).  Level l is ids[levelEnds[l-1]...levelEnds[l]] (from 0 for the
  // first) with its keyed flags; its groups' ends follow one another in `ends`,
  // one per id of the level before, each counted from its level's start: every
  // level exactly as linkedIds gives it.  A circle does not make it loop.
  bool linkedLevels(const std::string& refName, const std::vector<std::int64_t>& masterIds,
                    std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& ends,
                    std::vector<bool>& keyed, std::vector<std::uint32_t>& levelEnds);
  // deleteIds: deletes the records of this table with these ids, all or
  // nothing, under the rules of deleteRecord: none may be locked by another
  // cursor or session, and no record that stays may refer to one of them
  // (peDetailRecordsExist).  Ids of records that are gone already are passed
  // over; `removed` tells how many went.  The cursor is left as by empty().
  bool deleteIds(const std::vector<std::int64_t>& ids, longInt& removed);
  // How many ids one call of linkedIds or deleteIds takes at best: more are best split
  // into calls of this many.  0 when the cursor is not open.
  std::size_t idsAtOnce() const;

  // Fills `into` with a cursor over this table's referential-integrity rows:
  // fields infoHeader, Slave, OtherTable, aiThisTabField, aiOthTabField,
  // RefName; one group of rows per constraint, first row infoHeader = "Y".
  bool enumRefIntStruct(tCursor& into);

  // Catalog of the table.
  std::vector<FieldInfo> fields() const;

  detail::CursorImpl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<detail::CursorImpl> impl_;
};

// A table handle: names a table without opening a cursor.
class table {
 public:
  bool attach(const std::string& name);
  bool isAssigned() const;
  std::string tableName() const;
  // Appends every record of the attached table to `destination`, in order, as
  // one transaction.  A record whose key is already present is not added again
  // (it counts as present); other refusals fail the add and change nothing.
  bool add(const std::string& destination);
  // The same, telling how many records were added and how many were already present.
  bool add(const std::string& destination, longInt& added, longInt& alreadyPresent);

 private:
  std::string fullName_;
};

}  // namespace engine
