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
//   slot byte    SLOT + k       write-locked by the live session in slot k
//   open byte    TABLE + 4t     read: the session has the table open;
//                               write: the session holds "Exclusive"
//   gate byte    TABLE + 4t + 1 read: the session holds record locks on the
//                               table or is writing it; write: "Write"
//   record byte  RECORD + t*2^40 + rid   write: the record is locked
// so "Exclusive" meets every other session that has the table open, "Write"
// meets other sessions' record locks, writes and "Write", and a record lock or
// a write meets another session's "Write" through the gate byte.
//
// Holder records (the data area): a header, then one slot per session
// claiming a slot byte: user, session name, host, pid, and the list of what it
// holds (kind, table, record).  An entry is written before its lock is tried,
// so whoever meets a lock finds its entry; a slot whose slot byte is free
// belongs to a dead session and is never read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lock_space.h"
#include "status.h"

namespace engine::detail {

class LockFile {
 public:
  enum class Mode { Unlocked, Read, Write };

  static Status open(const std::string& path, const Holder& self, std::unique_ptr<LockFile>& out);
  ~LockFile();

  static off_t openByte(int tid);
  static off_t gateByte(int tid);
  static off_t recordByte(int tid, std::int64_t rid);

  // One attempt, never waits.  False on a conflict (or a system error, in `err`).
  bool set(off_t byte, Mode m, Status& err);
  // True when another session holds a lock on the byte (a test: places nothing).
  bool isLocked(off_t byte) const;

  // Writes a holder entry; peRecLockLimit when the slot is full, peStorage
  // when the entry cannot be written (then nothing is published).
  Status addEntry(LockKind kind, int tid, std::int64_t rid, int& index);
  Status removeEntry(int index);

  // The first other live session holding one of `kinds` on table tid (and, for
  // Record, on record rid; rid < 0 matches any record).
  std::optional<Holder> findHolder(std::initializer_list<LockKind> kinds, int tid,
                                   std::int64_t rid) const;

  // Every lock held by a live session on the file (for tablectl locks).
  static Status list(const std::string& path, std::vector<HeldLock>& out);

 private:
  LockFile(int fd, int slot) : fd_(fd), slot_(slot) {}
  LockFile(const LockFile&) = delete;  // owns its descriptor
  LockFile& operator=(const LockFile&) = delete;
  int fd_;
  int slot_;
  std::vector<int> freeEntries_;
  int entryCount_ = 0;
};

}  // namespace engine::detail
