#include "engine/record_locks.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "flat_table.h"
#include "record_locks_impl.h"
#include "session_impl.h"

namespace engine {
namespace detail {

Status RecordLocksImpl::open(CursorImpl& on) {
  ENGINE_RETURN_IF_ERROR(close());
  if (!on.isOpen()) return Err(peNotOpen, "The cursor to hold record locks for is not open");
  if (on.dirLink() == nullptr) {
    return Err(peReadOnly, "The referential-integrity rows cannot be locked");
  }
  ENGINE_RETURN_IF_ERROR(table_.attachTable(on));  // where `on` stands is not its business
  table_.sessionImpl()->addLockSet(this);
  return Status::OK();
}

Status RecordLocksImpl::close() {
  if (!table_.isOpen()) return Status::OK();
  SessionImpl& s = *table_.sessionImpl();
  DirLink& d = *table_.dirLink();
  const int tid = table_.def()->tid;
  std::vector<std::int64_t> mine;
  if (count_ > 0) {
    d.records.forEach([&](const std::pair<int, std::int64_t>& k, const RecordLock& l) {
      if (l.owner == this) mine.push_back(k.second);
    });
  }
  // At once where the store allows (a server: one round trip, not one a lock).  A lock that
  // cannot be let go of stays in the session's books, to go with the session.
  Status st = s.unlockRecords(d, tid, mine, this);
  count_ = 0;
  s.removeLockSet(this);
  Status closed = table_.close();
  return st.ok() ? closed : st;
}

Status RecordLocksImpl::sameTable(const CursorImpl& c) const {
  if (!table_.isOpen()) return Err(peNotOpen, "The record lock holder is not open");
  if (!c.isOpen()) return Err(peNotOpen, "The cursor is not open");
  if (c.sessionImpl() != table_.sessionImpl() || c.dirLink() != table_.dirLink() ||
      c.def() == nullptr || c.def()->tid != table_.def()->tid) {
    return Err(peArgument, "The cursor is on " + c.tableName() + " or in another session: "
                           "the record lock holder is for " + table_.tableName());
  }
  return Status::OK();
}

bool RecordLocksImpl::holds(std::int64_t rid) const {
  if (!table_.isOpen()) return false;
  const RecordLock* held = table_.dirLink()->records.find({table_.def()->tid, rid});
  return held != nullptr && held->owner == this;
}

Status RecordLocksImpl::lock(CursorImpl& at, std::int64_t& rid) {
  rid = 0;
  ENGINE_RETURN_IF_ERROR(sameTable(at));
  bool placed = false;
  ENGINE_RETURN_IF_ERROR(at.lockCurrentFor(this, rid, placed));
  if (placed) ++count_;
  return Status::OK();
}

Status RecordLocksImpl::lock(std::int64_t rid) {
  if (!table_.isOpen()) return Err(peNotOpen, "The record lock holder is not open");
  if (holds(rid)) return Status::OK();
  ENGINE_RETURN_IF_ERROR(table_.lockIdFor(this, rid));
  ++count_;
  return Status::OK();
}

Status RecordLocksImpl::lockAll(CursorImpl& set, std::vector<std::int64_t>& locked) {
  locked.clear();
  ENGINE_RETURN_IF_ERROR(sameTable(set));
  SessionImpl& s = *table_.sessionImpl();
  DirLink& d = *table_.dirLink();
  const int tid = table_.def()->tid;
  // Before the read, as a cursor's load takes it: no snapshot inside a transaction.
  const std::uint64_t mark = s.transactionDepth() > 0 ? 0 : d.locks->changeMark(tid);
  std::vector<std::int64_t> ids;
  ENGINE_RETURN_IF_ERROR(set.visibleIds(ids));
  // Read in a transaction that no other session can commit into, every id names a record
  // that is there: none needs a look of its own.
  const bool current = s.othersShutOut(d);
  std::vector<std::int64_t> heldBefore;  // ids this holder held already, sorted
  if (!current) {
    for (std::int64_t rid : ids)
      if (holds(rid)) heldBefore.push_back(rid);
    std::sort(heldBefore.begin(), heldBefore.end());
  }
  // Once this holder has a lock (its table found writable, its gate held for record locks),
  // the store may take the rest in steps of many; a step it refuses leaves them to the lock
  // of one record at a time.  In a transaction that keeps other writers out the first lock
  // may go with them, the gate taken in the same step.
  constexpr std::size_t kAtOnce = 10000;
  bool atOnce = true;
  std::vector<bool> present;
  for (std::size_t next = 0; next < ids.size();) {
    if (atOnce && ids.size() - next > 1 &&
        (count_ > 0 ? s.locksRecordsAtOnce(d, tid)
                    : current && s.locksFirstRecordsAtOnce(d, tid))) {
      const std::span<const std::int64_t> some(ids.data() + next,
                                               std::min(kAtOnce, ids.size() - next));
      std::vector<std::int64_t> fresh;
      for (std::int64_t rid : some)
        if (!holds(rid)) fresh.push_back(rid);
      bool done = false;
      ENGINE_RETURN_IF_ERROR(
          s.lockRecordsAtOnce(d, *table_.def(), fresh, this, current ? nullptr : &present, done));
      if (done) {
        count_ += static_cast<std::int64_t>(fresh.size());
        std::size_t k = 0;
        for (std::int64_t rid : some) {
          const bool isFresh = k < fresh.size() && fresh[k] == rid;
          if (isFresh && !current && !present[k]) {
            --count_;  // deleted meanwhile: no longer in the set
          } else {
            locked.push_back(rid);
          }
          if (isFresh) ++k;
        }
        next += some.size();
        continue;
      }
      atOnce = false;
    }
    const std::int64_t rid = ids[next++];
    if (current) {
      bool placed = false;
      ENGINE_RETURN_IF_ERROR(s.lockRecord(d, *table_.def(), rid, this, &placed));
      if (placed) ++count_;
    } else if (Status st = lock(rid); !st.ok()) {
      if (st.code == peNoCurrentRecord) continue;  // deleted meanwhile: no longer in the set
      return st;
    }
    locked.push_back(rid);
  }
  if (current || locked.empty() || (mark != 0 && d.locks->unchangedSince(tid, mark))) {
    return Status::OK();
  }
  // Another session may have changed a record between the read of its id and its lock, so
  // that the set no longer holds it.  Locked, none can change now: read the set once more
  // and let go of those it left (a lock held before this call stays).
  std::vector<std::int64_t> still;
  ENGINE_RETURN_IF_ERROR(set.visibleIds(still));
  std::sort(still.begin(), still.end());
  std::size_t kept = 0;
  for (std::int64_t rid : locked) {
    if (std::binary_search(still.begin(), still.end(), rid)) {
      locked[kept++] = rid;
    } else if (!std::binary_search(heldBefore.begin(), heldBefore.end(), rid)) {
      if (Status st = unlock(rid); !st.ok()) {
        locked.resize(kept);
        return st;
      }
    }
  }
  locked.resize(kept);
  return Status::OK();
}

Status RecordLocksImpl::lockIds(const std::vector<std::int64_t>& ids) {
  if (!table_.isOpen()) return Err(peNotOpen, "The record lock holder is not open");
  SessionImpl& s = *table_.sessionImpl();
  DirLink& d = *table_.dirLink();
  const int tid = table_.def()->tid;
  // In a transaction that no other session can commit into, every id read in it names a
  // record that is there.
  const bool current = s.othersShutOut(d);
  // An id named twice is taken once: a server's lock taken twice in one statement would be
  // held twice, and let go of only once.
  std::vector<std::int64_t> fresh;
  fresh.reserve(ids.size());
  FlatTable<std::int64_t, bool, std::hash<std::int64_t>> named;
  named.reserve(ids.size());
  for (std::int64_t rid : ids)
    if (!holds(rid) && named.insert(rid, true).second) fresh.push_back(rid);
  std::vector<std::int64_t> placed;  // by this call, let go of again when it fails
  placed.reserve(fresh.size());
  auto undo = [&](Status st) {
    (void)unlock(placed);
    return st;
  };
  auto one = [&](std::int64_t rid) -> Status {
    if (!current) return lock(rid);
    bool was = false;
    ENGINE_RETURN_IF_ERROR(s.lockRecord(d, *table_.def(), rid, this, &was));
    if (was) ++count_;
    return Status::OK();
  };
  // Many in one statement; past some tens of thousands a statement saves nothing more, the
  // locks themselves cost the most.
  constexpr std::size_t atOnce = 65536;
  for (std::size_t next = 0; next < fresh.size();) {
    // As many as the limit has room for: the lock past it is refused on its own, as one at a
    // time refuses it.
    const long room = static_cast<long>(settings::recordLockLimit()) - s.recordLockCount();
    // The holder's first lock takes its table's gate; after it the store may take many at once.
    // Where the store takes the gate with them, the first lock goes with the rest (in the
    // walk's transaction, where the first lock is that of the session itself), and is taken
    // on its own again when they are refused, so that its refusal names its holder.
    const bool first = count_ == 0;
    bool many =
        fresh.size() - next > 1 && room >= 2 &&
        (first ? current && s.locksFirstRecordsAtOnce(d, tid) : s.locksRecordsAtOnce(d, tid));
    std::span<const std::int64_t> some;
    const std::int64_t* taken = nullptr;  // a record of `some` another cursor of this session holds
    if (many) {
      some = {fresh.data() + next,
              std::min({atOnce, fresh.size() - next, static_cast<std::size_t>(room)})};
      auto it = std::find_if(some.begin(), some.end(), [&](std::int64_t rid) {
        return d.records.contains({tid, rid});
      });
      if (it != some.end()) taken = &*it;
      many = !(first && taken);  // that one's refusal first, as one at a time meets it
    }
    if (!many) {
      if (Status st = one(fresh[next]); !st.ok()) return undo(st);
      placed.push_back(fresh[next++]);
      continue;
    }
    // A record another cursor of this session holds is refused as its own lock refuses it.
    if (taken) {
      if (Status st = one(*taken); !st.ok()) return undo(st);
      placed.push_back(*taken);
    }
    std::vector<bool> present;
    bool done = false;
    if (Status st = s.lockRecordsAtOnce(d, *table_.def(), some, this,
                                        current ? nullptr : &present, done);
        !st.ok()) {
      return undo(st);
    }
    if (!done && first) {
      if (Status st = one(fresh[next]); !st.ok()) return undo(st);
      placed.push_back(fresh[next++]);
      continue;
    }
    if (!done) {
      return undo(Err(peLocked, "Some records of " + table_.tableName() +
                                    " could not be locked at once"));
    }
    bool gone = false;
    for (std::size_t k = 0; k < some.size(); ++k) {
      if (current || present[k]) {
        ++count_;
        placed.push_back(some[k]);
      } else {
        gone = true;  // let go of already by the store's step
      }
    }
    if (gone) {
      return undo(Err(peNoCurrentRecord, "A record of " + table_.tableName() +
                                             " was deleted by another user"));
    }
    next += some.size();
  }
  return Status::OK();
}

Status RecordLocksImpl::unlock(std::int64_t rid) {
  if (!holds(rid)) return Status::OK();
  ENGINE_RETURN_IF_ERROR(
      table_.sessionImpl()->unlockRecord(*table_.dirLink(), table_.def()->tid, rid));
  --count_;
  return Status::OK();
}

Status RecordLocksImpl::unlock(const std::vector<std::int64_t>& rids) {
  if (!table_.isOpen() || rids.empty()) return Status::OK();
  SessionImpl& s = *table_.sessionImpl();
  const std::int64_t before = s.recordLockCount();
  Status st = s.unlockRecords(*table_.dirLink(), table_.def()->tid, rids, this);
  count_ -= before - s.recordLockCount();
  return st;
}

Status RecordLocksImpl::handTo(std::int64_t rid, CursorImpl& to) {
  ENGINE_RETURN_IF_ERROR(sameTable(to));
  ENGINE_RETURN_IF_ERROR(to.takeLock(rid, this));  // peNotLocked unless this holder holds it
  --count_;
  return Status::OK();
}

Status RecordLocksImpl::deleteIds(const std::vector<std::int64_t>& ids, longInt& removed) {
  removed = 0;
  if (!table_.isOpen()) return Err(peNotOpen, "The record lock holder is not open");
  for (std::int64_t rid : ids) {
    if (!holds(rid)) {
      return Err(peNotLocked, "Record " + std::to_string(rid) + " of " + table_.tableName() +
                                  " is not locked by this holder");
    }
  }
  // The locks stay: rolled back to a savepoint, the records are back and still held.
  return table_.deleteIds(ids, removed, this);
}

}  // namespace detail

// --- recordLocks: the public edge ------------------------------------------------

namespace {

bool report(const detail::RecordLocksImpl& r, const detail::Status& st, const char* op) {
  if (st.ok()) return true;
  std::string on = r.tableName().empty() ? "" : " on " + r.tableName();
  return fail({ErrorEntry{st.code, st.message, st.holder},
               ErrorEntry{peTCursorErr, std::string("Record lock operation ") + op + " failed" + on}});
}

}  // namespace

recordLocks::recordLocks() : impl_(std::make_unique<detail::RecordLocksImpl>()) {}
recordLocks::~recordLocks() = default;
recordLocks::recordLocks(recordLocks&& o) noexcept : impl_(std::move(o.impl_)) {
  o.impl_ = std::make_unique<detail::RecordLocksImpl>();
}
recordLocks& recordLocks::operator=(recordLocks&& o) noexcept {
  if (this != &o) {
    impl_ = std::move(o.impl_);
    o.impl_ = std::make_unique<detail::RecordLocksImpl>();
  }
  return *this;
}

bool recordLocks::open(tCursor& on) { return report(*impl_, impl_->open(*on.impl()), "open"); }
bool recordLocks::close() { return report(*impl_, impl_->close(), "close"); }
bool recordLocks::isAssigned() const { return impl_->isOpen(); }
std::string recordLocks::tableName() const { return impl_->tableName(); }
bool recordLocks::lock(tCursor& at) {
  std::int64_t rid = 0;
  return lock(at, rid);
}
bool recordLocks::lock(tCursor& at, std::int64_t& rid) {
  return report(*impl_, impl_->lock(*at.impl(), rid), "lock");
}
bool recordLocks::lock(std::int64_t rid) { return report(*impl_, impl_->lock(rid), "lock"); }
bool recordLocks::lockAll(tCursor& set, std::vector<std::int64_t>& locked) {
  return report(*impl_, impl_->lockAll(*set.impl(), locked), "lockAll");
}
bool recordLocks::lockIds(const std::vector<std::int64_t>& ids) {
  return report(*impl_, impl_->lockIds(ids), "lockIds");
}
bool recordLocks::unlock(std::int64_t rid) { return report(*impl_, impl_->unlock(rid), "unlock"); }
bool recordLocks::unlock(const std::vector<std::int64_t>& rids) {
  return report(*impl_, impl_->unlock(rids), "unlock");
}
bool recordLocks::holds(std::int64_t rid) const { return impl_->holds(rid); }
longInt recordLocks::count() const { return static_cast<longInt>(impl_->count()); }
bool recordLocks::deleteIds(const std::vector<std::int64_t>& ids, longInt& removed) {
  return report(*impl_, impl_->deleteIds(ids, removed), "deleteIds");
}
bool recordLocks::handTo(std::int64_t rid, tCursor& to) {
  return report(*impl_, impl_->handTo(rid, *to.impl()), "handTo");
}

}  // namespace engine
