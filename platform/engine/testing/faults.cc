/*
 * Makes chosen storage and lock calls fail on demand: install() registers a wrapper that puts
 * FaultyRows around a row store, and FaultyRows in turn puts FaultyLocks around each lock space it
 * opens. Both forward to the real object, but most calls first ask strikes() whether they are the
 * one to fail. The plan behind that question is one static shared by all wrappers, so a single
 * count runs across every store and lock space. A test calls install() before the store is made,
 * then arm(), then the work, and reads fired() or callsSeen() afterwards. A separate hook,
 * afterSetRead(), runs a test's callback after a successful filtered read.
 */
#include "enginefaults/faults.h"

#include <algorithm>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lock_space.h"
#include "row_store.h"

namespace engine::faults {
namespace {

using detail::Err;
using detail::Status;

// What a call is, for deciding whether the armed fault applies to it.
enum class Call { Read, Write, Lock, Claim };

// One armed fault and its progress. `n` is 1-based and `seen` counts only calls the fault applies
// to: with n = 3 the first two pass, the third fails, and `seen` then stays at 3 because a fired
// plan stops counting.
struct Plan {
  bool armed = false;
  Fault fault = Fault::IoError;
  int n = 0;
  int seen = 0;
  bool fired = false;
};

// A function-local static, so it exists from first use whichever translation unit asks first.
Plan& plan() {
  static Plan p;
  return p;
}

// Decides which kinds of call a fault can hit, and so which ones it counts. Busy covers everything
// but Claim, since writing a holder entry is not something another session's lock refuses.
bool applies(Fault f, Call c) {
  switch (f) {
    case Fault::IoError:
      return true;
    case Fault::DiskFull:
      return c == Call::Write;
    case Fault::Busy:
      return c == Call::Read || c == Call::Write || c == Call::Lock;
    case Fault::LockLost:
      return c == Call::Lock;
    case Fault::HolderUnwritable:
      return c == Call::Claim;
  }
  // Reached only for a value outside the enumerators; such a fault hits nothing.
  return false;
}

// True when this call is the armed one.
bool strikes(Call c) {
  // Asking has a side effect: each applicable call advances the count. An entry point must
  // therefore ask at most once, and any exemption has to be tested before it in the same
  // condition.
  Plan& p = plan();
  // Calls of another kind leave before the increment, so under DiskFull the reads between two
  // writes do not shift which write fails.
  if (!p.armed || p.fired || !applies(p.fault, c)) return false;
  if (++p.seen != p.n) return false;
  p.fired = true;
  return true;
}

// Builds the error for a call that has just struck. Busy is the one fault with the code
// peLockTimeout; the rest are peStorage, so callers that tell a timeout from a broken store see
// the difference.
Status storageFault(const std::string& what) {
  switch (plan().fault) {
    case Fault::DiskFull:
      return Err(peStorage, what + ": database or disk is full (injected)");
    case Fault::Busy:
      return Err(peLockTimeout, what + ": another session kept the tables busy for too long (injected)");
    case Fault::LockLost:
      return Err(peStorage, what + ": the lock space lost this session's locks (injected)");
    case Fault::HolderUnwritable:
      return Err(peStorage, what + ": cannot write a lock holder entry (injected)");
    case Fault::IoError:
      break;
  }
  return Err(peStorage, what + ": disk I/O error (injected)");
}

// Holds the callback of afterSetRead(); an empty function means none is set.
SetReadAct& setReadAct() {
  static SetReadAct act;
  return act;
}

// The test's act after a filtered read; out of reach while it runs, so that its own reads
// (through a store made before install(), or this one) do not call it again.
void afterSetReadOf(const detail::TableRef& t, const detail::Filter& f) {
  // An unfiltered read does not use up the callback: it stays set for the next read that has
  // conditions.
  if (!setReadAct() || f.all.empty()) return;
  // Taken out before it runs, then the slot is nulled explicitly, because a moved-from
  // std::function is not guaranteed to be empty.
  SetReadAct act = std::move(setReadAct());
  setReadAct() = nullptr;
  std::vector<std::string> values;
  // A blank condition still adds an entry, "", so that values[i] belongs to condition i of the
  // filter.
  for (const auto& c : f.all) values.push_back(c.blank ? "" : c.value.asString());
  // The callback returns true when it is done. On false it goes back for the next filtered read,
  // unless it installed a successor while running, which then wins.
  if (!act(t.def->file, values) && !setReadAct()) setReadAct() = std::move(act);
}

// Returns from the enclosing method, so it must stand before the inner call if a faulted call is
// to change nothing. `what` is evaluated only on a strike, which spares ordinary calls the string
// building.
#define FAULT_POINT(call, what) \
  if (strikes(call)) return storageFault(what)

// Lock space wrapper that mirrors in held_ what the inner space has granted. Comparing modes with
// > relies on Mode's enumerators being declared from weakest to strongest.
class FaultyLocks : public detail::LockSpace {
 public:
  explicit FaultyLocks(std::unique_ptr<detail::LockSpace> inner) : inner_(std::move(inner)) {}

  Status trySet(const detail::LockPoint& p, Mode m, bool& granted) override {
    // A point missing from held_ counts as Unlocked.
    const auto key = std::make_tuple(p.kind, p.tid, p.rid);
    auto it = held_.find(key);
    const Mode now = it == held_.end() ? Mode::Unlocked : it->second;
    // A busy lock is another session's: it can refuse a move up, never one down.
    const bool up = m > now;
    // Under Busy a move down skips strikes() altogether and is not counted. With Busy armed at n =
    // 1, going from Write to Read passes with `seen` still 0, and the next move up is the one
    // refused.
    if ((up || plan().fault != Fault::Busy) && strikes(Call::Lock)) {
      if (plan().fault != Fault::Busy) return storageFault("lock");
      granted = false;  // as if another session held the point
      return Status::OK();
    }
    Status st = inner_->trySet(p, m, granted);
    // Only a granted move is mirrored; after a refusal or an error the earlier mode still stands.
    if (st.ok() && granted) note(p, m);
    return st;
  }
  // Several moves in one call are one fault point, as one trySet() is: busy refuses the
  // first move up (a move down is never refused), a failure leaves every hold as it was.
  Status trySetAll(std::span<const Move> moves, bool& granted, std::size_t& refused) override {
    // moves.size() stands for "no move goes up". Each move brings its own `from`, so held_ is not
    // consulted here.
    std::size_t firstUp = moves.size();
    for (std::size_t i = 0; i < moves.size() && firstUp == moves.size(); ++i)
      if (moves[i].to > moves[i].from) firstUp = i;
    const bool up = firstUp < moves.size();
    if ((up || plan().fault != Fault::Busy) && strikes(Call::Lock)) {
      granted = false;
      // For Write to Read, Unlocked to Read, Read to Write, the second move is the first up, so
      // `refused` is 1. Index 0 is used when a failure other than busy hits a call that only moves
      // down.
      refused = up ? firstUp : 0;
      if (plan().fault != Fault::Busy) return storageFault("lock");
      return Status::OK();  // as if another session held that point
    }
    Status st = inner_->trySetAll(moves, granted, refused);
    if (st.ok() && granted) {
      for (const Move& m : moves) note(m.point, m.to);
    }
    return st;
  }
  // The lists tried at once are one fault point too: busy refuses each list that moves
  // something up, up to the first that moves nothing up (never refused).
  bool alternativesAtOnce() const override { return inner_->alternativesAtOnce(); }
  Status trySetFirst(std::span<const std::span<const Move>> alternatives,
                     std::size_t& taken) override {
    // Counts the leading lists that contain a move up. If the first two lists do and the third
    // only moves down, firstDown is 2; if all do, it equals the number of lists.
    std::size_t firstDown = 0;
    while (firstDown < alternatives.size() &&
           std::any_of(alternatives[firstDown].begin(), alternatives[firstDown].end(),
                       [](const Move& m) { return m.to > m.from; })) {
      ++firstDown;
    }
    Status st;
    if ((firstDown > 0 || plan().fault != Fault::Busy) && strikes(Call::Lock)) {
      // The number of lists, one past the last index, means that none was taken.
      taken = alternatives.size();
      if (plan().fault != Fault::Busy) return storageFault("lock");
      taken = firstDown;  // as if other sessions held a point of each list before it
      bool granted = false;
      std::size_t refused = 0;
      // The list that busy cannot refuse still has to be applied for real, so it goes to the inner
      // space by itself. When there is no such list, `st` stays OK and `taken` reports that none
      // was had.
      if (taken < alternatives.size())
        st = inner_->trySetAll(alternatives[taken], granted, refused);
    } else {
      st = inner_->trySetFirst(alternatives, taken);
    }
    // Serves both branches: whichever list was taken, by the injected path or by the inner space,
    // ends up in the mirror.
    if (st.ok() && taken < alternatives.size()) {
      for (const Move& m : alternatives[taken]) note(m.point, m.to);
    }
    return st;
  }
  bool recordsAtOnce() const override { return inner_->recordsAtOnce(); }
  Status tryRecords(int tid, std::span<const std::int64_t> rids, bool withGate, bool& granted,
                    std::size_t& refused, std::vector<bool>* present) override {
    // Cleared ahead of the fault point so that an injected refusal does not leave the caller with
    // entries from an earlier call.
    if (present) present->clear();
    // An empty list asks for no record, so it is forwarded uncounted. Otherwise busy refuses the
    // first record, index 0, and the inner space is never asked.
    if (!rids.empty() && strikes(Call::Lock)) {
      granted = false;
      refused = 0;
      if (plan().fault != Fault::Busy) return storageFault("lock");
      return Status::OK();
    }
    Status st = inner_->tryRecords(tid, rids, withGate, granted, refused, present);
    if (st.ok() && granted) {
      // Mirrors what a grant gives: Read on the table's gate if it was asked for, and Write on
      // every record.
      if (withGate) note(detail::LockPoint::gate(tid), Mode::Read);
      for (std::int64_t rid : rids) note(detail::LockPoint::record(tid, rid), Mode::Write);
    }
    return st;
  }
  Status releaseRecords(int tid, std::span<const std::int64_t> rids) override {
    // Releasing is a move down, so busy neither refuses nor counts it. Other faults return before
    // the inner call, leaving the records locked and the mirror in agreement.
    if (!rids.empty() && plan().fault != Fault::Busy && strikes(Call::Lock)) {
      return storageFault("unlock");
    }
    Status st = inner_->releaseRecords(tid, rids);
    if (st.ok()) {
      for (std::int64_t rid : rids) note(detail::LockPoint::record(tid, rid), Mode::Unlocked);
    }
    return st;
  }
  Status heldByOther(const detail::LockPoint& p, bool& held) override {
    if (strikes(Call::Lock)) {
      if (plan().fault != Fault::Busy) return storageFault("lock test");
      // Busy is an answer here, not an error: the point is reported as held by someone else, with
      // an OK status.
      held = true;
      return Status::OK();
    }
    return inner_->heldByOther(p, held);
  }
  // Holder entries are the Claim calls, which only IoError and HolderUnwritable reach; the other
  // faults pass by uncounted.
  Status publish(detail::LockKind kind, int tid, std::int64_t rid, int& claim) override {
    FAULT_POINT(Call::Claim, "lock holder");
    return inner_->publish(kind, tid, rid, claim);
  }
  Status withdraw(int claim) override {
    FAULT_POINT(Call::Claim, "lock holder");
    return inner_->withdraw(claim);
  }
  // A lookup has no `granted` to turn down, so busy comes back as a peLockTimeout error here, as
  // it does in list().
  Status findHolder(std::initializer_list<detail::LockKind> kinds, int tid, std::int64_t rid,
                    std::optional<detail::Holder>& out) override {
    FAULT_POINT(Call::Lock, "lock holder lookup");
    return inner_->findHolder(kinds, tid, rid, out);
  }
  Status list(std::vector<detail::HeldLock>& out) override {
    FAULT_POINT(Call::Lock, "lock list");
    return inner_->list(out);
  }
  // These four return no Status that could carry a fault, so they are forwarded without being
  // counted.
  void beginChange(int tid) override { inner_->beginChange(tid); }
  void endChange(int tid) override { inner_->endChange(tid); }
  std::uint64_t changeMark(int tid) override { return inner_->changeMark(tid); }
  bool unchangedSince(int tid, std::uint64_t mark) override {
    return inner_->unchangedSince(tid, mark);
  }

 private:
  // What the session holds now, so that a busy fault refuses only a move up.
  void note(const detail::LockPoint& p, Mode m) {
    // Unlocking erases the entry, so the map holds only points that are held now and does not grow
    // with every record ever touched.
    const auto key = std::make_tuple(p.kind, p.tid, p.rid);
    if (m == Mode::Unlocked) {
      held_.erase(key);
    } else {
      held_[key] = m;
    }
  }

  std::unique_ptr<detail::LockSpace> inner_;
  std::map<std::tuple<detail::LockPoint::Kind, int, std::int64_t>, Mode> held_;
};

// Row store wrapper. Except in commit() and rollback(), the fault point comes before the inner
// call, so a struck call leaves the real store untouched and its output arguments unset.
class FaultyRows : public detail::RowStore {
 public:
  explicit FaultyRows(std::unique_ptr<detail::RowStore> inner) : inner_(std::move(inner)) {}

  bool serves(const std::string& dir) const override { return inner_->serves(dir); }
  Status attach(const std::string& dir, detail::StoreDir*& out) override {
    FAULT_POINT(Call::Read, dir);
    return inner_->attach(dir, out);
  }
  Status detach(detail::StoreDir* d) override {
    FAULT_POINT(Call::Read, d->dir());
    return inner_->detach(d);
  }
  int attachedCount() const override { return inner_->attachedCount(); }
  int attachLimit() const override { return inner_->attachLimit(); }
  Status catalog(detail::StoreDir& d, std::shared_ptr<const detail::Catalog>& out) override {
    FAULT_POINT(Call::Read, d.dir());
    return inner_->catalog(d, out);
  }
  std::int64_t dataVersion(detail::StoreDir& d) override { return inner_->dataVersion(d); }
  bool othersShutOut() const override { return inner_->othersShutOut(); }
  bool othersShutOut(const detail::StoreDir& d) const override { return inner_->othersShutOut(d); }
  bool versionAfterLock(detail::StoreDir& d) override { return inner_->versionAfterLock(d); }

  Status window(const detail::TableRef& t, const detail::Filter& f, std::size_t offset,
                std::size_t limit, std::vector<std::int64_t>& rids,
                std::vector<detail::Row>* keys) override {
    FAULT_POINT(Call::Read, "Reading " + t.def->file);
    Status st = inner_->window(t, f, offset, limit, rids, keys);
    // The hook runs once the rows have been collected, so a change it makes falls between this
    // read and whatever the caller does next with the result.
    if (st.ok()) afterSetReadOf(t, f);
    return st;
  }
  Status readAll(const detail::TableRef& t, const detail::Filter& f, bool ordered,
                 std::vector<std::pair<std::int64_t, detail::Row>>& out) override {
    FAULT_POINT(Call::Read, "Reading " + t.def->file);
    Status st = inner_->readAll(t, f, ordered, out);
    if (st.ok()) afterSetReadOf(t, f);
    return st;
  }
  Status read(const detail::TableRef& t, std::int64_t rid, detail::Row& out, bool& found) override {
    FAULT_POINT(Call::Read, "Reading " + t.def->file);
    return inner_->read(t, rid, out, found);
  }
  Status count(const detail::TableRef& t, const detail::Filter& f, int field,
               std::int64_t& out) override {
    FAULT_POINT(Call::Read, "Counting " + t.def->file);
    return inner_->count(t, f, field, out);
  }
  Status exists(const detail::TableRef& t, const std::vector<int>& fields,
                const std::vector<Value>& values, std::int64_t exceptRid, bool& found) override {
    FAULT_POINT(Call::Read, "lookup");
    return inner_->exists(t, fields, values, exceptRid, found);
  }

  Status insert(const detail::TableRef& t, const detail::Row& rec, std::int64_t& rid) override {
    FAULT_POINT(Call::Write, "Storing into " + t.def->file);
    return inner_->insert(t, rec, rid);
  }
  Status update(const detail::TableRef& t, std::int64_t rid, const detail::Row& rec,
                bool& found) override {
    FAULT_POINT(Call::Write, "Storing into " + t.def->file);
    return inner_->update(t, rid, rec, found);
  }
  Status remove(const detail::TableRef& t, std::int64_t rid, bool& found) override {
    FAULT_POINT(Call::Write, "Deleting from " + t.def->file);
    return inner_->remove(t, rid, found);
  }
  Status removeAll(const detail::TableRef& t, const detail::Filter& f,
                   std::int64_t& removed) override {
    FAULT_POINT(Call::Write, "Deleting from " + t.def->file);
    return inner_->removeAll(t, f, removed);
  }
  Status linked(const detail::TableRef& m, const std::vector<std::int64_t>& masters,
                const detail::TableRef& d, const detail::RefIntDef& ri,
                std::vector<std::int64_t>& rids, std::vector<std::uint32_t>& ends,
                std::vector<bool>* keyed) override {
    FAULT_POINT(Call::Read, "Reading " + d.def->file);
    return inner_->linked(m, masters, d, ri, rids, ends, keyed);
  }
  Status anyLinked(const detail::TableRef& m, const std::vector<std::int64_t>& masters,
                   const detail::TableRef& d, const detail::RefIntDef& ri,
                   const std::vector<std::int64_t>& except, bool& found) override {
    FAULT_POINT(Call::Read, "lookup");
    return inner_->anyLinked(m, masters, d, ri, except, found);
  }
  Status removeIds(const detail::TableRef& t, const std::vector<std::int64_t>& rids,
                   std::int64_t& removed) override {
    FAULT_POINT(Call::Write, "Deleting from " + t.def->file);
    return inner_->removeIds(t, rids, removed);
  }
  // A combined call is a single Write point although it also probes other tables: `n` counts calls
  // on the wrapper, not the statements the inner store runs for them.
  Status removeUnlessFound(const detail::TableRef& t, std::int64_t rid,
                           const std::vector<Probe>& probes, int& which, bool& found) override {
    FAULT_POINT(Call::Write, "Deleting from " + t.def->file);
    return inner_->removeUnlessFound(t, rid, probes, which, found);
  }
  Status removeAllUnlinked(const detail::TableRef& t, const detail::Filter& f,
                           const std::vector<detail::DetailLink>& links, const Records* masters,
                           int& which, std::int64_t& removed) override {
    FAULT_POINT(Call::Write, "Deleting from " + t.def->file);
    return inner_->removeAllUnlinked(t, f, links, masters, which, removed);
  }
  Status addPrivateRows(std::int64_t group, const std::vector<detail::Row>& rows) override {
    FAULT_POINT(Call::Write, "Listing constraints");
    return inner_->addPrivateRows(group, rows);
  }
  Status dropPrivateRows(std::int64_t group) override {
    FAULT_POINT(Call::Write, "Dropping constraint rows");
    return inner_->dropPrivateRows(group);
  }

  // Counts as a Write even for begin(false), so DiskFull can hit the start of a read transaction.
  // A struck begin opens nothing, so no rollback is owed for it.
  Status begin(bool write) override {
    FAULT_POINT(Call::Write, "BEGIN");
    return inner_->begin(write);
  }
  // Does not use FAULT_POINT, since returning before the inner call would leave the real
  // transaction open behind a reported failure.
  Status commit() override {
    if (strikes(Call::Write)) {
      // A commit that fails has rolled back: so does the injected one.
      (void)inner_->rollback();
      return storageFault("COMMIT");
    }
    return inner_->commit();
  }
  Status rollback() override {
    if (strikes(Call::Write)) {
      (void)inner_->rollback();  // a failed rollback still ends the transaction
      return storageFault("ROLLBACK");
    }
    return inner_->rollback();
  }
  Status savepoint() override {
    FAULT_POINT(Call::Write, "SAVEPOINT");
    return inner_->savepoint();
  }
  // A struck RELEASE or ROLLBACK TO does not reach the inner store: the savepoint and the changes
  // made since remain until the caller ends the transaction.
  Status releaseSavepoint() override {
    FAULT_POINT(Call::Write, "RELEASE");
    return inner_->releaseSavepoint();
  }
  Status rollbackToSavepoint() override {
    FAULT_POINT(Call::Write, "ROLLBACK TO");
    return inner_->rollbackToSavepoint();
  }

  Status openLocks(detail::StoreDir& d, const detail::Holder& self,
                   std::unique_ptr<detail::LockSpace>& out) override {
    // Opening is itself a Lock call. With LockLost armed beforehand, n = 1 hits the opening and n
    // = 2 the next Lock call.
    FAULT_POINT(Call::Lock, "Opening the locks of " + d.dir());
    std::unique_ptr<detail::LockSpace> inner;
    Status st = inner_->openLocks(d, self, inner);
    // The caller gets the wrapped space, without which its lock calls would escape the plan; on
    // failure `out` is left alone.
    if (st.ok()) out = std::make_unique<FaultyLocks>(std::move(inner));
    return st;
  }

  Status defineTables(const std::string& dir, const detail::Holder& self,
                      const detail::CatalogPlanner& plan) override {
    FAULT_POINT(Call::Write, dir);
    return inner_->defineTables(dir, self, plan);
  }
  Status verify(detail::StoreDir& d, std::vector<std::string>& faults) override {
    FAULT_POINT(Call::Read, d.dir());
    return inner_->verify(d, faults);
  }

 private:
  std::unique_ptr<detail::RowStore> inner_;
};

}  // namespace

const char* faultName(Fault f) {
  switch (f) {
    case Fault::IoError:
      return "I/O error";
    case Fault::DiskFull:
      return "disk full";
    case Fault::Busy:
      return "busy past the timeout";
    case Fault::LockLost:
      return "lock lost";
    case Fault::HolderUnwritable:
      return "holder not written";
  }
  return "?";
}

// With nothing armed and no callback set, the wrappers only forward, so installing them does not
// by itself change results.
void install() {
  detail::setRowStoreWrap([](std::unique_ptr<detail::RowStore> inner) {
    return std::unique_ptr<detail::RowStore>(std::make_unique<FaultyRows>(std::move(inner)));
  });
}

// Replaces the whole plan, so the count restarts and an earlier strike is forgotten. An `n` of 0
// or less does not fire, because the count is already 1 at its first comparison.
void arm(Fault fault, int n) { plan() = Plan{true, fault, n, 0, false}; }
// Leaves `seen` and `fired` as they are, so both can still be read after disarming.
void disarm() { plan().armed = false; }
bool fired() { return plan().fired; }
// Arming with an `n` larger than the work can reach and reading this afterwards gives the number
// of fault points, over which a test can then loop from 1.
int callsSeen() { return plan().seen; }
// Independent of arm() and disarm(). It replaces a callback still waiting, and an empty function
// removes it.
void afterSetRead(SetReadAct act) { setReadAct() = std::move(act); }

}  // namespace engine::faults
