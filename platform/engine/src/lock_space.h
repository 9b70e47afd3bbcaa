// LockSpace: one session's locks on one directory's tables, real between
// sessions and between processes.
//
// The engine's lock kinds (charted in session_impl.h) are all made of lock
// points, each held by a session in one of two modes:
//   open point of table t      Read: t is open (or the session holds Write,
//                              record locks or writes on t)
//                              Write: the session holds "Exclusive"
//   gate point of table t      Read: the session holds record locks on t or
//                              is writing it;  Write: it holds "Write"
//   record point (t, rid)      Write: the record is locked
// Two sessions' holds on one point conflict unless both are Read; a
// session's own holds never conflict with each other.  The engine's whole
// compatibility table follows from the points alone, so an implementation
// needs no more than a try-lock with shared and exclusive modes that frees
// a session's points when the session ends or its process dies (no lock
// outlives its holder).  The embedded implementation places byte-range
// locks on a lock file beside the tables (ofd_lock_space.cc over
// lockfile.h); a server's uses the server's own session-level locks.
//
// Holders.  Whoever meets a lock must be able to name who holds it, and
// never anyone else.  Before trying a point the engine publishes a claim
// (what kind of lock, on which table or record); findHolder() names only a
// live session whose claim's point it holds at that moment, never one that
// is still trying or gave up (the embedded implementation marks a claim held
// once its point is granted, and unmarks it before the point is let go).  A
// claim of a session that has died is never found.  An implementation whose
// lock mechanism already shows who holds each point (a server's view of its
// sessions) may keep publish() and withdraw() free of any work.
//
// Ownership.  A lock space belongs to the session that opened it
// (RowStore::openLocks); destroying it releases every point and claim of
// that session on the directory.
//
// Errors.  peStorage: the lock mechanism itself failed (a system call, a
// lock file that cannot be written, a lost connection); the message says
// why, and the session's holds are as they were before the call.
// peRecLockLimit: no room for more claims of this session.  A conflict is
// not an error: trySet() reports it through `granted`.
//
// Not thread-safe: one session, one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "status.h"

namespace engine::detail {

// Who holds a lock: the network user, the session's name, the host and the
// process.
struct Holder {
  std::string user, session, host;
  int pid = 0;
};

// What a claim says a session holds (or is trying) on a table.
enum class LockKind : std::uint8_t {
  None = 0,
  Open = 1,       // the table is open
  Write = 2,      // "Write"
  Exclusive = 3,  // "Exclusive"
  Record = 4,     // a record lock (with its record id)
  Writing = 5,    // a write in progress, held to the end of its transaction
  Writer = 6      // holds the store's one write transaction (tid 0: every table)
};
// "open", "Write", "Exclusive", "record", "writing", "transaction"
const char* lockKindName(LockKind k);

// One lock as tablectl lists it.
struct HeldLock {
  LockKind kind;
  int tid;
  std::int64_t rid;  // Record only
  Holder holder;
};

//   writer point               Read: the session holds the store's one write
//                              transaction (several may hold it in turn, never
//                              two at once: the store sees to that)
struct LockPoint {
  enum class Kind : std::uint8_t { Open, Gate, Record, Writer };
  Kind kind;
  int tid;                // 1 .. kMaxTables-1 (catalog.h)
  std::int64_t rid = 0;  // Record only

  static LockPoint open(int tid) { return {Kind::Open, tid, 0}; }
  static LockPoint gate(int tid) { return {Kind::Gate, tid, 0}; }
  static LockPoint record(int tid, std::int64_t rid) { return {Kind::Record, tid, rid}; }
  static LockPoint writer() { return {Kind::Writer, 0, 0}; }
};

class LockSpace {
 public:
  // Read is shared, Write exclusive; ordered, so that `to > from` is an upgrade.
  enum class Mode { Unlocked, Read, Write };

  virtual ~LockSpace() = default;

  // One attempt, never waiting: moves this session's hold on `p` to `m` (up,
  // down, or to Unlocked, which releases it).  granted = false when another
  // session holds p in a mode that conflicts with m; the hold is then as it
  // was.  A move down (to Read or Unlocked) is always granted.
  virtual Status trySet(const LockPoint& p, Mode m, bool& granted) = 0;

  // One move of trySetAll: the point, as the session holds it now, and where to.
  struct Move {
    LockPoint point;
    Mode from, to;
  };
  // One attempt at several moves, never waiting: all of them are made, or
  // none.  granted = false when another session's hold refuses one; `refused`
  // is then the index of the first move refused, and the holds are as they
  // were.  REQUIRES: the moves up come before the moves down, and no point
  // appears twice.  The moves up are tried in the order given.  The default
  // makes the moves one by one through trySet(), taking back the ones made
  // when one is refused; a server makes them all in one round trip, and takes
  // there what the claims published since the last moves need (so the engine
  // calls it after publishing even when no point moves).
  virtual Status trySetAll(std::span<const Move> moves, bool& granted, std::size_t& refused);

  // One attempt at each list of moves in turn, never waiting, as trySetAll() makes a list:
  // the first list granted whole is made, and `taken` is its index; the lists before it
  // leave the holds as they were, and those after it are not tried.  taken =
  // alternatives.size() when every list is refused.  An empty list is always granted.  The
  // refusals, conflicts and holders are those of trySetAll() on each list in turn.
  // alternativesAtOnce() is true where this is cheaper than one list at a time (a server:
  // one round trip); the default is trySetAll() on each list in turn.
  virtual bool alternativesAtOnce() const { return false; }
  virtual Status trySetFirst(std::span<const std::span<const Move>> alternatives,
                             std::size_t& taken);

  // Write holds on records `rids` of table tid, none of them held by this
  // session, all or none, in one attempt, never waiting, the first refused
  // one's index in `refused` (the holds then as they were); for a session
  // whose hold on the table's gate covers record locks already, or, withGate,
  // one that does not hold the gate at all and takes it (Read) first in the
  // same attempt (a refused gate: refused = rids.size()).  With
  // `present`, present[i] tells whether the table holds record rids[i], read
  // after the grant (so a record deleted before its lock shows as gone); an
  // implementation that cannot tell leaves it empty.  recordsAtOnce() is true
  // where this is cheaper than one record at a time (a server: one round
  // trip); the default is trySetAll() over the record points.
  virtual bool recordsAtOnce() const { return false; }
  virtual Status tryRecords(int tid, std::span<const std::int64_t> rids, bool withGate,
                            bool& granted, std::size_t& refused, std::vector<bool>* present);

  // Lets go of this session's Write holds on records `rids` of table tid, as
  // trySetAll() would, where recordsAtOnce() in one step.
  virtual Status releaseRecords(int tid, std::span<const std::int64_t> rids);

  // True when another session holds p in any mode.  Places nothing.
  virtual Status heldByOther(const LockPoint& p, bool& held) = 0;

  // Publishes a claim of `kind` on table tid (and record rid for Record);
  // `claim` names it for withdraw().  A claim is published before its point
  // is tried, and counts as held once the point is granted in a mode that
  // covers it (Read for open, writing and writer claims, Write for the rest).
  virtual Status publish(LockKind kind, int tid, std::int64_t rid, int& claim) = 0;
  // Withdraws a claim.  REQUIRES: `claim` came from publish() and is not withdrawn.
  virtual Status withdraw(int claim) = 0;

  // The first other live session that holds a claim of one of `kinds` on
  // table tid (for Record: on record rid, or any record when rid < 0; tid < 0:
  // any table), trying the kinds in the order given; none when no holder can
  // be named.
  virtual Status findHolder(std::initializer_list<LockKind> kinds, int tid, std::int64_t rid,
                            std::optional<Holder>& out) = 0;

  // Changes of table tid, so that a record read before a lock need not be
  // read again after it when no other session can have changed it between:
  // a session calls beginChange() before a write of tid checks locks or
  // changes anything, and endChange() once that write is committed or rolled
  // back.  changeMark(), taken before a read begins, is 0 while a write of
  // tid is under way; unchangedSince() is true only for a mark that is not 0
  // when no write of tid has begun since it was taken.  A write that never
  // ends (its session died) only makes every later look false.  An
  // implementation that cannot tell gives 0 and false: every record is then
  // read again after its lock (no defaults here: a wrapper that forgot to
  // pass beginChange() on would let other sessions skip a read they need).
  virtual void beginChange(int tid) = 0;
  virtual void endChange(int tid) = 0;
  virtual std::uint64_t changeMark(int tid) = 0;
  virtual bool unchangedSince(int tid, std::uint64_t mark) = 0;

  // While holding (holdReleases(true)), moves that only let go (trySetAll
  // with every move down, releaseRecords) may be held back: they count as
  // made at once, and reach the mechanism with the next move up, a look at
  // the locks, flushReleases(), or the space's end, in the order made.  A
  // space where a release costs little makes it at once (the default).  A
  // lock held back is held longer, never shorter, and goes with the session
  // like every other.
  virtual void holdReleases(bool on) { (void)on; }
  // Sends the releases held back; a failure keeps them for the next try.
  virtual Status flushReleases() { return Status::OK(); }

  // Every lock that a live session holds on the directory, this one's
  // included, with its holder.  A claim whose point is not (or no longer)
  // held is an attempt in flight and is left out.
  virtual Status list(std::vector<HeldLock>& out) = 0;
};

}  // namespace engine::detail
