// A session's inner state: its row stores (row_store.h; the embedded one
// first, to which every directory without a server is attached, so one
// transaction spans them), one lock space per directory (lock_space.h), and
// the bookkeeping of the locks it holds.
//
// Lock rules, per table t and relative to other sessions (see lock_space.h
// for the points that make them real):
//   open cursor   meets "Exclusive"
//   "Write"       meets "Write", "Exclusive", record locks, writes
//   "Exclusive"   meets everything, an open cursor included
//   record lock   meets the same record's lock, "Write", "Exclusive"
// Inside one session table locks never conflict; record locks of two cursors
// of one session do, which the session checks itself (the lock space cannot:
// both locks are the one session's).
//
// A table lock lasts until unlock(), or until the cursor that placed it and
// every cursor opened on (or attached to) the table while it was held are all
// closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog.h"
#include "flat_table.h"
#include "lock_space.h"
#include "row_store.h"
#include "status.h"

namespace engine::detail {

class CursorImpl;
class RecordLocksImpl;

struct TableLockState {
  int openCursors = 0;
  bool write = false;
  bool exclusive = false;
  std::set<CursorImpl*> writeCover, exclusiveCover;
  int recordLocks = 0;
  int writing = 0;  // writes in progress (held to the end of a transaction)
  LockSpace::Mode openMode = LockSpace::Mode::Unlocked;
  LockSpace::Mode gateMode = LockSpace::Mode::Unlocked;
  int openEntry = -1, writeEntry = -1, exclusiveEntry = -1, writingEntry = -1;

  // A copy without the cover sets, for working out a wanted state: copying the sets made
  // every open, close and record lock cost time in proportion to the cursors they cover.
  TableLockState shape() const {
    TableLockState s;
    s.openCursors = openCursors;
    s.write = write;
    s.exclusive = exclusive;
    s.recordLocks = recordLocks;
    s.writing = writing;
    s.openMode = openMode;
    s.gateMode = gateMode;
    s.openEntry = openEntry;
    s.writeEntry = writeEntry;
    s.exclusiveEntry = exclusiveEntry;
    s.writingEntry = writingEntry;
    return s;
  }
};

// A record lock's owner is the cursor that placed it, or a holder of record
// locks without a cursor (RecordLocksImpl); compared, never followed.
using LockOwner = const void*;

struct RecordLock {
  LockOwner owner;
  int entry;
};

// One directory as the session uses it.
struct DirLink {
  RowStore* rows = nullptr;   // the session's store that serves the directory
  StoreDir* store = nullptr;  // the directory in that store
  std::unique_ptr<LockSpace> locks;
  std::unordered_map<int, TableLockState> tables;  // by tid
  // Flat: a purge takes and lets go of tens of thousands by the set.
  ByTable<RecordLock> records;  // by (tid, rid)
  std::shared_ptr<const Catalog> catalog;
  int writerEntry = -1;  // the claim naming this session the store's writer

  const std::string& dir() const { return store->dir(); }
  TableRef table(const TableDef& t) const { return TableRef{store, &t}; }
};

struct Stamp {
  std::uint64_t writes = 0;
  std::int64_t dataVersion = 0;
  std::uint64_t undone = 0;  // the session's transactions rolled back so far
  bool operator==(const Stamp&) const = default;
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  static Status create(const std::string& name, std::shared_ptr<SessionImpl>& out);
  ~SessionImpl();

  const std::string& name() const { return name_; }
  // The store of the session's private rows (the embedded one).
  RowStore& home() { return *stores_.front(); }
  bool closed() const { return closed_; }
  void markClosed() { closed_ = true; }

  // Finds (attaching on first use) the directory's store, with its catalog fresh.
  Status dir(const std::string& canonicalDir, DirLink*& out);
  Status resolve(const std::string& tableName, DirLink*& dir, std::shared_ptr<const TableDef>& def);
  std::string fullName(const DirLink& d, const TableDef& t) const {
    return d.dir() + "/" + t.file;
  }

  // Locks.  Each may wait up to the retry period for a conflicting lock.
  Status openTable(DirLink& d, const TableDef& t, CursorImpl* c);
  // The open and a table lock in one attempt, never waiting: what openTable() and then
  // lockTable(once) give when both are granted, and nothing when either is refused
  // (peFileLocked, no holder named).
  Status openTableLocked(DirLink& d, const TableDef& t, bool exclusive, CursorImpl* c);
  // openTableLocked() of each kind in turn (LockKind::Exclusive or LockKind::Write), then
  // openTable() when each is refused: `which` is the index of the kind granted, or the
  // number of kinds for the open without a lock.  Where the lock space tries alternatives
  // at once, the kinds and the open are tried in one attempt.
  Status openTableFirst(DirLink& d, const TableDef& t, std::span<const LockKind> kinds,
                        CursorImpl* c, std::size_t& which);
  // Releases.  A release that fails is tried once more (a move down never
  // conflicts, so a failure is the mechanism's own); when it fails again the
  // lock stays in the session's books, to be released with the session.
  Status closeTable(DirLink& d, int tid, CursorImpl* c);
  // once: one attempt, whatever the retry period, and a refusal names no holder.
  Status lockTable(DirLink& d, const TableDef& t, bool exclusive, CursorImpl* c,
                   bool once = false);
  Status unlockTable(DirLink& d, const TableDef& t, bool exclusive);
  bool holdsTableLock(DirLink& d, int tid) const;
  // placed (if given): the lock is new, not one `owner` held already.
  Status lockRecord(DirLink& d, const TableDef& t, std::int64_t rid, LockOwner owner,
                    bool* placed = nullptr);
  Status unlockRecord(DirLink& d, int tid, std::int64_t rid);
  // True when the lock space places many record locks on table tid at once
  // cheaper than one by one, and the session's hold on the table's gate
  // already covers record locks (only record points then move).
  bool locksRecordsAtOnce(DirLink& d, int tid);
  // ... or would, with the table's gate taken in the same step for the first record locks
  // on the table, when nothing else of the table's locks needs to move for them.
  bool locksFirstRecordsAtOnce(DirLink& d, int tid);
  // Lets go of `rids` of table tid (each held by `owner`; others are passed over) as
  // unlockRecord would, those before the table's last record lock in one step where the
  // lock space takes many at once.
  Status unlockRecords(DirLink& d, int tid, const std::vector<std::int64_t>& rids,
                       LockOwner owner);
  // Locks `rids` (none held by this session) for `owner` as lockRecord would,
  // all or none, with `done` true (where locksFirstRecordsAtOnce); with `present`, those the table
  // no longer holds are let go of again and marked false.  `done` false (and nothing placed) leaves
  // them to lockRecord, which then gives a refusal its holder, its retries and its message.
  Status lockRecordsAtOnce(DirLink& d, const TableDef& t, std::span<const std::int64_t> rids,
                           LockOwner owner, std::vector<bool>* present, bool& done);
  // The session's book of the lock on (tid, rid) when `owner` holds it, else null.
  RecordLock* recordLockOf(DirLink& d, int tid, std::int64_t rid, LockOwner owner);
  // True when `owner` may change record rid (nobody else holds it locked).
  Status checkRecordFree(DirLink& d, const TableDef& t, std::int64_t rid, LockOwner owner);

  // Runs `body` as one all-or-nothing write of table t (d null: private rows).
  // `oneStep`: the body changes storage only in its last call, which changes
  // nothing when it fails, so inside a transaction no savepoint is needed.
  Status write(DirLink* d, const TableDef* t, const std::function<Status()>& body,
               bool oneStep = false);

  Stamp stamp(DirLink* d);
  std::uint64_t writes() const { return writes_; }

  Status begin();
  Status commit();
  Status rollback();
  Status savepoint();
  Status rollbackToSavepoint() { return endSavepoint(true); }
  Status releaseSavepoint() { return endSavepoint(false); }
  int transactionDepth() const { return txnDepth_; }
  // True while this session's transaction keeps every other session from
  // committing to d's tables (RowStore::othersShutOut).
  bool othersShutOut(const DirLink& d) const {
    return txnDepth_ > 0 && d.rows->othersShutOut(*d.store);
  }

  // Private rows of enumRefIntStruct.
  std::int64_t newEnumeration() { return nextEnum_++; }
  std::map<std::int64_t, int> enumRefs;  // open cursors per enumeration

  void addCursor(CursorImpl* c) { cursors_.insert(c); }
  void removeCursor(CursorImpl* c) { cursors_.erase(c); }
  void addLockSet(RecordLocksImpl* r) { lockSets_.insert(r); }
  void removeLockSet(RecordLocksImpl* r) { lockSets_.erase(r); }
  void closeAll();  // closes every cursor and releases every lock

  int recordLockCount() const { return recordLockCount_; }

  // From holdReleases() to the matching endHeldReleases() (they nest), the lock spaces may
  // hold back moves that only let go of locks (LockSpace::holdReleases); the outermost end
  // sends what they hold back.
  void holdReleases();
  Status endHeldReleases();

 private:
  explicit SessionImpl(std::string name) : name_(std::move(name)) {}
  Status attach(const std::string& canonicalDir, DirLink*& out);
  void detachUnused(RowStore& rows);
  // Moves the kernel locks of table t to what `want` implies; a conflict
  // (after the retry period) leaves `cur` as it was.  `record`, when given,
  // is a record's point moved in the same step (both or neither): a conflict
  // on it alone is peLocked "conflict", for the caller to name its holder.
  // With `once`, a conflict is told at the first refusal and names no holder.
  Status apply(DirLink& d, const TableDef& t, TableLockState& cur, const TableLockState& want,
               const LockSpace::Move* record = nullptr, bool once = false);
  // apply() of the first of `wants` granted, all tried in one attempt of the lock space and
  // never waiting: `which` its index, wants.size() when each is refused (no holder named).
  Status applyFirst(DirLink& d, const TableDef& t, TableLockState& cur,
                    std::span<const TableLockState> wants, std::size_t& which);
  Status syncEntries(DirLink& d, int tid, TableLockState& st, const TableLockState& shape);
  Status release(DirLink& d, int tid, TableLockState& cur, const TableLockState& want,
                 const LockSpace::Move* record = nullptr);
  Status releaseWriting(DirLink& d, int tid);
  Status endSavepoint(bool undo);
  RowStore& storeOf(DirLink* d) { return d ? *d->rows : home(); }
  std::string holderText(const std::optional<Holder>& h) const;
  std::optional<LockHolder> holderRecord(const std::optional<Holder>& h) const;
  Holder self() const;  // this session as a holder record names it
  std::string recordWaitText(DirLink& d, const TableDef& t, std::int64_t rid) const;
  // The write transaction: begun on a store naming whom a busy wait waits
  // for, and a timeout naming the writer; this session then marked the
  // writer in every directory it uses, until markWriter(false).
  Status beginWrites(RowStore& rows);
  void markWriter(bool holding);
  std::optional<Holder> writer() const;  // another session holding the write transaction

  std::string name_;
  std::vector<std::unique_ptr<RowStore>> stores_;   // never empty; the embedded store first
  std::vector<std::unique_ptr<DirLink>> dirs_;      // after stores_: a lock space dies before its store
  std::set<CursorImpl*> cursors_;
  std::set<RecordLocksImpl*> lockSets_;  // holders of record locks without a cursor
  int recordLockCount_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t undone_ = 0;  // transactions rolled back (Stamp::undone)
  int txnDepth_ = 0;
  bool doomed_ = false;  // a write in the transaction could not be undone: only rollback is left
  std::string doomedWhy_;                            // why, when the write's own failure says it
  std::vector<std::pair<DirLink*, int>> txnWrites_;  // tables written in the transaction, once each
  std::vector<bool> savepoints_;  // open savepoints, innermost last: doomed_ when each was placed
  bool closed_ = false;
  std::int64_t nextEnum_ = 1;
  int holdDepth_ = 0;
};

// Waits (up to the retry period) until attempt() succeeds; an attempt that
// fails with a code other than `conflict` ends the wait at once.  When it has
// to wait it tells the wait notifier what for (waitingFor(), read only then).
Status withRetry(int conflict, const std::function<bool(Status&)>& attempt,
                 const std::function<std::string()>& waitingFor = nullptr);

std::shared_ptr<SessionImpl> defaultSessionImpl(Status& st);

}  // namespace engine::detail
