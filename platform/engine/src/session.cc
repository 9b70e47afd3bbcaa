// Sessions, databases, the retry period, and the lock protocol of
// session_impl.h.
//
// Placing a lock:
//   1. Check what the session itself knows: a record held by another of its
//      cursors, the record-lock limit.
//   2. Publish the claim for the new lock; the lock space names it as held
//      only once the lock is granted (lockfile.h), so nobody still trying is
//      ever named.
//   3. Try the locks, upgrades first; on a conflict undo the upgrades already
//      made, and try again until the retry period has passed (telling the
//      wait notifier what for while it waits).
//   4. On success drop the claims the new state no longer needs; on failure
//      drop the new claims and name a session that holds the lock, its
//      holder record carried on the error.
#include "engine/session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "cursor_impl.h"
#include "engine/settings.h"
#include "names.h"
#include "record_locks_impl.h"
#include "session_impl.h"
#include "waits.h"

namespace engine {
namespace detail {
namespace {

using Mode = LockSpace::Mode;

int& retrySeconds() {
  static int seconds = settings::defaultRetryPeriod();
  return seconds;
}

std::function<void(const std::string&)>& waitNotifier() {
  static auto* notify = new std::function<void(const std::string&)>;
  return *notify;
}

std::function<std::string()>& busyWho() {
  static auto* who = new std::function<std::string()>;
  return *who;
}

Mode openModeFor(const TableLockState& s) {
  if (s.exclusive) return Mode::Write;
  return s.openCursors > 0 || s.write || s.recordLocks > 0 || s.writing > 0 ? Mode::Read
                                                                            : Mode::Unlocked;
}

Mode gateModeFor(const TableLockState& s) {
  if (s.write) return Mode::Write;
  return s.recordLocks > 0 || s.writing > 0 ? Mode::Read : Mode::Unlocked;
}

enum class Conflict { None, OpenPoint, GatePoint, RecordPoint };

// One attempt on a point: true when granted; a failure of the lock space in `err`.
bool trySet(LockSpace& ls, const LockPoint& p, Mode m, Status& err) {
  bool granted = false;
  Status st = ls.trySet(p, m, granted);
  if (!st.ok()) {
    err = st;
    return false;
  }
  return granted;
}

}  // namespace

bool waitNotifierSet() { return static_cast<bool>(waitNotifier()); }
void notifyWait(const std::string& waitingFor) {
  if (waitNotifier()) waitNotifier()(waitingFor);
}
std::string waitBound(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}
void setBusyWaitFor(std::function<std::string()> who) { busyWho() = std::move(who); }
std::string busyWaitFor() { return busyWho() ? busyWho()() : ""; }

Status withRetry(int conflict, const std::function<bool(Status&)>& attempt,
                 const std::function<std::string()>& waitingFor) {
  using Clock = std::chrono::steady_clock;
  // The first attempt needs no clock: most locks are granted at once.
  Status first;
  if (attempt(first)) return Status::OK();
  if (first.code != conflict) return first;
  const auto deadline = Clock::now() + std::chrono::seconds(retrySeconds());
  auto pause = std::chrono::milliseconds(2);
  bool told = false;
  auto done = [&](Status st) {
    if (told) notifyWait("");
    return st;
  };
  Status st = first;
  while (true) {
    if (st.code != conflict || Clock::now() >= deadline) return done(st);
    if (!told && waitingFor && waitNotifierSet()) {
      notifyWait("Waiting up to " + waitBound(retrySeconds() * 1000) + " for " + waitingFor());
      told = true;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
    st = Status::OK();
    if (attempt(st)) return done(Status::OK());
  }
}

Status SessionImpl::create(const std::string& name, std::shared_ptr<SessionImpl>& out) {
  std::shared_ptr<SessionImpl> s(new SessionImpl(name));
  std::unique_ptr<RowStore> embedded;
  ENGINE_RETURN_IF_ERROR(openRowStoreFor("", name, embedded));
  s->stores_.push_back(std::move(embedded));
  out = std::move(s);
  return Status::OK();
}

SessionImpl::~SessionImpl() { closeAll(); }

Status SessionImpl::attach(const std::string& canonicalDir, DirLink*& out) {
  if (txnDepth_ > 0) {
    return Err(peSessionErr, "Cannot open tables of " + canonicalDir + " inside a transaction");
  }
  RowStore* rows = nullptr;
  for (auto& r : stores_) {
    if (!rows && r->serves(canonicalDir)) rows = r.get();
  }
  if (!rows) {
    std::unique_ptr<RowStore> fresh;
    ENGINE_RETURN_IF_ERROR(openRowStoreFor(canonicalDir, name_, fresh));
    stores_.push_back(std::move(fresh));
    rows = stores_.back().get();
  }
  // A store attaches only so many directories: let go of the ones this
  // session no longer uses before taking another.
  if (rows->attachedCount() >= rows->attachLimit()) detachUnused(*rows);
  auto d = std::make_unique<DirLink>();
  d->rows = rows;
  ENGINE_RETURN_IF_ERROR(rows->attach(canonicalDir, d->store));
  // Others read this name in their boxes and in lock lists: it must show as
  // what it is, on one line.
  Status st;
  if (std::string why = settings::userNameProblem(settings::networkUserName()); !why.empty()) {
    st = Err(peSessionErr, why);
  } else {
    st = rows->openLocks(*d->store, self(), d->locks);
  }
  if (!st.ok()) {
    // Nothing of the directory was used yet; should the detach fail, the
    // store only keeps an unused attachment until the session ends.
    (void)rows->detach(d->store);
    return st;
  }
  if (holdDepth_ > 0) d->locks->holdReleases(true);
  dirs_.push_back(std::move(d));
  out = dirs_.back().get();
  return Status::OK();
}

void SessionImpl::holdReleases() {
  if (holdDepth_++ > 0) return;
  for (auto& d : dirs_) d->locks->holdReleases(true);
}

Status SessionImpl::endHeldReleases() {
  if (holdDepth_ == 0 || --holdDepth_ > 0) return Status::OK();
  Status st;
  for (auto& d : dirs_) {
    d->locks->holdReleases(false);
    Status one = d->locks->flushReleases();
    if (st.ok()) st = one;
  }
  return st;
}

void SessionImpl::detachUnused(RowStore& rows) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    DirLink& d = **it;
    bool used = d.rows != &rows || !d.records.empty();
    for (const auto& [tid, st] : d.tables) {
      used = used || st.openCursors > 0 || st.write || st.exclusive || st.writing > 0;
    }
    for (const auto& [dl, tid] : txnWrites_) used = used || dl == &d;
    // A directory the store will not let go of stays attached: the attach
    // that follows then fails with the store's own message.
    if (used || !rows.detach(d.store).ok()) {
      ++it;
      continue;
    }
    it = dirs_.erase(it);
  }
}

Status SessionImpl::dir(const std::string& canonicalDir, DirLink*& out) {
  if (closed_) return Err(peSessionErr, "Session " + name_ + " is closed");
  out = nullptr;
  for (auto& d : dirs_) {
    if (d->dir() == canonicalDir) out = d.get();
  }
  if (!out) ENGINE_RETURN_IF_ERROR(attach(canonicalDir, out));
  return out->rows->catalog(*out->store, out->catalog);
}

Status SessionImpl::resolve(const std::string& tableName, DirLink*& d,
                            std::shared_ptr<const TableDef>& def) {
  ResolvedName rn;
  ENGINE_RETURN_IF_ERROR(resolveTableName(tableName, rn));
  ENGINE_RETURN_IF_ERROR(dir(rn.dir, d));
  def = d->catalog->find(rn.base);
  if (!def) return Err(peNoSuchTable, "No table " + rn.base + " in " + rn.dir);
  return Status::OK();
}

Stamp SessionImpl::stamp(DirLink* d) {
  Stamp s{writes_, 0, undone_};
  if (d) s.dataVersion = d->rows->dataVersion(*d->store);
  return s;
}

// --- Locks ----------------------------------------------------------------

Holder SessionImpl::self() const {
  return Holder{settings::networkUserName(), name_, settings::hostName(), static_cast<int>(getpid())};
}

std::optional<LockHolder> SessionImpl::holderRecord(const std::optional<Holder>& h) const {
  if (!h) return std::nullopt;
  return LockHolder{h->user, h->session, h->host, h->pid, h->user == settings::networkUserName()};
}

std::string SessionImpl::holderText(const std::optional<Holder>& h) const {
  if (!h) return " (holder unknown)";
  if (h->user != settings::networkUserName()) return " by " + h->user;
  return " by another session of this user (session \"" + h->session + "\", process " +
         std::to_string(h->pid) + " on " + h->host + ")";
}

// Publishes a claim for every kind `shape` holds and withdraws the claims it
// no longer holds.  On a failure the claims are as far as they got, each
// one's index kept in `st`, so a second call finishes (or undoes) the work.
Status SessionImpl::syncEntries(DirLink& d, int tid, TableLockState& st,
                                const TableLockState& shape) {
  Status result;
  auto sync = [&](bool want, int& entry, LockKind kind) {
    if (!result.ok()) return;
    if (want && entry < 0) result = d.locks->publish(kind, tid, 0, entry);
    if (!want && entry >= 0) {
      result = d.locks->withdraw(entry);
      if (result.ok()) entry = -1;
    }
  };
  sync(openModeFor(shape) != Mode::Unlocked, st.openEntry, LockKind::Open);
  sync(shape.write, st.writeEntry, LockKind::Write);
  sync(shape.exclusive, st.exclusiveEntry, LockKind::Exclusive);
  sync(shape.writing > 0, st.writingEntry, LockKind::Writing);
  return result;
}

namespace {

// The moves of tryPoints(), in `moves`, and what each one's refusal means, in `conflicts`.
std::size_t pointMoves(int tid, const TableLockState& cur, const TableLockState& want,
                       const LockSpace::Move* record, std::array<LockSpace::Move, 3>& moves,
                       std::array<Conflict, 3>& conflicts) {
  const LockSpace::Move changes[2] = {{LockPoint::open(tid), cur.openMode, openModeFor(want)},
                                      {LockPoint::gate(tid), cur.gateMode, gateModeFor(want)}};
  const Conflict which[2] = {Conflict::OpenPoint, Conflict::GatePoint};
  std::size_t n = 0;
  for (int pass = 0; pass < 2; ++pass) {  // pass 0: upgrades, pass 1: downgrades
    // The table's points before the record's: a table lock of another
    // session is what a record lock meets first.
    for (int i = 0; i < 2; ++i) {
      const auto& c = changes[i];
      if (c.from == c.to || (c.to > c.from) != (pass == 0)) continue;
      moves[n] = c;
      conflicts[n++] = which[i];
    }
    if (record && record->from != record->to && (record->to > record->from) == (pass == 0)) {
      moves[n] = *record;
      conflicts[n++] = Conflict::RecordPoint;
    }
  }
  return n;
}

// Tries to move table t's two points from cur's modes to want's, and
// `record` with them when given, in one step of the lock space: upgrades
// first, all of them or none.
bool tryPoints(LockSpace& ls, int tid, const TableLockState& cur, const TableLockState& want,
               const LockSpace::Move* record, Conflict& conflict, Status& err) {
  std::array<LockSpace::Move, 3> moves;
  std::array<Conflict, 3> conflicts;
  const std::size_t n = pointMoves(tid, cur, want, record, moves, conflicts);
  // Called with no moves too: a lock space may have work of the claims just
  // published to do with the moves.
  bool granted = false;
  std::size_t refused = 0;
  Status st = ls.trySetAll({moves.data(), n}, granted, refused);
  // Moves down never conflict, so only the lock space can fail them: tried once more, as the
  // lock space tries a single point's, so that one failed release leaves no lock behind.
  if (!st.ok() && std::all_of(moves.begin(), moves.begin() + static_cast<long>(n),
                              [](const LockSpace::Move& m) { return m.to < m.from; })) {
    st = ls.trySetAll({moves.data(), n}, granted, refused);
  }
  if (!st.ok()) err = st;
  if (!granted) conflict = conflicts[refused];
  return st.ok() && granted;
}

// Each claim published exactly when its kind is held.
bool claimsAsHeld(const TableLockState& cur) {
  return (cur.openEntry >= 0) == (cur.openMode != Mode::Unlocked) &&
         (cur.writeEntry >= 0) == cur.write && (cur.exclusiveEntry >= 0) == cur.exclusive &&
         (cur.writingEntry >= 0) == (cur.writing > 0);
}

// Only counts move (one more cursor, one record lock fewer): no point and no claim changes,
// so the lock space need not be asked at all, but for a record's point.
bool onlyCountsMove(const TableLockState& cur, const TableLockState& want) {
  return claimsAsHeld(cur) && openModeFor(want) == cur.openMode &&
         gateModeFor(want) == cur.gateMode && want.write == cur.write &&
         want.exclusive == cur.exclusive && (want.writing > 0) == (cur.writing > 0);
}

void takeState(TableLockState& cur, const TableLockState& want) {
  cur.openMode = openModeFor(want);
  cur.gateMode = gateModeFor(want);
  cur.openCursors = want.openCursors;
  cur.write = want.write;
  cur.exclusive = want.exclusive;
  cur.recordLocks = want.recordLocks;
  cur.writing = want.writing;
}

// A shape whose claims cover everything held during an attempt from cur to any of `wants`.
TableLockState claimsShape(const TableLockState& cur, std::span<const TableLockState> wants) {
  TableLockState shape = cur.shape();
  for (const TableLockState& want : wants) {
    shape.write = shape.write || want.write;
    shape.exclusive = shape.exclusive || want.exclusive;
    shape.writing = std::max(shape.writing, want.writing);
    shape.openCursors = std::max(shape.openCursors, want.openCursors);
    shape.recordLocks = std::max(shape.recordLocks, want.recordLocks);
  }
  return shape;
}

}  // namespace

Status SessionImpl::apply(DirLink& d, const TableDef& t, TableLockState& cur,
                          const TableLockState& want, const LockSpace::Move* record, bool once) {
  const bool onlyCounts = onlyCountsMove(cur, want);
  if (onlyCounts && !record) {
    cur.openCursors = want.openCursors;
    cur.recordLocks = want.recordLocks;
    cur.writing = want.writing;
    return Status::OK();
  }
  const TableLockState shape = claimsShape(cur, {&want, 1});
  Status published = onlyCounts ? Status::OK() : syncEntries(d, t.tid, cur, shape);
  if (!published.ok()) {
    // Nobody may meet a lock we cannot name: give up the attempt, and take
    // back the claims already made (a claim that stays only names us to
    // whoever meets a lock of ours that we do not hold).
    (void)syncEntries(d, t.tid, cur, cur);
    return published;
  }
  Conflict conflict = Conflict::None;
  auto find = [&](std::initializer_list<LockKind> k) {
    std::optional<Holder> h;
    // Without a name the message says "holder unknown", which is all we know.
    if (!d.locks->findHolder(k, t.tid, -1, h).ok()) h.reset();
    return h;
  };
  // Once at first without the retry's machinery: most moves are granted at once.
  Status st;
  if (!tryPoints(*d.locks, t.tid, cur, want, record, conflict, st)) {
    st = st.ok() ? Err(peFileLocked, "conflict") : st;
  }
  // Without a retry period another attempt at once would only ask the same again.
  if (st.code == peFileLocked && !once && retrySeconds() > 0) {
    st = withRetry(
        peFileLocked,
        [&](Status& err) {
          if (tryPoints(*d.locks, t.tid, cur, want, record, conflict, err)) return true;
          if (err.ok()) err = Err(peFileLocked, "conflict");
          return false;
        },
        [&] {
          if (conflict == Conflict::RecordPoint) return recordWaitText(d, t, record->point.rid);
          return "table " + t.file + ", locked" +
                 holderText(find({LockKind::Exclusive, LockKind::Write, LockKind::Record,
                                  LockKind::Writing, LockKind::Open}));
        });
  }
  if (!st.ok()) {
    // The conflict (or the failure) is what the caller hears; a claim left
    // behind is harmless, as above.
    if (!onlyCounts) (void)syncEntries(d, t.tid, cur, cur);
    if (st.code != peFileLocked) return st;
    if (conflict == Conflict::RecordPoint) return Err(peLocked, "conflict");
    const std::string table = "Table " + t.file;
    if (once) return Err(peFileLocked, table + " is locked or in use");
    std::string msg;
    std::optional<Holder> h;
    if (conflict == Conflict::OpenPoint && openModeFor(want) == Mode::Write) {
      if ((h = find({LockKind::Exclusive, LockKind::Write}))) {
        msg = table + " is locked" + holderText(h);
      } else {
        h = find({LockKind::Open, LockKind::Record});
        msg = table + " is in use" + holderText(h);
      }
    } else if (conflict == Conflict::GatePoint && gateModeFor(want) == Mode::Write) {
      if ((h = find({LockKind::Write, LockKind::Exclusive}))) {
        msg = table + " is locked" + holderText(h);
      } else if ((h = find({LockKind::Record}))) {
        msg = table + " has a record locked" + holderText(h);
      } else {
        h = find({LockKind::Writing});
        msg = table + " is being changed" + holderText(h);
      }
    } else {
      h = find({LockKind::Exclusive, LockKind::Write});
      msg = table + " is locked" + holderText(h);
    }
    return LockErr(peFileLocked, msg, holderRecord(h));
  }
  takeState(cur, want);
  // The locks moved as asked; a claim that cannot be withdrawn is reported.
  return onlyCounts ? Status::OK() : syncEntries(d, t.tid, cur, cur);
}

Status SessionImpl::applyFirst(DirLink& d, const TableDef& t, TableLockState& cur,
                               std::span<const TableLockState> wants, std::size_t& which) {
  which = wants.size();
  Status published = syncEntries(d, t.tid, cur, claimsShape(cur, wants));
  if (!published.ok()) {
    (void)syncEntries(d, t.tid, cur, cur);  // as apply() does
    return published;
  }
  std::vector<std::array<LockSpace::Move, 3>> moves(wants.size());
  std::vector<std::span<const LockSpace::Move>> lists;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    std::array<Conflict, 3> conflicts;
    lists.push_back(
        {moves[i].data(), pointMoves(t.tid, cur, wants[i], nullptr, moves[i], conflicts)});
  }
  Status st = d.locks->trySetFirst(lists, which);
  if (st.ok() && which < wants.size()) takeState(cur, wants[which]);
  // Refused or failed, the claims go back to what is held, as apply() takes them back.
  Status synced = syncEntries(d, t.tid, cur, cur);
  return st.ok() ? synced : st;
}

// A move down: cannot conflict, so only the lock space itself can fail it.
Status SessionImpl::release(DirLink& d, int tid, TableLockState& cur, const TableLockState& want,
                            const LockSpace::Move* record) {
  TableDef t;
  t.tid = tid;
  return apply(d, t, cur, want, record);
}

Status SessionImpl::openTable(DirLink& d, const TableDef& t, CursorImpl* c) {
  auto& st = d.tables[t.tid];
  TableLockState want = st.shape();
  want.openCursors++;
  ENGINE_RETURN_IF_ERROR(apply(d, t, st, want));
  if (st.write) st.writeCover.insert(c);
  if (st.exclusive) st.exclusiveCover.insert(c);
  return Status::OK();
}

Status SessionImpl::openTableLocked(DirLink& d, const TableDef& t, bool exclusive,
                                    CursorImpl* c) {
  auto& st = d.tables[t.tid];
  TableLockState want = st.shape();
  want.openCursors++;
  (exclusive ? want.exclusive : want.write) = true;
  ENGINE_RETURN_IF_ERROR(apply(d, t, st, want, nullptr, true));
  if (st.write) st.writeCover.insert(c);
  if (st.exclusive) st.exclusiveCover.insert(c);
  return Status::OK();
}

Status SessionImpl::openTableFirst(DirLink& d, const TableDef& t, std::span<const LockKind> kinds,
                                   CursorImpl* c, std::size_t& which) {
  auto& st = d.tables[t.tid];
  std::vector<TableLockState> wants;
  for (const LockKind kind : kinds) {
    TableLockState want = st.shape();
    want.openCursors++;
    (kind == LockKind::Exclusive ? want.exclusive : want.write) = true;
    wants.push_back(want);
  }
  TableLockState plain = st.shape();
  plain.openCursors++;
  wants.push_back(plain);
  if (!d.locks->alternativesAtOnce() || onlyCountsMove(st, wants.front())) {
    // One attempt a kind, as the caller would make them.
    for (which = 0; which < kinds.size(); ++which) {
      Status locked = openTableLocked(d, t, kinds[which] == LockKind::Exclusive, c);
      if (locked.ok()) return locked;
      if (locked.code != peFileLocked) return locked;
    }
    return openTable(d, t, c);
  }
  ENGINE_RETURN_IF_ERROR(applyFirst(d, t, st, wants, which));
  // Even the open refused: as openTable() waits for it and names who refuses it.
  if (which == wants.size()) {
    which = kinds.size();
    return openTable(d, t, c);
  }
  if (st.write) st.writeCover.insert(c);
  if (st.exclusive) st.exclusiveCover.insert(c);
  return Status::OK();
}

Status SessionImpl::closeTable(DirLink& d, int tid, CursorImpl* c) {
  auto it = d.tables.find(tid);
  if (it == d.tables.end()) return Status::OK();
  auto& st = it->second;
  TableLockState want = st.shape();
  want.openCursors = std::max(0, st.openCursors - 1);
  if (st.writeCover.erase(c) && st.writeCover.empty()) want.write = false;
  if (st.exclusiveCover.erase(c) && st.exclusiveCover.empty()) want.exclusive = false;
  Status result = release(d, tid, st, want);
  if (!st.write) st.writeCover.clear();
  if (!st.exclusive) st.exclusiveCover.clear();
  return result;
}

Status SessionImpl::lockTable(DirLink& d, const TableDef& t, bool exclusive, CursorImpl* c,
                              bool once) {
  auto& st = d.tables[t.tid];
  TableLockState want = st.shape();
  (exclusive ? want.exclusive : want.write) = true;
  if ((exclusive ? st.exclusive : st.write)) {
    (exclusive ? st.exclusiveCover : st.writeCover).insert(c);
    return Status::OK();
  }
  ENGINE_RETURN_IF_ERROR(apply(d, t, st, want, nullptr, once));
  (exclusive ? st.exclusiveCover : st.writeCover) = {c};
  return Status::OK();
}

Status SessionImpl::unlockTable(DirLink& d, const TableDef& t, bool exclusive) {
  auto& st = d.tables[t.tid];
  if (!(exclusive ? st.exclusive : st.write)) {
    return Err(peNotLocked, std::string("No ") + (exclusive ? "Exclusive" : "Write") +
                                " lock is held on table " + t.file);
  }
  TableLockState want = st.shape();
  (exclusive ? want.exclusive : want.write) = false;
  Status result = apply(d, t, st, want);
  if (!(exclusive ? st.exclusive : st.write)) (exclusive ? st.exclusiveCover : st.writeCover).clear();
  return result;
}

bool SessionImpl::holdsTableLock(DirLink& d, int tid) const {
  auto it = d.tables.find(tid);
  return it != d.tables.end() && (it->second.write || it->second.exclusive);
}

namespace {

std::optional<Holder> recordHolder(LockSpace& ls, int tid, std::int64_t rid) {
  std::optional<Holder> h;
  // Without a name the message says "holder unknown", which is all we know.
  if (!ls.findHolder({LockKind::Record}, tid, rid, h).ok()) h.reset();
  return h;
}

}  // namespace

std::string SessionImpl::recordWaitText(DirLink& d, const TableDef& t, std::int64_t rid) const {
  return "a record of " + t.file + ", locked" + holderText(recordHolder(*d.locks, t.tid, rid));
}

std::optional<Holder> SessionImpl::writer() const {
  for (const auto& d : dirs_) {
    std::optional<Holder> h;
    if (d->locks->findHolder({LockKind::Writer}, 0, -1, h).ok() && h) return h;
  }
  return std::nullopt;
}

void SessionImpl::markWriter(bool holding) {
  // Marked once the store has granted the write transaction and unmarked
  // before it ends, so a session named as the writer is one.  Failing to
  // mark only leaves the writer unnamed.
  for (auto& d : dirs_) {
    Status ignored;
    if (holding && d->writerEntry < 0) {
      if (!d->locks->publish(LockKind::Writer, 0, 0, d->writerEntry).ok()) continue;
      trySet(*d->locks, LockPoint::writer(), Mode::Read, ignored);
    } else if (!holding && d->writerEntry >= 0) {
      trySet(*d->locks, LockPoint::writer(), Mode::Unlocked, ignored);
      if (d->locks->withdraw(d->writerEntry).ok()) d->writerEntry = -1;
    }
  }
}

Status SessionImpl::beginWrites(RowStore& rows) {
  setBusyWaitFor([this] {
    std::optional<Holder> h = writer();
    return h ? h->user + " (session \"" + h->session + "\")" : std::string();
  });
  Status st = rows.begin(true);
  setBusyWaitFor(nullptr);
  if (st.code == peLockTimeout) {
    std::optional<Holder> h = writer();
    st.message += h ? " (the writer: " + h->user + ", session \"" + h->session + "\", process " +
                          std::to_string(h->pid) + " on " + h->host + ")"
                    : " (the writer is not known: not a session of these tables, or one that "
                      "has only just begun)";
    st.holder = holderRecord(h);
  }
  if (st.ok()) markWriter(true);
  return st;
}

Status SessionImpl::lockRecord(DirLink& d, const TableDef& t, std::int64_t rid, LockOwner owner,
                               bool* placed) {
  if (placed) *placed = false;
  auto key = std::make_pair(t.tid, rid);
  if (const RecordLock* held = d.records.find(key)) {
    if (held->owner == owner) return Status::OK();
    return LockErr(peRecordAlreadyLocked, "Record is locked by another cursor of this session",
                   holderRecord(self()));
  }
  const int limit = settings::recordLockLimit();
  if (recordLockCount_ >= limit) {
    return Err(peRecLockLimit, "Record lock limit reached: this session already holds " +
                                   std::to_string(limit) + " record locks");
  }
  auto& st = d.tables[t.tid];
  TableLockState want = st.shape();
  want.recordLocks++;
  int entry = -1;
  ENGINE_RETURN_IF_ERROR(d.locks->publish(LockKind::Record, t.tid, rid, entry));
  // A claim that cannot be withdrawn only names us to whoever meets a lock
  // of ours that we do not hold; the failure before it is what counts.
  auto withdraw = [&] { (void)d.locks->withdraw(entry); };
  // The gate (another session's Write) and the record itself in one step.
  const LockSpace::Move record{LockPoint::record(t.tid, rid), Mode::Unlocked, Mode::Write};
  Status locked = apply(d, t, st, want, &record);
  if (!locked.ok()) {
    withdraw();
    if (locked.code != peLocked) return locked;
    auto h = recordHolder(*d.locks, t.tid, rid);
    if (h && h->user == settings::networkUserName()) {
      return LockErr(peRecordAlreadyLocked, "Record is locked" + holderText(h), holderRecord(h));
    }
    return LockErr(peLocked, h ? "Record locked by " + h->user : "Record is locked (holder unknown)",
                   holderRecord(h));
  }
  d.records.insert(key, RecordLock{owner, entry});
  ++recordLockCount_;
  if (placed) *placed = true;
  return Status::OK();
}

bool SessionImpl::locksRecordsAtOnce(DirLink& d, int tid) {
  return d.locks->recordsAtOnce() && d.tables[tid].recordLocks > 0;
}

bool SessionImpl::locksFirstRecordsAtOnce(DirLink& d, int tid) {
  if (!d.locks->recordsAtOnce()) return false;
  const TableLockState& st = d.tables[tid];
  if (st.recordLocks > 0) return true;
  // Only the gate moves (the table is open, and no "Write" or write holds the gate), and
  // the claims need no change.
  TableLockState want = st.shape();
  want.recordLocks = 1;
  std::array<LockSpace::Move, 3> moves;
  std::array<Conflict, 3> conflicts;
  return claimsAsHeld(st) && st.openMode != Mode::Unlocked &&
         pointMoves(tid, st, want, nullptr, moves, conflicts) == 1 &&
         moves[0].point.kind == LockPoint::Kind::Gate && moves[0].from == Mode::Unlocked &&
         moves[0].to == Mode::Read;
}

Status SessionImpl::lockRecordsAtOnce(DirLink& d, const TableDef& t,
                                      std::span<const std::int64_t> rids, LockOwner owner,
                                      std::vector<bool>* present, bool& done) {
  done = false;
  if (!locksFirstRecordsAtOnce(d, t.tid) ||
      recordLockCount_ + rids.size() > static_cast<std::size_t>(settings::recordLockLimit())) {
    return Status::OK();
  }
  const bool withGate = d.tables[t.tid].recordLocks == 0;
  for (std::int64_t rid : rids)
    if (d.records.contains({t.tid, rid})) return Status::OK();
  std::vector<int> entries;
  entries.reserve(rids.size());
  auto withdrawAll = [&] {
    for (int e : entries) (void)d.locks->withdraw(e);
  };
  for (std::int64_t rid : rids) {
    int entry = -1;
    if (!d.locks->publish(LockKind::Record, t.tid, rid, entry).ok()) {
      withdrawAll();
      return Status::OK();
    }
    entries.push_back(entry);
  }
  bool granted = false;
  std::size_t refused = 0;
  if (!d.locks->tryRecords(t.tid, rids, withGate, granted, refused, present).ok() || !granted) {
    withdrawAll();  // one by one, a refusal or a failure is told as ever
    return Status::OK();
  }
  auto& st = d.tables[t.tid];
  d.records.reserveMore(t.tid, rids.size());
  for (std::size_t i = 0; i < rids.size(); ++i)
    d.records.insert(std::make_pair(t.tid, rids[i]), RecordLock{owner, entries[i]});
  recordLockCount_ += static_cast<int>(rids.size());
  st.recordLocks += static_cast<int>(rids.size());
  if (withGate) st.gateMode = Mode::Read;
  done = true;
  if (!present) return Status::OK();
  const bool known = present->size() == rids.size();
  if (!known) present->assign(rids.size(), false);
  Status result;
  for (std::size_t i = 0; i < rids.size(); ++i) {
    // Gone before its lock, or unknown: let go of, for the caller to take up again.
    if ((*present)[i]) continue;
    Status one = unlockRecord(d, t.tid, rids[i]);
    if (result.ok()) result = one;
  }
  if (!known) done = false;
  return result;
}

Status SessionImpl::unlockRecords(DirLink& d, int tid, const std::vector<std::int64_t>& rids,
                                  LockOwner owner) {
  std::vector<std::int64_t> mine;
  mine.reserve(rids.size());
  for (std::int64_t rid : rids) {
    const RecordLock* held = d.records.find({tid, rid});
    if (held && held->owner == owner) mine.push_back(rid);
  }
  auto& st = d.tables[tid];
  // The table's last record lock goes on its own, with the gate.
  std::size_t atOnce = 0;
  if (d.locks->recordsAtOnce() && mine.size() > 1) {
    atOnce = std::min(mine.size(), static_cast<std::size_t>(std::max(0, st.recordLocks - 1)));
  }
  Status result;
  if (atOnce > 0) {
    const std::span<const std::int64_t> some(mine.data(), atOnce);
    result = d.locks->releaseRecords(tid, some);
    if (result.ok()) {
      int gone = 0;
      for (std::int64_t rid : some) {
        RecordLock lock;
        if (!d.records.take({tid, rid}, lock)) continue;  // named twice: let go of already
        ++gone;
        Status w = d.locks->withdraw(lock.entry);
        if (result.ok()) result = w;
      }
      recordLockCount_ -= gone;
      st.recordLocks -= gone;
    } else {
      atOnce = 0;  // still held: one by one below
    }
  }
  for (std::size_t i = atOnce; i < mine.size(); ++i) {
    Status one = unlockRecord(d, tid, mine[i]);
    if (result.ok()) result = one;
  }
  return result;
}

Status SessionImpl::unlockRecord(DirLink& d, int tid, std::int64_t rid) {
  const RecordLock* held = d.records.find({tid, rid});
  if (!held) return Status::OK();
  const int entry = held->entry;  // a copy: the books' entries move as they change
  auto& st = d.tables[tid];
  TableLockState want = st.shape();
  want.recordLocks = std::max(0, st.recordLocks - 1);
  // The record and, with its last record lock, the table's gate let go of in
  // one step; a failure leaves both the session's, in the books.
  const LockSpace::Move record{LockPoint::record(tid, rid), Mode::Write, Mode::Unlocked};
  ENGINE_RETURN_IF_ERROR(release(d, tid, st, want, &record));
  // The record is free; a claim that cannot be withdrawn is reported, and
  // the lock leaves the books all the same (it is no longer held).
  Status result = d.locks->withdraw(entry);
  d.records.erase({tid, rid});
  --recordLockCount_;
  return result;
}

RecordLock* SessionImpl::recordLockOf(DirLink& d, int tid, std::int64_t rid, LockOwner owner) {
  RecordLock* held = d.records.find({tid, rid});
  return held == nullptr || held->owner != owner ? nullptr : held;
}

Status SessionImpl::checkRecordFree(DirLink& d, const TableDef& t, std::int64_t rid,
                                    LockOwner owner) {
  if (const RecordLock* held = d.records.find({t.tid, rid})) {
    if (held->owner == owner) return Status::OK();
    return LockErr(peRecordAlreadyLocked, "Record is locked by another cursor of this session",
                   holderRecord(self()));
  }
  if (holdsTableLock(d, t.tid)) return Status::OK();  // no other session can hold one
  const LockPoint point = LockPoint::record(t.tid, rid);
  Status st = withRetry(
      peLocked,
      [&](Status& err) {
        bool held = false;
        err = d.locks->heldByOther(point, held);
        if (!err.ok()) return false;
        if (!held) return true;
        err = Err(peLocked, "conflict");
        return false;
      },
      [&] { return recordWaitText(d, t, rid); });
  if (st.ok() || st.code != peLocked) return st;
  auto h = recordHolder(*d.locks, t.tid, rid);
  if (h && h->user == settings::networkUserName()) {
    return LockErr(peRecordAlreadyLocked, "Record is locked" + holderText(h), holderRecord(h));
  }
  return LockErr(peLocked, h ? "Record locked by " + h->user : "Record is locked (holder unknown)",
                 holderRecord(h));
}

Status SessionImpl::releaseWriting(DirLink& d, int tid) {
  d.locks->endChange(tid);  // committed or rolled back by now
  auto& st = d.tables[tid];
  TableLockState want = st.shape();
  want.writing = std::max(0, st.writing - 1);
  return release(d, tid, st, want);
}

// --- Writes and transactions ------------------------------------------------

Status SessionImpl::write(DirLink* d, const TableDef* t, const std::function<Status()>& body,
                          bool oneStep) {
  if (closed_) return Err(peSessionErr, "Session " + name_ + " is closed");
  // Inside a transaction a table is written from its first write to the commit: its later
  // writes are covered by the first one's hold, released once at the end.
  const bool covered = d && t && txnDepth_ > 0 &&
                       std::find(txnWrites_.begin(), txnWrites_.end(),
                                 std::make_pair(d, t->tid)) != txnWrites_.end();
  if (d && t && !covered) {
    auto& st = d->tables[t->tid];
    TableLockState want = st.shape();
    want.writing++;
    ENGINE_RETURN_IF_ERROR(apply(*d, *t, st, want));
    d->locks->beginChange(t->tid);  // before the body checks any lock
  }
  RowStore& rows = storeOf(d);
  Status result;
  bool undone = true;  // a failure's changes, if any, taken back
  if (txnDepth_ > 0 && oneStep) {
    result = body();
    // A refused check changed nothing; a statement the storage itself failed may have ended
    // the transaction there (a server aborts it, SQLite may roll it back), and with no
    // savepoint to go back to the session can then only roll back.
    if (result.code == peStorage || result.code == peLockTimeout) {
      doomed_ = true;
      if (doomedWhy_.empty()) doomedWhy_ = result.message;
    }
    if (d && t && !covered) txnWrites_.push_back({d, t->tid});
  } else if (txnDepth_ > 0) {
    result = rows.savepoint();
    if (result.ok()) {
      result = body();
      Status undo = result.ok() ? Status::OK() : rows.rollbackToSavepoint();
      Status done = rows.releaseSavepoint();
      if (!undo.ok() || !done.ok()) {
        // The step may be half in the transaction: it can only be rolled back.
        undone = false;
        doomed_ = true;
        if (result.ok()) result = done.ok() ? undo : done;
      }
    }
    if (d && t && !covered) txnWrites_.push_back({d, t->tid});
  } else {
    result = d ? beginWrites(rows) : rows.begin(false);
    if (result.ok()) {
      result = body();
      if (d) markWriter(false);
      if (result.ok()) {
        result = rows.commit();  // a failed commit is rolled back by the store
      } else {
        // The body's failure is what the caller hears; should the rollback
        // fail too, the store has rolled back (or will, when it closes).
        undone = rows.rollback().ok();
      }
    }
    if (d && t) {
      Status released = releaseWriting(*d, t->tid);
      if (result.ok()) result = released;
    }
  }
  // A write refused with nothing changed (a check that failed, what it began taken back)
  // leaves every record as the cursors read it, so they need not read theirs again.  A
  // failure of the storage itself may have changed anything.
  const bool refused =
      !result.ok() && undone && result.code != peStorage && result.code != peLockTimeout;
  if (!refused) ++writes_;
  return result;
}

Status SessionImpl::begin() {
  if (closed_) return Err(peSessionErr, "Session " + name_ + " is closed");
  if (txnDepth_ == 0) {
    for (size_t i = 0; i < stores_.size(); ++i) {
      Status st = beginWrites(*stores_[i]);
      if (!st.ok()) {
        // Those begun already are rolled back; their own failure to do so
        // would hide the begin's, which is what the caller must hear.
        markWriter(false);
        for (size_t j = 0; j < i; ++j) (void)stores_[j]->rollback();
        return st;
      }
    }
  }
  ++txnDepth_;
  return Status::OK();
}

Status SessionImpl::commit() {
  if (txnDepth_ == 0) return Err(peSessionErr, "No transaction is open in session " + name_);
  if (--txnDepth_ > 0) return Status::OK();
  if (doomed_) {
    ++txnDepth_;
    const std::string why = doomedWhy_.empty() ? "" : ": " + doomedWhy_;
    Status rolled = rollback();
    return Err(peStorage,
               "The transaction was rolled back: one of its writes failed and could "
               "not be undone on its own" +
                   why + (rolled.ok() ? std::string() : " (" + rolled.message + ")"));
  }
  markWriter(false);
  Status st;
  for (auto& r : stores_) {
    // After one store's commit fails the rest are rolled back, not committed.
    Status one = st.ok() ? r->commit() : r->rollback();
    if (st.ok()) st = one;
  }
  if (!st.ok()) ++undone_;  // a failed commit leaves the transaction rolled back
  for (auto& [d, tid] : txnWrites_) {
    Status released = releaseWriting(*d, tid);
    if (st.ok()) st = released;
  }
  txnWrites_.clear();
  savepoints_.clear();
  ++writes_;
  return st;
}

Status SessionImpl::rollback() {
  if (txnDepth_ == 0) return Err(peSessionErr, "No transaction is open in session " + name_);
  txnDepth_ = 0;
  ++undone_;
  doomed_ = false;
  doomedWhy_.clear();
  savepoints_.clear();
  markWriter(false);
  Status st;
  for (auto& r : stores_) {
    Status one = r->rollback();
    if (st.ok()) st = one;
  }
  for (auto& [d, tid] : txnWrites_) {
    Status released = releaseWriting(*d, tid);
    if (st.ok()) st = released;
  }
  txnWrites_.clear();
  ++writes_;
  return st;
}

Status SessionImpl::savepoint() {
  if (txnDepth_ == 0) return Err(peSessionErr, "No transaction is open in session " + name_);
  for (size_t i = 0; i < stores_.size(); ++i) {
    Status st = stores_[i]->savepoint();
    if (!st.ok()) {
      // Those placed already are let go of again; should that fail, only a rollback is left.
      for (size_t j = 0; j < i; ++j) {
        if (!stores_[j]->releaseSavepoint().ok()) doomed_ = true;
      }
      return st;
    }
  }
  savepoints_.push_back(doomed_);
  return Status::OK();
}

Status SessionImpl::endSavepoint(bool undo) {
  if (txnDepth_ == 0 || savepoints_.empty()) {
    return Err(peSessionErr, "No savepoint is open in session " + name_);
  }
  Status st;
  for (auto& r : stores_) {
    Status one = undo ? r->rollbackToSavepoint() : Status::OK();
    if (one.ok()) one = r->releaseSavepoint();
    if (st.ok()) st = one;
  }
  const bool doomedBefore = savepoints_.back();
  savepoints_.pop_back();
  if (!st.ok()) {
    // The steps since the savepoint may be half in place: the transaction can only be rolled back.
    doomed_ = true;
    if (doomedWhy_.empty()) doomedWhy_ = st.message;
    return st;
  }
  if (undo) {
    // A write that failed after the savepoint is undone with it.
    doomed_ = doomedBefore;
    if (!doomed_) doomedWhy_.clear();
    ++undone_;  // what cursors read since may be gone
    ++writes_;
  }
  return Status::OK();
}

void SessionImpl::closeAll() {
  std::vector<RecordLocksImpl*> sets(lockSets_.begin(), lockSets_.end());
  for (RecordLocksImpl* r : sets) (void)r->close();
  lockSets_.clear();
  std::vector<CursorImpl*> open(cursors_.begin(), cursors_.end());
  // Closing posts pending changes and releases locks; a failure has no caller
  // to go to here, and the locks still held go with the lock spaces below.
  for (CursorImpl* c : open) (void)c->close();
  cursors_.clear();
  if (txnDepth_ > 0) (void)rollback();
}

std::shared_ptr<SessionImpl> defaultSessionImpl(Status& st) {
  static auto* holder = new std::shared_ptr<SessionImpl>;
  if (!*holder) st = SessionImpl::create("default", *holder);
  return *holder;
}

}  // namespace detail

// --- Public handles -----------------------------------------------------------

namespace {
bool report(const detail::Status& st) { return st.ok() ? true : fail(st.code, st.message); }
}  // namespace

session::session() = default;
session::session(std::shared_ptr<detail::SessionImpl> impl) : impl_(std::move(impl)) {}

bool session::open(const std::string& name) {
  std::shared_ptr<detail::SessionImpl> s;
  detail::Status st = detail::SessionImpl::create(name, s);
  if (!st.ok()) return report(st);
  impl_ = std::move(s);
  return true;
}

bool session::close() {
  if (!impl_) return true;
  impl_->closeAll();
  detail::Status st;
  if (impl_ != detail::defaultSessionImpl(st)) impl_->markClosed();  // the default one lives on
  impl_.reset();
  return true;
}

bool session::isAssigned() const { return impl_ != nullptr; }
std::string session::name() const { return impl_ ? impl_->name() : ""; }

bool session::beginTransaction() {
  if (!impl_) return report(detail::Err(peNotOpen, "The session is not open"));
  return report(impl_->begin());
}
bool session::commitTransaction() {
  if (!impl_) return report(detail::Err(peNotOpen, "The session is not open"));
  return report(impl_->commit());
}
bool session::rollbackTransaction() {
  if (!impl_) return report(detail::Err(peNotOpen, "The session is not open"));
  return report(impl_->rollback());
}
bool session::inTransaction() const { return impl_ && impl_->transactionDepth() > 0; }
bool session::savepoint() {
  if (!impl_) return report(detail::Err(peNotOpen, "The session is not open"));
  return report(impl_->savepoint());
}
bool session::rollbackToSavepoint() {
  if (!impl_) return report(detail::Err(peNotOpen, "The session is not open"));
  return report(impl_->rollbackToSavepoint());
}
bool session::releaseSavepoint() {
  if (!impl_) return report(detail::Err(peNotOpen, "The session is not open"));
  return report(impl_->releaseSavepoint());
}

void session::holdReleases() {
  if (impl_) impl_->holdReleases();
}
bool session::sendReleases() {
  if (!impl_) return true;
  return report(impl_->endHeldReleases());
}

session session::defaultSession() {
  detail::Status st;
  auto s = detail::defaultSessionImpl(st);
  if (!st.ok()) report(st);
  return session(s);
}

database::database() = default;

bool database::open(session& s) {
  if (!s.isAssigned()) return report(detail::Err(peNotOpen, "The session is not open"));
  session_ = s.impl();
  return true;
}

bool database::close() {
  session_.reset();
  return true;
}

bool database::isAssigned() const { return session_ != nullptr; }
session database::owner() const { return session(session_); }

database database::defaultDatabase() {
  database db;
  session s = session::defaultSession();
  if (s.isAssigned()) db.open(s);
  return db;
}

int retryPeriod() { return detail::retrySeconds(); }

void setWaitNotifier(std::function<void(const std::string& waitingFor)> notify) {
  detail::waitNotifier() = std::move(notify);
}

bool setRetryPeriod(int seconds) {
  if (seconds < 0) {
    return fail(peArgument,
                "The retry period must be 0 or more seconds, not " + std::to_string(seconds));
  }
  detail::retrySeconds() = seconds;
  return true;
}

}  // namespace engine
