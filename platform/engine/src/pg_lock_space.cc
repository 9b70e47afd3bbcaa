#include "pg_lock_space.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

namespace engine::detail {

PgLockSpace::PgLockSpace(PgRowStore& store, std::string schema)
    : store_(store), schema_(std::move(schema)) {
  store_.spaces().insert(this);
}

PgLockSpace::~PgLockSpace() {
  store_.spaces().erase(this);
  Status ignored;
  while (!writeClaims_.empty()) withdraw(writeClaims_.begin()->first);
  for (auto it = held_.begin(); it != held_.end(); it = held_.erase(it)) {
    PgConn* c = store_.conn();
    if (!c || c->lost()) continue;
    auto t = tableOids_.find(it->first.tid);
    if (t == tableOids_.end()) continue;
    ServerLocks(*c).set(keyOf(it->first, t->second), it->second, Mode::Unlocked, ignored);
  }
}

ServerLockKey PgLockSpace::keyOf(const PointKey& p, std::uint32_t table) {
  switch (static_cast<LockPoint::Kind>(p.kind)) {
    case LockPoint::Kind::Open:
      return openKey(table);
    case LockPoint::Kind::Gate:
      return gateKey(table);
    case LockPoint::Kind::Record:
    case LockPoint::Kind::Writer:  // never held here: trySet grants it without a key
      break;
  }
  return recordKey(table, p.rid);
}

Status PgLockSpace::retake(PgConn& c) {
  ServerLocks locks(c);
  Status err;
  // A table replaced meanwhile has a new object id: the old one's keys would
  // keep nobody out.
  std::set<int> tids;
  for (const auto& [p, mode] : held_) tids.insert(p.tid);
  for (int tid : tids) {
    PgResult r;
    ENGINE_RETURN_IF_ERROR(c.exec("SELECT to_regclass(format('%I.%I', $1::text, $2::text))::oid",
                                  {schema_, "t" + std::to_string(tid)}, &r));
    if (r.rows() != 1 || r.isNull(0, 0) ||
        std::strtoul(r.text(0, 0).c_str(), nullptr, 10) != tableOids_.at(tid)) {
      return Err(peStorage, "The connection to " + c.serverName() +
                                " was lost, and another session has since replaced table t" +
                                std::to_string(tid) + ": close its tables and open them again");
    }
  }
  for (const auto& [p, mode] : held_) {
    const std::uint32_t table = tableOids_.at(p.tid);  // known: the point was taken
    if (!locks.set(keyOf(p, table), Mode::Unlocked, mode, err)) {
      if (!err.ok()) return err;
      return Err(peStorage, "The connection to " + c.serverName() +
                                " was lost, and another session has since locked what this "
                                "session held: close its tables and open them again");
    }
  }
  for (const auto& [claim, table] : writeClaims_) {
    if (!locks.set(writeKey(table), Mode::Unlocked, Mode::Read, err)) return err;
  }
  return Status::OK();
}

bool PgLockSpace::guardsRecords() const {
  if (!writeClaims_.empty()) return true;
  for (const auto& [p, mode] : held_) {
    if (static_cast<LockPoint::Kind>(p.kind) != LockPoint::Kind::Open || mode == Mode::Write) {
      return true;
    }
  }
  return false;
}

Status PgLockSpace::tableKey(int tid, std::uint32_t& out) {
  // A number is only known to stay the same table while the session holds a
  // lock on it: otherwise it may have been replaced, under a new object id.
  bool holds = false;
  for (auto kind : {LockPoint::Kind::Open, LockPoint::Kind::Gate, LockPoint::Kind::Record}) {
    auto it = held_.lower_bound({static_cast<int>(kind), tid, INT64_MIN});
    holds = holds || (it != held_.end() && it->first.kind == static_cast<int>(kind) &&
                      it->first.tid == tid);
  }
  if (auto it = tableOids_.find(tid); holds && it != tableOids_.end()) {
    out = it->second;
    return Status::OK();
  }
  PgConn* c = nullptr;
  ENGINE_RETURN_IF_ERROR(store_.usableConn(c));
  PgResult r;
  ENGINE_RETURN_IF_ERROR(c->exec(
      "SELECT to_regclass(format('%I.%I', $1::text, $2::text))::oid",
      {schema_, "t" + std::to_string(tid)}, &r));
  if (r.rows() != 1 || r.isNull(0, 0)) {
    return Err(peStorage, "Table t" + std::to_string(tid) + " is missing from schema " + schema_ +
                              " on " + c->serverName());
  }
  out = static_cast<std::uint32_t>(std::strtoul(r.text(0, 0).c_str(), nullptr, 10));
  tableOids_[tid] = out;
  return Status::OK();
}

Status PgLockSpace::keyFor(const LockPoint& p, ServerLockKey& out) {
  std::uint32_t table = 0;
  ENGINE_RETURN_IF_ERROR(tableKey(p.tid, table));
  switch (p.kind) {
    case LockPoint::Kind::Open:
      out = openKey(table);
      break;
    case LockPoint::Kind::Gate:
      out = gateKey(table);
      break;
    case LockPoint::Kind::Record:
      if (p.rid < 1 || p.rid > kMaxLockableRid) {
        return Err(peStorage, "Record id " + std::to_string(p.rid) + " is beyond the server's lock range");
      }
      out = recordKey(table, p.rid);
      break;
    case LockPoint::Kind::Writer:
      return Err(peStorage, "The writer mark has no lock on a server");  // trySet grants it first
  }
  return Status::OK();
}

Status PgLockSpace::trySet(const LockPoint& p, Mode m, bool& granted) {
  granted = true;
  // The writer mark names the one session that holds an embedded store's write
  // transaction.  A server runs many writers at once and blocks none of them
  // behind another, so there is no such session to mark or to name.
  if (p.kind == LockPoint::Kind::Writer) return Status::OK();
  PointKey pk{static_cast<int>(p.kind), p.tid, p.rid};
  auto it = held_.find(pk);
  const Mode from = it == held_.end() ? Mode::Unlocked : it->second;
  granted = true;
  if (from == m) return Status::OK();
  PgConn* c = store_.conn();
  if (m < from && (!c || c->lost())) {
    // The server let go of everything when the connection ended.
  } else {
    ServerLockKey k;
    ENGINE_RETURN_IF_ERROR(keyFor(p, k));
    ENGINE_RETURN_IF_ERROR(store_.usableConn(c));
    Status err;
    granted = ServerLocks(*c).set(k, from, m, err);
    if (!err.ok()) {
      granted = false;
      if (m < from && c->lost()) {
        granted = true;  // as above: nothing is left to release
      } else {
        return err;
      }
    }
    if (!granted) return Status::OK();
  }
  if (m == Mode::Unlocked) {
    held_.erase(it);
  } else if (it == held_.end()) {
    held_[pk] = m;
  } else {
    it->second = m;
  }
  return Status::OK();
}

Status PgLockSpace::heldByOther(const LockPoint& p, bool& held) {
  ServerLockKey k;
  ENGINE_RETURN_IF_ERROR(keyFor(p, k));
  PgConn* c = nullptr;
  ENGINE_RETURN_IF_ERROR(store_.usableConn(c));
  Status err;
  held = ServerLocks(*c).isLocked(k, err);
  return err;
}

// The server's own view names every holder, so claims cost nothing, except a
// write's: a shared lock on the table's write key tells a writer from a
// holder of record locks (both hold the gate key shared).
Status PgLockSpace::publish(LockKind kind, int tid, std::int64_t, int& claim) {
  claim = nextClaim_++;
  if (kind != LockKind::Writing) return Status::OK();
  std::uint32_t table = 0;
  ENGINE_RETURN_IF_ERROR(tableKey(tid, table));
  PgConn* c = nullptr;
  ENGINE_RETURN_IF_ERROR(store_.usableConn(c));
  Status err;
  ServerLocks(*c).set(writeKey(table), Mode::Unlocked, Mode::Read, err);
  ENGINE_RETURN_IF_ERROR(err);
  writeClaims_[claim] = table;
  return Status::OK();
}

Status PgLockSpace::withdraw(int claim) {
  auto it = writeClaims_.find(claim);
  if (it == writeClaims_.end()) return Status::OK();
  const std::uint32_t table = it->second;
  writeClaims_.erase(it);
  PgConn* c = store_.conn();
  if (!c || c->lost()) return Status::OK();  // gone with the connection
  Status err;
  ServerLocks(*c).set(writeKey(table), Mode::Read, Mode::Unlocked, err);
  return c->lost() ? Status::OK() : err;
}

Status PgLockSpace::findHolder(std::initializer_list<LockKind> kinds, int tid, std::int64_t rid,
                               std::optional<Holder>& out) {
  out.reset();
  if (std::all_of(kinds.begin(), kinds.end(), [](LockKind k) { return k == LockKind::Writer; })) {
    return Status::OK();  // no writer mark on a server (trySet)
  }
  std::uint32_t table = 0;
  ENGINE_RETURN_IF_ERROR(tableKey(tid, table));
  PgConn* c = nullptr;
  ENGINE_RETURN_IF_ERROR(store_.usableConn(c));
  Status err;
  out = ServerLocks(*c).findHolder(kinds, table, rid, err);
  return err;
}

Status PgLockSpace::list(std::vector<HeldLock>& out) {
  PgConn* c = nullptr;
  ENGINE_RETURN_IF_ERROR(store_.usableConn(c));
  PgResult r;
  ENGINE_RETURN_IF_ERROR(c->exec(
      "SELECT substr(c.relname, 2)::int, l.objid, l.mode = 'ExclusiveLock', a.application_name, "
      "l.pid "
      "FROM pg_locks l JOIN pg_class c ON c.oid = l.classid "
      "JOIN pg_namespace n ON n.oid = c.relnamespace "
      "LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 "
      "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND n.nspname = $1 AND c.relname ~ '^t[0-9]+$' ORDER BY 1, 2, 5",
      {schema_}, &r));
  for (int i = 0; i < r.rows(); ++i) {
    HeldLock h;
    h.tid = static_cast<int>(r.int64(i, 0));
    std::uint32_t slot = static_cast<std::uint32_t>(std::strtoul(r.text(i, 1).c_str(), nullptr, 10));
    bool exclusive = r.text(i, 2) == "t";
    h.rid = 0;
    if (slot == kOpenSlot) {
      h.kind = exclusive ? LockKind::Exclusive : LockKind::Open;
    } else if (slot == kGateSlot) {
      // Shared, it only backs record locks and writes, listed by their own keys.
      if (!exclusive) continue;
      h.kind = LockKind::Write;
    } else if (slot == kWriteSlot) {
      h.kind = LockKind::Writing;
    } else {
      h.kind = LockKind::Record;
      h.rid = slot;
    }
    if (r.isNull(i, 3) || !parseHolderApplicationName(r.text(i, 3), h.holder)) {
      h.holder = Holder{"(not a dbkit session)", "", "", static_cast<int>(r.int64(i, 4))};
    }
    out.push_back(std::move(h));
  }
  return Status::OK();
}

}  // namespace engine::detail
