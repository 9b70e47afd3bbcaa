// The server's lock space: one schema's record and table locks as advisory
// locks (pg_locks.h) on its row store's connection (pg_row_store.h).
//
// What the session holds is kept here too: the server forgets it with a lost
// connection, and a new connection takes it all again (retake).
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "flat_table.h"
#include "lock_space.h"
#include "pg_locks.h"
#include "pg_row_store.h"

namespace engine::detail {

// The lock space of one schema on the store's connection.
class PgLockSpace : public LockSpace {
 public:
  PgLockSpace(PgRowStore& store, std::string schema);
  ~PgLockSpace() override;

  Status trySet(const LockPoint& p, Mode m, bool& granted) override;
  Status trySetAll(std::span<const Move> moves, bool& granted, std::size_t& refused) override;
  bool alternativesAtOnce() const override { return true; }
  Status trySetFirst(std::span<const std::span<const Move>> alternatives,
                     std::size_t& taken) override;
  bool recordsAtOnce() const override { return true; }
  Status tryRecords(int tid, std::span<const std::int64_t> rids, bool withGate, bool& granted,
                    std::size_t& refused, std::vector<bool>* present) override;
  Status releaseRecords(int tid, std::span<const std::int64_t> rids) override;
  Status heldByOther(const LockPoint& p, bool& held) override;
  Status publish(LockKind kind, int tid, std::int64_t rid, int& claim) override;
  Status withdraw(int claim) override;
  Status findHolder(std::initializer_list<LockKind> kinds, int tid, std::int64_t rid,
                    std::optional<Holder>& out) override;
  Status list(std::vector<HeldLock>& out) override;
  // No marks: every record is read again once locked.
  void beginChange(int) override {}
  void endChange(int) override {}
  std::uint64_t changeMark(int) override { return 0; }
  bool unchangedSince(int, std::uint64_t) override { return false; }

  void holdReleases(bool on) override { holding_ = on; }
  // The lock statements waiting to go ahead of the connection's next statement, handed over.
  void takeAhead(std::vector<std::pair<std::string, PgParams>>& out);
  // ... and back, in front of those made since, when they could not be sent.
  void putAheadBack(std::vector<std::pair<std::string, PgParams>>&& back) {
    back.insert(back.end(), std::make_move_iterator(ahead_.begin()),
                std::make_move_iterator(ahead_.end()));
    ahead_ = std::move(back);
  }
  Status flushReleases() override;

  // The store's transaction has ended, or gone back to a savepoint, so that
  // statements run again: what a statement that failed inside it took is let
  // go of now.
  void afterTransaction();
  // Takes every lock this space holds again, on a new connection.
  Status retake(PgConn& c);
  // True when it holds more than open tables: a record lock, a table lock
  // or a write, which keep records safe from other sessions.
  bool guardsRecords() const;

 private:
  Status tableKey(int tid, std::uint32_t& out, bool* unsure = nullptr);
  Mode heldMode(const LockPoint& p) const;
  // trySetAll() of each list in turn, in one statement; several lists only when the first
  // moves something up (trySetFirst).
  Status tryLists(std::span<const std::span<const Move>> lists, bool& granted, std::size_t& refused,
                  std::size_t& taken);
  // After a statement that failed: lets go of what its moves up took before
  // the failure (a server keeps a session's locks through an error).  In a
  // transaction that the failure ended, once that transaction is over.
  void undoPartial(PgConn& c, const std::vector<Move>& ups, const std::vector<ServerLockKey>& keys);
  Status runUndo(PgConn& c);
  std::vector<std::pair<Move, ServerLockKey>> undoing_;  // ... still to let go of
  Status keyFor(const LockPoint& p, ServerLockKey& out, bool* unsure = nullptr);

  PgRowStore& store_;
  std::string schema_;
  std::map<int, std::uint32_t> tableOids_;  // tid -> the object id of t<tid>
  struct PointKey {
    int kind, tid;
    std::int64_t rid;
    auto operator<=>(const PointKey&) const = default;
  };
  static ServerLockKey keyOf(const PointKey& p, std::uint32_t table);
  // What the session holds: the open and gate points (a few a table) in order, the record
  // points (a purge takes and lets go of tens of thousands by the set) in a flat table per
  // table.  The writer point is never kept (trySet).
  std::map<PointKey, Mode> held_;
  ByTable<Mode> heldRecords_;
  void setHeld(const LockPoint& p, Mode m);
  // The record points of table tid, `rids` none of them held, now held Write.
  void addRecords(int tid, std::span<const std::int64_t> rids);
  void dropRecords(int tid, std::span<const std::int64_t> rids);
  std::map<int, std::uint32_t> writeClaims_;    // claim -> table key
  std::map<int, std::uint32_t> pendingClaims_;  // ... published, taken with the next moves
  // Releases not sent yet, in the order made: the write claims withdrawn (the
  // session moves the table's points right after it withdraws one), and while
  // holding_ every move down.  They go first in the round trip of the next
  // move up, or on their own before a look at the server's view of the locks.
  struct Release {
    ServerLockKey key;
    int how;  // kLetGoShared, kLetGoExclusive or kToShared
  };
  std::vector<Release> leaving_;
  bool holding_ = false;
  // Lock statements no other session can refuse, booked as made, not sent yet: they go ahead
  // of the session's next statement on the connection (PgRowStore::exec takes them), before
  // its next lock statement, or on their own before a look at the locks.
  std::vector<std::pair<std::string, PgParams>> ahead_;
  Status sendAhead(PgConn& c);
  void leave(ServerLockKey key, Mode from, Mode to);
  int nextClaim_ = 1;
};

}  // namespace engine::detail
