// The lock file beside a directory's tables: record and table locks that are
// real between processes, and the holder records through which a session
// that meets a lock learns who holds it.
//
// Each session opens the lock file anew (its own open file description,
// O_CLOEXEC) and places open-file-description byte-range locks (F_OFD_SETLK)
// on it.  Such locks conflict between processes and between sessions of one
// process, never between two locks of one session, and the kernel frees them
// when the holder dies, so no lock outlives its holder.
//
// Bytes locked (never written; far beyond the data area):
//   header byte  2^39           write-locked briefly while a slot is claimed
//   writer byte  2^39 + 1       read: the session holds SQLite's write transaction
//   slot byte    SLOT + k       write-locked by the live session in slot k
//   open byte    TABLE + 4t     read: the session has the table open;
//                               write: the session holds "Exclusive"
//   gate byte    TABLE + 4t + 1 not locked on the file: it names table t's
//                               gate in the record table (below); read: the
//                               session holds record locks on the table or is
//                               writing it; write: "Write"
//   record byte  RECORD + t*2^40 + rid   not locked on the file: it names the
//                               record's key in the record table (below)
// so "Exclusive" meets every other session that has the table open, "Write"
// meets other sessions' record locks, writes and "Write", and a record lock or
// a write meets another session's "Write" through the gate.
//
// The record table.  A byte-range lock per record would make the kernel walk
// every held one for each new lock, so record locks live in a shared memory
// segment that the file's header names: an open-addressed hash table of
// (table, record id) -> (slot, generation) under a process-shared robust
// mutex, no system call per lock.  Each table's gate is there too, under the
// same mutex: the session holding it for writing, and each slot's hold for
// reading, so that a session's first record lock or write on a table makes
// no system call either.  A cell or a hold counts only while its slot's byte
// is held and the slot's generation is its own, so a dead session's locks are
// free at once and taken over (or cleared) when met.  The segment also counts
// each table's writes, begun and ended (changeMark()).  It is marked for
// removal as soon as it is made: it lives while a session has it attached,
// and cannot be cut short under them.  A header that names no such segment
// while sessions live is refused.
//
// Holder records (the data area): a header (with the record table's
// segment id and token), then one slot per session claiming a slot byte:
// user, session name, host, pid, and the list of what it holds (kind, table);
// a record lock's holder is its cell's slot.  An entry is marked held only
// while its lock is placed: after it is granted, and unmarked before it is
// let go.  So a held entry in a live slot always names a true
// holder, and an entry of a session still trying (or that gave up) is never
// read as one.  A slot whose slot byte is free belongs to a dead session and
// is never read.
//
// The file must stay the one the sessions lock on.  Each session also holds a
// read lock on the directory, on a byte chosen by the lock file's inode: a
// session that finds a lock file other than the one live sessions use (the old
// one removed or replaced) refuses it, and a session whose file is no longer at
// the path, or no longer whole, fails its next lock instead of locking against
// nobody.  The file is opened without following links and must be a regular
// file of this form.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lock_space.h"
#include "status.h"

namespace engine::detail {

struct RecordTable;  // in shared memory

class LockFile {
 public:
  enum class Mode { Unlocked, Read, Write };

  // Opens (creating when missing) the lock file at `path` and claims a slot.
  // Waits for another session's slot claim up to settings::lockFileWaitMs().
  static Status open(const std::string& path, const Holder& self, std::unique_ptr<LockFile>& out);
  ~LockFile();

  static off_t headerByte();
  static off_t writerByte();
  static off_t openByte(int tid);
  static off_t gateByte(int tid);
  static off_t recordByte(int tid, std::int64_t rid);

  // One attempt, never waits.  False on a conflict, or with `err` set when the
  // system call fails or the file is no longer the one at the path, or whole.
  bool set(off_t byte, Mode m, Status& err);
  // True when another session holds a lock on the byte (a test: places nothing).
  bool isLocked(off_t byte) const;

  // Writes a holder entry; peRecLockLimit when the slot is full, peStorage
  // when the entry cannot be written.  The entry is published held once the
  // session holds its byte in a mode that covers it (already, or from a later
  // set()).
  Status addEntry(LockKind kind, int tid, std::int64_t rid, int& index);
  Status removeEntry(int index);

  // Another live session that holds one of `kinds` on table tid at this
  // moment (tid < 0: on any table; for Record, on record rid; rid < 0 matches
  // any record), the kinds
  // tried in order.  Nothing when no holder can be named.
  std::optional<Holder> findHolder(std::initializer_list<LockKind> kinds, int tid,
                                   std::int64_t rid) const;

  // Each table's writes, begun and ended, counted in the record table
  // (LockSpace::changeMark).  Without a record table (a reader that met
  // none) there is no mark.
  void beginChange(int tid);
  void endChange(int tid);
  std::uint64_t changeMark(int tid) const;
  bool unchangedSince(int tid, std::uint64_t mark) const;

  // OK while the file at the path is the one this session locks on, and whole.
  Status verify() const;

  // True when a live session has a slot in the lock file at `path`.
  static bool inUse(const std::string& path);

  // Every lock held by a live session on the file (for tablectl locks).
  static Status list(const std::string& path, std::vector<HeldLock>& out);
  // What is wrong with the lock file at `path`, one line each (for tablectl check).
  static void check(const std::string& path, std::vector<std::string>& faults);

 private:
  struct Mine {  // one of this session's entries, as published
    LockKind kind;
    bool held;
    off_t byte;
    int tid;
    std::int64_t rid;
  };
  LockFile(int fd, int dirFd, int slot, std::string path, dev_t dev, ino_t ino, RecordTable* table,
           std::uint64_t gen)
      : fd_(fd),
        dirFd_(dirFd),
        slot_(slot),
        path_(std::move(path)),
        dev_(dev),
        ino_(ino),
        table_(table),
        gen_(gen) {}
  LockFile(const LockFile&) = delete;  // owns its descriptors
  LockFile& operator=(const LockFile&) = delete;
  Status publish(int index, LockKind kind, int tid, std::int64_t rid, bool held);
  Status markHeld(int index, bool held);
  Mode modeOf(off_t byte) const;
  Status readOnly() const;  // what a lock or write by a reader is refused with
  bool setRecord(off_t byte, Mode m, Status& err);
  bool setGate(off_t byte, Mode m, Status& err);
  // Another live session holding table tid's gate (writeOnly: holding it Write).
  bool gateHeldByOther(int tid, bool writeOnly) const;
  // Another live session holding the record, as its cell names it (generation
  // << 16 | slot; rid < 0: any record of table tid; tid < 0: of any table).
  std::optional<std::uint64_t> recordOwner(int tid, std::int64_t rid) const;

  int fd_;
  int dirFd_;  // the directory, read-locked on the byte of this file's inode
  int slot_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  RecordTable* table_;  // attached; null for a reader of a file nobody locked records on
  std::uint64_t gen_;   // this session's generation in the record table
  std::vector<Mine> mine_;
  std::vector<int> freeEntries_;
  std::unordered_multimap<off_t, int> entriesOn_;  // byte -> index in mine_
  std::unordered_map<off_t, Mode> modes_;          // bytes this session holds (not records)
};

}  // namespace engine::detail
