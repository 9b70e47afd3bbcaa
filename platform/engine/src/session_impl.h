// A session's inner state: its SQLite connection (every directory it uses is
// ATTACHed, so one transaction spans them), its lock file descriptions, and
// the bookkeeping of the locks it holds.
//
// Lock rules, per table t and relative to other sessions (see lockfile.h for
// the bytes that make them real):
//   open cursor   meets "Exclusive"
//   "Write"       meets "Write", "Exclusive", record locks, writes
//   "Exclusive"   meets everything, an open cursor included
//   record lock   meets the same record's lock, "Write", "Exclusive"
// Inside one session table locks never conflict; record locks of two cursors
// of one session do, which the session checks itself (the kernel cannot, both
// locks being on one open file description).
//
// A table lock lasts until unlock(), or until the cursor that placed it and
// every cursor opened on (or attached to) the table while it was held are all
// closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog.h"
#include "lockfile.h"
#include "sql.h"
#include "status.h"

namespace engine::detail {

class CursorImpl;

// One directory's table store, shared by the sessions of the process.
struct Store {
  std::string dir;  // canonical
  std::string dbPath, lockPath;
  std::shared_ptr<const Catalog> catalog;  // cached for schemaVersion
  std::int64_t schemaVersion = -1;
};
Store& storeFor(const std::string& canonicalDir);
std::string storeFileName();  // "tables.sqlite"
std::string lockFileName();   // "tables.lock"
// A store whose write-ahead log vanished under live sessions, as an error.
Status journalCheck(const Store& store);

struct TableLockState {
  int openCursors = 0;
  bool write = false;
  bool exclusive = false;
  std::set<CursorImpl*> writeCover, exclusiveCover;
  int recordLocks = 0;
  int writing = 0;  // writes in progress (held to the end of a transaction)
  LockFile::Mode openMode = LockFile::Mode::Unlocked;
  LockFile::Mode gateMode = LockFile::Mode::Unlocked;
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

struct RecordLock {
  CursorImpl* cursor;
  int entry;
};

struct DirLink {
  Store* store = nullptr;
  std::string schema;  // the ATTACH name, d1, d2, ...
  std::unique_ptr<LockFile> locks;
  std::unordered_map<int, TableLockState> tables;  // by tid
  std::map<std::pair<int, std::int64_t>, RecordLock> records;
  std::shared_ptr<const Catalog> catalog;
  std::int64_t schemaVersion = -1;
  int writerEntry = -1;  // while this session holds SQLite's write transaction
};

struct Stamp {
  std::uint64_t writes = 0;
  std::int64_t dataVersion = 0;
  bool operator==(const Stamp&) const = default;
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  static Status create(const std::string& name, std::shared_ptr<SessionImpl>& out);
  ~SessionImpl();

  const std::string& name() const { return name_; }
  Connection& conn() { return conn_; }
  bool closed() const { return closed_; }
  void markClosed() { closed_ = true; }

  // Finds (attaching on first use) the directory's store, with its catalog fresh.
  Status dir(const std::string& canonicalDir, DirLink*& out);
  Status resolve(const std::string& tableName, DirLink*& dir, std::shared_ptr<const TableDef>& def);
  std::string fullName(const DirLink& d, const TableDef& t) const {
    return d.store->dir + "/" + t.file;
  }

  // Locks.  Each may wait up to the retry period for a conflicting lock.
  Status openTable(DirLink& d, const TableDef& t, CursorImpl* c);
  void closeTable(DirLink& d, int tid, CursorImpl* c);
  Status lockTable(DirLink& d, const TableDef& t, bool exclusive, CursorImpl* c);
  Status unlockTable(DirLink& d, const TableDef& t, bool exclusive);
  bool holdsTableLock(DirLink& d, int tid) const;
  Status lockRecord(DirLink& d, const TableDef& t, std::int64_t rid, CursorImpl* c);
  void unlockRecord(DirLink& d, int tid, std::int64_t rid);
  // True when cursor c may change record rid (nobody else holds it locked).
  Status checkRecordFree(DirLink& d, const TableDef& t, std::int64_t rid, CursorImpl* c);

  // Runs `body` as one all-or-nothing write of table t (d null: private rows).
  Status write(DirLink* d, const TableDef* t, const std::function<Status()>& body);

  Stamp stamp(DirLink* d);
  std::uint64_t writes() const { return writes_; }

  Status begin();
  Status commit();
  Status rollback();
  int transactionDepth() const { return txnDepth_; }

  // Private rows of enumRefIntStruct.
  Status ensureRefIntTable();
  std::int64_t newEnumeration() { return nextEnum_++; }
  std::map<std::int64_t, int> enumRefs;  // open cursors per enumeration

  void addCursor(CursorImpl* c) { cursors_.insert(c); }
  void removeCursor(CursorImpl* c) { cursors_.erase(c); }
  void closeAll();  // closes every cursor and releases every lock

  int recordLockCount() const { return recordLockCount_; }

  // SQLite's busy handler: waits up to the busy timeout for another writer,
  // telling the wait notifier whom it waits for.
  int onBusy(int count);

 private:
  explicit SessionImpl(std::string name) : name_(std::move(name)) {}
  Status attach(Store& store, DirLink*& out);
  void detachUnused();
  Status refreshCatalog(DirLink& d);
  // Moves the kernel locks of table t to what `want` implies; a conflict
  // (after the retry period) leaves `cur` as it was.
  Status apply(DirLink& d, const TableDef& t, TableLockState& cur, const TableLockState& want);
  void syncEntries(DirLink& d, int tid, TableLockState& st, const TableLockState& shape);
  void releaseWriting(DirLink& d, int tid);
  std::string holderText(const std::optional<Holder>& h) const;
  std::string recordWaitText(DirLink& d, const TableDef& t, std::int64_t rid) const;
  void waitForWriters();
  // Ends a wait for another writer; a timeout names the writer.
  Status afterWriterWait(Status st);
  std::optional<Holder> writer() const;  // another session writing these tables
  // Names (or stops naming) this session as the holder of SQLite's write
  // transaction, in every directory it has attached.
  void markWriter(bool holding);
  std::string writerText() const;
  std::optional<LockHolder> holderRecord(const std::optional<Holder>& h) const;
  Holder self() const;  // this session as a holder record names it

  std::string name_;
  Connection conn_;
  std::vector<std::unique_ptr<DirLink>> dirs_;
  std::set<CursorImpl*> cursors_;
  int recordLockCount_ = 0;
  std::uint64_t writes_ = 0;
  int txnDepth_ = 0;
  std::vector<std::pair<DirLink*, int>> txnWrites_;  // tables written in the transaction
  bool closed_ = false;
  bool refIntTable_ = false;
  std::int64_t nextEnum_ = 1;
  std::chrono::steady_clock::time_point busySince_;
  bool busyTold_ = false;
};

// Waits (up to the retry period) until attempt() succeeds; when it has to
// wait, tells the wait notifier what for (waitingFor(), read only then).
Status withRetry(const std::function<bool(Status&)>& attempt,
                 const std::function<std::string()>& waitingFor = nullptr);

std::shared_ptr<SessionImpl> defaultSessionImpl(Status& st);

}  // namespace engine::detail
