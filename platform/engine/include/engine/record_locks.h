// recordLocks: record locks held without a cursor.
//
// A recordLocks holds any number of record locks on the records of one table,
// named by record id (tCursor::recordId()), for one session.  Each lock is
// exactly what a cursor's lockRecord() places, owned by this holder instead of
// a cursor: another cursor, of this session or any other, can neither lock
// nor change a record held here; a conflict fails with the same codes and
// messages, naming the holder; each lock counts towards the session's record
// lock limit (peRecLockLimit beyond it); a table lock of another session
// meets them as it meets a cursor's.  So a caller that must keep thousands of
// records locked (a purge) keeps a record id each, not a cursor each.
//
// While open it keeps its table open in its session, as an open cursor does
// (another session's "Exclusive" meets it).  Its locks last until unlock(),
// close(), its destruction, or its session's close.  handTo() gives one of
// them to a cursor standing on the record, which may then change or delete
// it; the lock is then the cursor's.
//
// Every operation returns a logical success; a failure pushes its specific
// code and peTCursorErr on the error stack (errors.h) and changes nothing.
//
// Not thread-safe: the platform runs one thread of control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor.h"
#include "engine/value.h"

namespace engine {
namespace detail {
class RecordLocksImpl;
}

class recordLocks {
 public:
  recordLocks();
  ~recordLocks();  // closes
  recordLocks(recordLocks&&) noexcept;
  recordLocks& operator=(recordLocks&&) noexcept;
  recordLocks(const recordLocks&) = delete;
  recordLocks& operator=(const recordLocks&) = delete;

  // The table and session of cursor `on`.  An open holder is closed first.
  // REQUIRES: `on` is open on a table (not on referential-integrity rows).
  bool open(tCursor& on);
  bool close();  // releases every lock it holds; closing a closed one is no-op true
  bool isAssigned() const;
  std::string tableName() const;  // canonical, as tCursor::tableName()

  // Locks the record that cursor `at` (open on this table in this session)
  // stands on, as at.lockRecord() would, with the lock this holder's; `at`
  // then shows the record as stored, read again when another session may have
  // changed it meanwhile.  Holding it already is success.
  bool lock(tCursor& at);
  // The same, giving the record's id (0 on a failure).
  bool lock(tCursor& at, std::int64_t& rid);
  // Locks record `rid`; peNoCurrentRecord when the table holds no such record.
  bool lock(std::int64_t rid);
  // Locks every record that cursor `set` (open on this table in this session)
  // lets through, in its order, as lock(rid) would, without moving the cursor
  // or reading the records themselves; `locked` gets the ids locked (those
  // held already included).  A record gone since its id was read is passed
  // over, and so is one changed meanwhile so that the set no longer lets it
  // through (its lock, unless held before, is let go of again); one that came
  // into the set after the read is not locked.  Stops at the first failure,
  // with `locked` as far as it got.
  bool lockAll(tCursor& set, std::vector<std::int64_t>& locked);
  // Locks records `ids` (of this table, each once), all of them or none: for
  // a caller with an exact way to go when it fails, so a failure may name no
  // record (a store that takes many locks in one step and is refused by
  // another user says only that some could not be had), and a record the
  // table no longer holds fails it too (peNoCurrentRecord).  A record another
  // cursor of this session holds, or the lock limit, fails it as a single
  // lock fails.  Held already is success.  A server
  // takes the holder's first lock on its own, then the rest in one round
  // trip (of up to 65,536).
  bool lockIds(const std::vector<std::int64_t>& ids);
  // Releases the lock on `rid`; one not held here is no-op true.
  bool unlock(std::int64_t rid);
  // The same for each of `rids`, in fewer steps where the store allows (a
  // server: one round trip).
  bool unlock(const std::vector<std::int64_t>& rids);
  bool holds(std::int64_t rid) const;
  longInt count() const;  // locks held

  // Gives the lock on `rid` to cursor `to` (open on this table in this
  // session), which then stands on the record, holding its lock; a lock `to`
  // held before is released.  peNotLocked when this holder does not hold rid.
  // REQUIRES: `to`'s filter lets the record through.
  bool handTo(std::int64_t rid, tCursor& to);

  // Deletes records `ids`, every one held here, all or nothing, under the
  // rules of tCursor::deleteIds (no record that stays may refer to one of
  // them); `removed` tells how many went.  Their locks stay held here until
  // unlock() or close(), so that records brought back by a rollback to a
  // savepoint are still locked.  peNotLocked when one is not held here.
  bool deleteIds(const std::vector<std::int64_t>& ids, longInt& removed);

  detail::RecordLocksImpl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<detail::RecordLocksImpl> impl_;
};

}  // namespace engine
