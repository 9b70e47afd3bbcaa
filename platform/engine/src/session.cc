// Sessions, databases, the retry period, and the lock protocol of
// session_impl.h.
//
// Placing a lock:
//   1. Check what the session itself knows: a record held by another of its
//      cursors, the record-lock limit.
//   2. Add the holder entry for the new lock; the lock file publishes it as
//      held only once the kernel grants its byte (lockfile.h).
//   3. Try the kernel locks, upgrades first; on a conflict undo the upgrades
//      already made, and try again until the retry period has passed (telling
//      the wait notifier what for while it waits).
//   4. On success drop the entries the new state no longer needs; on failure
//      drop the new entries and name a holder that holds the lock, carrying its
//      record on the error.
#include "engine/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cursor_impl.h"
#include "engine/settings.h"
#include "names.h"
#include "session_impl.h"

namespace engine {
namespace detail {
namespace {

using Mode = LockFile::Mode;

int& retrySeconds() {
  static int seconds = settings::defaultRetryPeriod();
  return seconds;
}

std::function<void(const std::string&)>& waitNotifier() {
  static auto* notify = new std::function<void(const std::string&)>;
  return *notify;
}

void notifyWait(const std::string& what) {
  if (waitNotifier()) waitNotifier()(what);
}

std::string upTo(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

int busyWait(void* session, int count) { return static_cast<SessionImpl*>(session)->onBusy(count); }

Mode openModeFor(const TableLockState& s) {
  if (s.exclusive) return Mode::Write;
  return s.openCursors > 0 || s.write || s.recordLocks > 0 || s.writing > 0 ? Mode::Read
                                                                            : Mode::Unlocked;
}

Mode gateModeFor(const TableLockState& s) {
  if (s.write) return Mode::Write;
  return s.recordLocks > 0 || s.writing > 0 ? Mode::Read : Mode::Unlocked;
}

enum class Conflict { None, OpenByte, GateByte, RecordByte };

}  // namespace

std::string storeFileName() { return "tables.sqlite"; }
std::string lockFileName() { return "tables.lock"; }

Status journalCheck(const Store& store) {
  // SQLite keeps the write-ahead log while any connection is open, and every
  // live session has one: a log missing under live sessions was removed, and
  // what they committed to it is lost to anyone who starts now.
  const std::string wal = store.dbPath + "-wal";
  struct stat sb;
  if (!LockFile::inUse(store.lockPath) || ::lstat(wal.c_str(), &sb) == 0 || errno != ENOENT) {
    return Status::OK();
  }
  if (!LockFile::inUse(store.lockPath)) return Status::OK();  // the last session just left
  return Err(peStorage, wal + " is missing while other sessions use the tables: changes they "
                              "committed may be lost.  Let every user close the tables, then run "
                              "tablectl check");
}

Store& storeFor(const std::string& canonicalDir) {
  static auto* stores = new std::map<std::string, std::unique_ptr<Store>>;
  auto& s = (*stores)[canonicalDir];
  if (!s) {
    s = std::make_unique<Store>();
    s->dir = canonicalDir;
    s->dbPath = canonicalDir + "/" + storeFileName();
    s->lockPath = canonicalDir + "/" + lockFileName();
  }
  return *s;
}

Status withRetry(const std::function<bool(Status&)>& attempt,
                 const std::function<std::string()>& waitingFor) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(retrySeconds());
  auto pause = std::chrono::milliseconds(2);
  bool told = false;
  auto done = [&](Status st) {
    if (told) notifyWait("");
    return st;
  };
  while (true) {
    Status st;
    if (attempt(st)) return done(Status::OK());
    if (st.code == peStorage || Clock::now() >= deadline) return done(st);
    if (!told && waitingFor && waitNotifier()) {
      notifyWait("Waiting up to " + upTo(retrySeconds() * 1000) + " for " + waitingFor());
      told = true;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

int SessionImpl::onBusy(int count) {
  using Clock = std::chrono::steady_clock;
  const int timeout = settings::busyTimeoutMs();
  if (count == 0) {
    busySince_ = Clock::now();
    if (timeout > 0 && waitNotifier()) {
      notifyWait("Waiting up to " + upTo(timeout) + " for " + writerText() +
                 " to finish writing");
      busyTold_ = true;
    }
  }
  const auto waited = Clock::now() - busySince_;
  const auto left = std::chrono::milliseconds(timeout) - waited;
  if (left <= Clock::duration::zero()) return 0;
  static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int pause = kPausesMs[std::min<size_t>(static_cast<size_t>(count), std::size(kPausesMs) - 1)];
  std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(pause), left));
  return 1;
}

void SessionImpl::waitForWriters() {
  sqlite3_busy_handler(conn_.db(), busyWait, this);
  busyTold_ = false;
}

Status SessionImpl::afterWriterWait(Status st) {
  if (busyTold_) notifyWait("");
  busyTold_ = false;
  if (st.code != peLockTimeout) return st;
  std::optional<Holder> h = writer();
  st.message += h ? " (the writer: " + h->user + ", session \"" + h->session + "\", process " +
                        std::to_string(h->pid) + " on " + h->host + ")"
                  : " (the writer is not known: a transaction opened without writing yet)";
  st.holder = holderRecord(h);
  return st;
}

std::optional<Holder> SessionImpl::writer() const {
  for (const auto& d : dirs_) {
    if (auto h = d->locks->findHolder({LockKind::Writer}, 0, -1)) return h;
  }
  return std::nullopt;
}

void SessionImpl::markWriter(bool holding) {
  // Marked once SQLite has granted the write transaction and unmarked before
  // it ends, so a session named as the writer is one.
  for (auto& d : dirs_) {
    Status ignored;
    if (holding && d->writerEntry < 0) {
      d->writerEntry = d->locks->addEntry(LockKind::Writer, 0, 0);
      d->locks->set(LockFile::writerByte(), Mode::Read, ignored);
    } else if (!holding && d->writerEntry >= 0) {
      d->locks->set(LockFile::writerByte(), Mode::Unlocked, ignored);
      d->locks->removeEntry(d->writerEntry);
      d->writerEntry = -1;
    }
  }
}

std::string SessionImpl::writerText() const {
  std::optional<Holder> h = writer();
  return h ? h->user + " (session \"" + h->session + "\")" : "another session";
}

Status SessionImpl::create(const std::string& name, std::shared_ptr<SessionImpl>& out) {
  std::shared_ptr<SessionImpl> s(new SessionImpl(name));
  ENGINE_RETURN_IF_ERROR(
      s->conn_.open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  s->waitForWriters();
  out = std::move(s);
  return Status::OK();
}

SessionImpl::~SessionImpl() { closeAll(); }

Status SessionImpl::attach(Store& store, DirLink*& out) {
  struct stat sb;
  if (::stat(store.dbPath.c_str(), &sb) != 0) {
    return Err(peNoSuchTable, "No tables in " + store.dir + " (no " + storeFileName() + ")");
  }
  if (txnDepth_ > 0) {
    return Err(peSessionErr, "Cannot open tables of " + store.dir + " inside a transaction");
  }
  ENGINE_RETURN_IF_ERROR(journalCheck(store));
  // SQLite attaches only a few databases to a connection: let go of the
  // directories this session no longer uses before taking another.
  if (dirs_.size() >= 8) detachUnused();
  auto d = std::make_unique<DirLink>();
  d->store = &store;
  for (int n = 1;; ++n) {
    std::string name = "d" + std::to_string(n);
    bool taken = false;
    for (const auto& other : dirs_) taken = taken || other->schema == name;
    if (!taken) {
      d->schema = name;
      break;
    }
  }
  {
    sqlite3_stmt* raw = nullptr;
    std::string sql = "ATTACH DATABASE ?1 AS " + d->schema;
    if (sqlite3_prepare_v2(conn_.db(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      return conn_.error("Cannot open " + store.dbPath);
    }
    sqlite3_bind_text(raw, 1, store.dbPath.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(raw);
    sqlite3_finalize(raw);
    if (rc != SQLITE_DONE) {
      return Err(peStorage,
                 store.dbPath + ": not a table store (" + sqlite3_errmsg(conn_.db()) + ")");
    }
  }
  // A file that SQLite cannot read, or that has no catalog, is not a table store.
  Status st;
  bool isStore = false;
  {
    Stmt q = conn_.prepare("SELECT count(*) FROM " + d->schema +
                               ".sqlite_master WHERE type = 'table' AND name = '_dbkit_catalog'",
                           st);
    if (st.ok() && q.step() == SQLITE_ROW) isStore = q.int64(0) == 1;
  }
  conn_.forgetStatements();
  if (!isStore) {
    conn_.exec("DETACH DATABASE " + d->schema);
    return Err(peStorage, store.dbPath + ": not a table store");
  }
  // Others read this name in their boxes and in lock lists: it must show as
  // what it is, on one line.
  if (std::string why = settings::userNameProblem(settings::networkUserName()); !why.empty()) {
    st = Err(peSessionErr, why);
  } else {
    st = LockFile::open(store.lockPath, self(), d->locks);
  }
  if (!st.ok()) {
    conn_.exec("DETACH DATABASE " + d->schema);
    return st;
  }
  dirs_.push_back(std::move(d));
  out = dirs_.back().get();
  return Status::OK();
}

void SessionImpl::detachUnused() {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    DirLink& d = **it;
    bool used = !d.records.empty();
    for (const auto& [tid, st] : d.tables) {
      used = used || st.openCursors > 0 || st.write || st.exclusive || st.writing > 0;
    }
    for (const auto& [dl, tid] : txnWrites_) used = used || dl == &d;
    if (used) {
      ++it;
      continue;
    }
    conn_.forgetStatements();
    if (!conn_.exec("DETACH DATABASE " + d.schema).ok()) {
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
    if (d->store->dir == canonicalDir) out = d.get();
  }
  if (!out) ENGINE_RETURN_IF_ERROR(attach(storeFor(canonicalDir), out));
  return refreshCatalog(*out);
}

Status SessionImpl::refreshCatalog(DirLink& d) {
  Status st;
  std::int64_t version = -1;
  {
    Stmt q = conn_.prepare("PRAGMA " + d.schema + ".schema_version", st);
    if (!st.ok()) return st;
    int rc = q.step();
    if (rc != SQLITE_ROW) return stepError(conn_.db(), rc, d.store->dbPath);
    version = q.int64(0);
  }
  if (version == d.schemaVersion && d.catalog) return Status::OK();
  Store& store = *d.store;
  if (store.schemaVersion != version || !store.catalog) {
    std::vector<std::shared_ptr<TableDef>> tables;
    Stmt q = conn_.prepare(
        "SELECT tid, definition FROM " + d.schema + "._dbkit_catalog ORDER BY seq", st);
    if (!st.ok()) return Err(peStorage, store.dbPath + ": not a table store (" + st.message + ")");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      std::vector<std::shared_ptr<TableDef>> one;
      Status p = parseDefinitions(q.text(1), store.dbPath, one);
      if (!p.ok() || one.size() != 1) {
        return Err(peStorage, store.dbPath + ": damaged catalog (" + p.message + ")");
      }
      one[0]->tid = static_cast<int>(q.int64(0));
      tables.push_back(one[0]);
    }
    if (rc != SQLITE_DONE) return stepError(conn_.db(), rc, store.dbPath);
    Status v = validateCatalog(tables, store.dbPath);
    if (!v.ok()) return Err(peStorage, "damaged catalog: " + v.message);
    store.catalog = std::make_shared<Catalog>(std::move(tables));
    store.schemaVersion = version;
  }
  d.catalog = store.catalog;
  d.schemaVersion = version;
  return Status::OK();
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
  // The pager's data version, as of this connection's latest read: no
  // transaction (and so no system call) is needed to read it.  A commit of
  // another session shows from the next statement on; writes re-check the
  // record they change, so a view one statement old is harmless.
  Stamp s{writes_, 0};
  if (d) {
    unsigned int version = 0;
    if (sqlite3_file_control(conn_.db(), d->schema.c_str(), SQLITE_FCNTL_DATA_VERSION, &version) ==
        SQLITE_OK) {
      s.dataVersion = version;
    }
  }
  return s;
}

// --- Locks ----------------------------------------------------------------

Holder SessionImpl::self() const {
  return Holder{settings::networkUserName(), name_, settings::hostName(), static_cast<int>(getpid())};
}

std::string SessionImpl::recordWaitText(DirLink& d, const TableDef& t, std::int64_t rid) const {
  return "a record of " + t.file + ", locked" +
         holderText(d.locks->findHolder({LockKind::Record}, t.tid, rid));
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

void SessionImpl::syncEntries(DirLink& d, int tid, TableLockState& st,
                              const TableLockState& shape) {
  auto sync = [&](bool want, int& entry, LockKind kind) {
    if (want && entry < 0) entry = d.locks->addEntry(kind, tid, 0);
    if (!want && entry >= 0) {
      d.locks->removeEntry(entry);
      entry = -1;
    }
  };
  sync(openModeFor(shape) != Mode::Unlocked, st.openEntry, LockKind::Open);
  sync(shape.write, st.writeEntry, LockKind::Write);
  sync(shape.exclusive, st.exclusiveEntry, LockKind::Exclusive);
  sync(shape.writing > 0, st.writingEntry, LockKind::Writing);
}

namespace {

// Tries to move table t's two bytes from cur's modes to want's, upgrades
// first; undoes the upgrades made when one fails.
bool tryBytes(LockFile& lf, int tid, const TableLockState& cur, const TableLockState& want,
              Conflict& conflict, Status& err) {
  struct Change {
    off_t byte;
    Mode from, to;
    Conflict which;
  };
  Change changes[2] = {
      {LockFile::openByte(tid), cur.openMode, openModeFor(want), Conflict::OpenByte},
      {LockFile::gateByte(tid), cur.gateMode, gateModeFor(want), Conflict::GateByte}};
  std::vector<Change*> done;
  for (int pass = 0; pass < 2; ++pass) {  // pass 0: upgrades, pass 1: downgrades
    for (auto& c : changes) {
      if (c.from == c.to || (c.to > c.from) != (pass == 0)) continue;
      if (!lf.set(c.byte, c.to, err)) {
        for (Change* u : done) lf.set(u->byte, u->from, err);
        conflict = c.which;
        return false;
      }
      done.push_back(&c);
    }
  }
  return true;
}

}  // namespace

Status SessionImpl::apply(DirLink& d, const TableDef& t, TableLockState& cur,
                          const TableLockState& want) {
  TableLockState shape = want.shape();  // entries for everything held during the attempt
  shape.write = want.write || cur.write;
  shape.exclusive = want.exclusive || cur.exclusive;
  shape.writing = std::max(want.writing, cur.writing);
  shape.openCursors = std::max(want.openCursors, cur.openCursors);
  shape.recordLocks = std::max(want.recordLocks, cur.recordLocks);
  syncEntries(d, t.tid, cur, shape);
  Conflict conflict = Conflict::None;
  Status st = withRetry(
      [&](Status& err) {
        if (tryBytes(*d.locks, t.tid, cur, want, conflict, err)) return true;
        if (err.ok()) err = Err(peFileLocked, "conflict");
        return false;
      },
      [&] {
        return "table " + t.file + ", locked" +
               holderText(d.locks->findHolder({LockKind::Exclusive, LockKind::Write,
                                               LockKind::Record, LockKind::Writing, LockKind::Open},
                                              t.tid, -1));
      });
  if (!st.ok()) {
    syncEntries(d, t.tid, cur, cur);
    if (st.code != peFileLocked) return st;
    const std::string table = "Table " + t.file;
    auto find = [&](std::initializer_list<LockKind> k) {
      return d.locks->findHolder(k, t.tid, -1);
    };
    std::string msg;
    std::optional<Holder> h;
    if (conflict == Conflict::OpenByte && openModeFor(want) == Mode::Write) {
      if ((h = find({LockKind::Exclusive, LockKind::Write}))) {
        msg = table + " is locked" + holderText(h);
      } else {
        h = find({LockKind::Open, LockKind::Record});
        msg = table + " is in use" + holderText(h);
      }
    } else if (conflict == Conflict::GateByte && gateModeFor(want) == Mode::Write) {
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
  cur.openMode = openModeFor(want);
  cur.gateMode = gateModeFor(want);
  cur.openCursors = want.openCursors;
  cur.write = want.write;
  cur.exclusive = want.exclusive;
  cur.recordLocks = want.recordLocks;
  cur.writing = want.writing;
  syncEntries(d, t.tid, cur, cur);
  return Status::OK();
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

void SessionImpl::closeTable(DirLink& d, int tid, CursorImpl* c) {
  auto it = d.tables.find(tid);
  if (it == d.tables.end()) return;
  auto& st = it->second;
  TableLockState want = st.shape();
  want.openCursors = std::max(0, st.openCursors - 1);
  if (st.writeCover.erase(c) && st.writeCover.empty()) want.write = false;
  if (st.exclusiveCover.erase(c) && st.exclusiveCover.empty()) want.exclusive = false;
  TableDef t;
  t.tid = tid;
  apply(d, t, st, want);  // only releases: cannot conflict
  if (!st.write) st.writeCover.clear();
  if (!st.exclusive) st.exclusiveCover.clear();
}

Status SessionImpl::lockTable(DirLink& d, const TableDef& t, bool exclusive, CursorImpl* c) {
  auto& st = d.tables[t.tid];
  TableLockState want = st.shape();
  (exclusive ? want.exclusive : want.write) = true;
  if ((exclusive ? st.exclusive : st.write)) {
    (exclusive ? st.exclusiveCover : st.writeCover).insert(c);
    return Status::OK();
  }
  ENGINE_RETURN_IF_ERROR(apply(d, t, st, want));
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
  ENGINE_RETURN_IF_ERROR(apply(d, t, st, want));
  (exclusive ? st.exclusiveCover : st.writeCover).clear();
  return Status::OK();
}

bool SessionImpl::holdsTableLock(DirLink& d, int tid) const {
  auto it = d.tables.find(tid);
  return it != d.tables.end() && (it->second.write || it->second.exclusive);
}

Status SessionImpl::lockRecord(DirLink& d, const TableDef& t, std::int64_t rid, CursorImpl* c) {
  auto key = std::make_pair(t.tid, rid);
  if (auto it = d.records.find(key); it != d.records.end()) {
    if (it->second.cursor == c) return Status::OK();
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
  int entry = d.locks->addEntry(LockKind::Record, t.tid, rid);
  if (entry < 0) {
    return Err(peRecLockLimit,
               "Record lock limit reached: the lock file has no room for more "
               "record locks of this session");
  }
  // The gate first (another session's Write), then the record itself.
  Status gate = apply(d, t, st, want);
  if (!gate.ok()) {
    d.locks->removeEntry(entry);
    return gate;
  }
  const off_t byte = LockFile::recordByte(t.tid, rid);
  Status st2 = withRetry(
      [&](Status& err) {
        if (d.locks->set(byte, Mode::Write, err)) return true;
        if (err.ok()) err = Err(peLocked, "conflict");
        return false;
      },
      [&] { return recordWaitText(d, t, rid); });
  if (!st2.ok()) {
    d.locks->removeEntry(entry);
    TableLockState back = st.shape();
    back.recordLocks--;
    apply(d, t, st, back);
    if (st2.code != peLocked) return st2;
    auto h = d.locks->findHolder({LockKind::Record}, t.tid, rid);
    if (h && h->user == settings::networkUserName()) {
      return LockErr(peRecordAlreadyLocked, "Record is locked" + holderText(h), holderRecord(h));
    }
    return LockErr(peLocked, h ? "Record locked by " + h->user : "Record is locked (holder unknown)",
                    holderRecord(h));
  }
  d.records[key] = RecordLock{c, entry};
  ++recordLockCount_;
  return Status::OK();
}

void SessionImpl::unlockRecord(DirLink& d, int tid, std::int64_t rid) {
  auto it = d.records.find({tid, rid});
  if (it == d.records.end()) return;
  Status ignored;
  d.locks->set(LockFile::recordByte(tid, rid), Mode::Unlocked, ignored);
  d.locks->removeEntry(it->second.entry);
  d.records.erase(it);
  --recordLockCount_;
  auto& st = d.tables[tid];
  TableLockState want = st.shape();
  want.recordLocks = std::max(0, st.recordLocks - 1);
  TableDef t;
  t.tid = tid;
  apply(d, t, st, want);
}

Status SessionImpl::checkRecordFree(DirLink& d, const TableDef& t, std::int64_t rid,
                                    CursorImpl* c) {
  if (auto it = d.records.find({t.tid, rid}); it != d.records.end()) {
    if (it->second.cursor == c) return Status::OK();
    return LockErr(peRecordAlreadyLocked, "Record is locked by another cursor of this session",
                    holderRecord(self()));
  }
  if (holdsTableLock(d, t.tid)) return Status::OK();  // no other session can hold one
  const off_t byte = LockFile::recordByte(t.tid, rid);
  Status st = withRetry(
      [&](Status& err) {
        if (!d.locks->isLocked(byte)) return true;
        err = Err(peLocked, "conflict");
        return false;
      },
      [&] { return recordWaitText(d, t, rid); });
  if (st.ok()) return st;
  auto h = d.locks->findHolder({LockKind::Record}, t.tid, rid);
  if (h && h->user == settings::networkUserName()) {
    return LockErr(peRecordAlreadyLocked, "Record is locked" + holderText(h), holderRecord(h));
  }
  return LockErr(peLocked, h ? "Record locked by " + h->user : "Record is locked (holder unknown)",
                  holderRecord(h));
}

void SessionImpl::releaseWriting(DirLink& d, int tid) {
  auto& st = d.tables[tid];
  TableLockState want = st.shape();
  want.writing = std::max(0, st.writing - 1);
  TableDef t;
  t.tid = tid;
  apply(d, t, st, want);
}

// --- Writes and transactions ------------------------------------------------

Status SessionImpl::write(DirLink* d, const TableDef* t, const std::function<Status()>& body) {
  if (closed_) return Err(peSessionErr, "Session " + name_ + " is closed");
  if (d && t) {
    auto& st = d->tables[t->tid];
    TableLockState want = st.shape();
    want.writing++;
    ENGINE_RETURN_IF_ERROR(apply(*d, *t, st, want));
  }
  Status result;
  if (txnDepth_ > 0) {
    result = conn_.exec("SAVEPOINT dbkit_write");
    if (result.ok()) {
      result = body();
      if (!result.ok()) conn_.exec("ROLLBACK TO dbkit_write");
      conn_.exec("RELEASE dbkit_write");
    }
    if (d && t) txnWrites_.push_back({d, t->tid});
  } else {
    waitForWriters();
    result = afterWriterWait(conn_.exec(d ? "BEGIN IMMEDIATE" : "BEGIN"));
    if (result.ok()) {
      if (d) markWriter(true);
      result = body();
      if (d) markWriter(false);
      if (result.ok()) result = conn_.exec("COMMIT");
      if (!result.ok()) conn_.exec("ROLLBACK");
    }
    if (d && t) releaseWriting(*d, t->tid);
  }
  ++writes_;
  return result;
}

Status SessionImpl::begin() {
  if (closed_) return Err(peSessionErr, "Session " + name_ + " is closed");
  if (txnDepth_ == 0) {
    waitForWriters();
    ENGINE_RETURN_IF_ERROR(afterWriterWait(conn_.exec("BEGIN IMMEDIATE")));
    markWriter(true);
  }
  ++txnDepth_;
  return Status::OK();
}

Status SessionImpl::commit() {
  if (txnDepth_ == 0) return Err(peSessionErr, "No transaction is open in session " + name_);
  if (--txnDepth_ > 0) return Status::OK();
  markWriter(false);
  Status st = conn_.exec("COMMIT");
  if (!st.ok()) conn_.exec("ROLLBACK");
  for (auto& [d, tid] : txnWrites_) releaseWriting(*d, tid);
  txnWrites_.clear();
  ++writes_;
  return st;
}

Status SessionImpl::rollback() {
  if (txnDepth_ == 0) return Err(peSessionErr, "No transaction is open in session " + name_);
  txnDepth_ = 0;
  markWriter(false);
  Status st = conn_.exec("ROLLBACK");
  for (auto& [d, tid] : txnWrites_) releaseWriting(*d, tid);
  txnWrites_.clear();
  ++writes_;
  return st;
}

Status SessionImpl::ensureRefIntTable() {
  if (refIntTable_) return Status::OK();
  ENGINE_RETURN_IF_ERROR(
      conn_.exec("CREATE TABLE IF NOT EXISTS main.ri_rows (rid INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "enum INTEGER, \"c1\", \"c2\", \"c3\", \"c4\", \"c5\", \"c6\");"
                 "CREATE INDEX IF NOT EXISTS main.ri_rows_enum ON ri_rows(enum)"));
  refIntTable_ = true;
  return Status::OK();
}

void SessionImpl::closeAll() {
  std::vector<CursorImpl*> open(cursors_.begin(), cursors_.end());
  for (CursorImpl* c : open) c->close();
  cursors_.clear();
  if (txnDepth_ > 0) rollback();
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
