#include "pg_lock_space.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <unordered_set>

namespace engine::detail {

PgLockSpace::PgLockSpace(PgRowStore& store, std::string schema)
    : store_(store), schema_(std::move(schema)) {
  store_.spaces().insert(this);
}

PgLockSpace::~PgLockSpace() {
  store_.spaces().erase(this);
  Status ignored;
  pendingClaims_.clear();
  while (!writeClaims_.empty()) withdraw(writeClaims_.begin()->first);
  (void)flushReleases();
  auto letGo = [&](const PointKey& p, Mode m) {
    PgConn* c = store_.conn();
    if (!c || c->lost()) return;
    auto t = tableOids_.find(p.tid);
    if (t == tableOids_.end()) return;
    ServerLocks(*c).set(keyOf(p, t->second), m, Mode::Unlocked, ignored);
  };
  for (auto it = held_.begin(); it != held_.end(); it = held_.erase(it)) letGo(it->first, it->second);
  heldRecords_.forEach([&](const std::pair<int, std::int64_t>& k, Mode m) {
    letGo({static_cast<int>(LockPoint::Kind::Record), k.first, k.second}, m);
  });
}

void PgLockSpace::setHeld(const LockPoint& p, Mode m) {
  if (p.kind == LockPoint::Kind::Record) {
    const std::pair<int, std::int64_t> k{p.tid, p.rid};
    if (m == Mode::Unlocked) {
      heldRecords_.erase(k);
    } else if (auto [mode, fresh] = heldRecords_.insert(k, m); !fresh) {
      *mode = m;
    }
    return;
  }
  const PointKey pk{static_cast<int>(p.kind), p.tid, p.rid};
  if (m == Mode::Unlocked) {
    held_.erase(pk);
  } else {
    held_[pk] = m;
  }
}

void PgLockSpace::addRecords(int tid, std::span<const std::int64_t> rids) {
  heldRecords_.reserveMore(tid, rids.size());
  for (std::int64_t rid : rids) heldRecords_.insert({tid, rid}, Mode::Write);
}

void PgLockSpace::dropRecords(int tid, std::span<const std::int64_t> rids) {
  for (std::int64_t rid : rids) heldRecords_.erase({tid, rid});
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
  heldRecords_.forEachTable([&](int tid) { tids.insert(tid); });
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
  // In the order of the points: the tables' open and gate points, then the records by
  // table and id.
  std::vector<std::pair<PointKey, Mode>> points(held_.begin(), held_.end());
  const std::size_t records = points.size();
  heldRecords_.forEach([&](const std::pair<int, std::int64_t>& k, Mode m) {
    points.push_back({{static_cast<int>(LockPoint::Kind::Record), k.first, k.second}, m});
  });
  std::sort(points.begin() + static_cast<long>(records), points.end());
  for (const auto& [p, mode] : points) {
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
  leaving_.clear();  // went with the old connection
  ahead_.clear();    // ... and these are in held_, taken again above
  undoing_.clear();
  return Status::OK();
}

bool PgLockSpace::guardsRecords() const {
  if (!writeClaims_.empty() || !pendingClaims_.empty() || !heldRecords_.empty()) return true;
  for (const auto& [p, mode] : held_) {
    if (static_cast<LockPoint::Kind>(p.kind) != LockPoint::Kind::Open || mode == Mode::Write) {
      return true;
    }
  }
  return false;
}

Status PgLockSpace::tableKey(int tid, std::uint32_t& out, bool* unsure) {
  // A number is only known to stay the same table while the session holds a
  // lock on it: otherwise it may have been replaced, under a new object id.
  // A caller that checks it in the lock's own statement (`unsure`) may have
  // the one known before.
  if (unsure) *unsure = false;
  bool holds = heldRecords_.table(tid) != nullptr;
  for (auto kind : {LockPoint::Kind::Open, LockPoint::Kind::Gate}) {
    auto it = held_.lower_bound({static_cast<int>(kind), tid, INT64_MIN});
    holds = holds || (it != held_.end() && it->first.kind == static_cast<int>(kind) &&
                      it->first.tid == tid);
  }
  if (auto it = tableOids_.find(tid); it != tableOids_.end() && (holds || unsure)) {
    out = it->second;
    if (unsure) *unsure = !holds;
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

Status PgLockSpace::keyFor(const LockPoint& p, ServerLockKey& out, bool* unsure) {
  std::uint32_t table = 0;
  ENGINE_RETURN_IF_ERROR(tableKey(p.tid, table, unsure));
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
  std::size_t refused = 0;
  const Move move{p, heldMode(p), m};
  return trySetAll({&move, 1}, granted, refused);
}

namespace {

std::string keyArgs(std::size_t i) {
  return "($" + std::to_string(2 * i + 1) + "::int4, $" + std::to_string(2 * i + 2) + "::int4)";
}

// A move of one key as a boolean expression, true when granted.  A CASE
// evaluates the release only when the new lock was granted.
std::string moveExpr(LockSpace::Mode from, LockSpace::Mode to, const std::string& k) {
  using Mode = LockSpace::Mode;
  if (from == Mode::Unlocked) {
    return (to == Mode::Read ? "pg_try_advisory_lock_shared" : "pg_try_advisory_lock") + k;
  }
  if (to == Mode::Unlocked) {
    return (from == Mode::Read ? "pg_advisory_unlock_shared" : "pg_advisory_unlock") + k;
  }
  if (to == Mode::Write) {
    return "CASE WHEN pg_try_advisory_lock" + k + " THEN pg_advisory_unlock_shared" + k +
           " ELSE false END";
  }
  return "CASE WHEN pg_try_advisory_lock_shared" + k + " THEN pg_advisory_unlock" + k +
         " ELSE false END";
}

// The answer of a lock statement that found a table replaced since its object id was read.
constexpr long kStaleTable = -3;

// How a release held back lets go of its key.
constexpr int kLetGoShared = 0, kLetGoExclusive = 1, kToShared = 2;

// Lets go of the keys that three arrays name (tables, slots, how), in their order,
// whatever their number.
const std::string kLetGo =
    "SELECT count(CASE u.how WHEN 0 THEN pg_advisory_unlock_shared(u.t, u.s) "
    "WHEN 1 THEN pg_advisory_unlock(u.t, u.s) "
    "ELSE CASE WHEN pg_try_advisory_lock_shared(u.t, u.s) THEN pg_advisory_unlock(u.t, u.s) END "
    "END) FROM unnest($1::int4[], $2::int4[], $3::int4[]) u(t, s, how)";

template <typename R>
PgParams leavingArrays(const std::vector<R>& releases) {
  std::string t = "{", s = "{", h = "{";
  for (std::size_t i = 0; i < releases.size(); ++i) {
    const char* sep = i == 0 ? "" : ",";
    t += sep + std::to_string(static_cast<std::int32_t>(releases[i].key.table));
    s += sep + std::to_string(static_cast<std::int32_t>(releases[i].key.slot));
    h += sep + std::to_string(releases[i].how);
  }
  return {t + "}", s + "}", h + "}"};
}

// Lets go of the record locks of one table, its slots in an array (sent in binary form).
const std::string kLetGoRecords =
    "SELECT count(pg_advisory_unlock($1::int4, s)) FROM unnest($2::int4[]) u(s)";
constexpr std::uint64_t kSlotsBinary = 1 << 1;  // $2

// A statement and its parameters, those of `binary` in binary form (PgConn::exec).
struct Statement {
  std::string sql;
  PgParams params;
  std::uint64_t binary = 0;
};

Statement letGoRecords(std::uint32_t table, std::span<const std::int32_t> slots) {
  return {kLetGoRecords, {std::to_string(static_cast<std::int32_t>(table)), binaryInt4Array(slots)},
          kSlotsBinary};
}

// The releases held back as the statements that make them, sent in one round trip: the record
// locks first, a statement per table that names the table once (most of what a purge lets go
// of; reading the keys is most of what letting go costs the server), then the other keys in
// the order made.  A record lock covers no other lock, so letting it go ahead of releases
// made before it lets nothing go early.
template <typename R>
std::vector<Statement> leavingStatements(const std::vector<R>& releases) {
  std::map<std::uint32_t, std::vector<std::int32_t>> records;  // table -> its slots
  std::vector<R> rest;
  for (const R& r : releases) {
    if (r.how == kLetGoExclusive && r.key.slot <= kMaxLockableRid) {
      records[r.key.table].push_back(static_cast<std::int32_t>(r.key.slot));
    } else {
      rest.push_back(r);
    }
  }
  std::vector<Statement> out;
  for (const auto& [table, slots] : records) out.push_back(letGoRecords(table, slots));
  if (!rest.empty()) out.push_back({kLetGo, leavingArrays(rest)});
  return out;
}

}  // namespace

// All moves in one statement: the moves up are tried in order, the first
// refused one's number (from 1) is the result and the ones granted before it
// are taken back in the same branch; when all are granted the moves down are
// made and the result is 0.  The write claims published since the last
// statement are taken ahead of them.  A record granted brings the directory's data
// version along, read in a second query of the same round trip: it starts
// after the grant, so it sees every write committed before the record was
// let go of by its last holder.
Status PgLockSpace::trySetAll(std::span<const Move> moves, bool& granted, std::size_t& refused) {
  std::size_t taken = 0;
  const std::span<const Move> one[] = {moves};
  return tryLists(one, granted, refused, taken);
}

// Several lists in one statement too: each list is such a CASE of its own, and the lists are
// tried in order (a CASE evaluates a WHEN only when those before it were false) until one
// gives 0; the result is that list's index, or the number of lists when none did.  So each
// list meets exactly what it would meet on its own, after the ones before it took nothing.
Status PgLockSpace::trySetFirst(std::span<const std::span<const Move>> alternatives,
                                std::size_t& taken) {
  taken = alternatives.size();
  // A list with no move up is always granted: the lists after it are never tried.
  std::size_t n = 0;
  while (n < alternatives.size()) {
    const std::span<const Move> list = alternatives[n++];
    const bool up = std::any_of(list.begin(), list.end(), [&](const Move& m) {
      return m.point.kind != LockPoint::Kind::Writer && m.to > heldMode(m.point);
    });
    if (!up) break;
  }
  if (n == 0) return Status::OK();
  bool granted = false;
  std::size_t refused = 0, which = 0;
  Status st = tryLists(alternatives.first(n), granted, refused, which);
  if (st.ok() && granted) taken = which;
  return st;
}

LockSpace::Mode PgLockSpace::heldMode(const LockPoint& p) const {
  if (p.kind == LockPoint::Kind::Record) {
    const Mode* m = heldRecords_.find({p.tid, p.rid});
    return m ? *m : Mode::Unlocked;
  }
  auto it = held_.find({static_cast<int>(p.kind), p.tid, p.rid});
  return it == held_.end() ? Mode::Unlocked : it->second;
}

Status PgLockSpace::tryLists(std::span<const std::span<const Move>> lists, bool& granted,
                             std::size_t& refused, std::size_t& taken) {
  granted = true;
  refused = 0;
  taken = 0;
  store_.lockStatement();
  const bool several = lists.size() > 1;  // trySetFirst: the first list moves something up
  std::vector<std::vector<Move>> changing(lists.size());  // each list's moves that change something
  std::vector<std::vector<std::size_t>> index(lists.size());  // ... and their places in it
  for (std::size_t a = 0; a < lists.size(); ++a) {
    for (std::size_t i = 0; i < lists[a].size(); ++i) {
      const Move& m = lists[a][i];
      // The writer mark names the one session that holds an embedded store's
      // write transaction.  A server runs many writers at once and blocks none
      // of them behind another, so there is no such session to mark or name.
      if (m.point.kind == LockPoint::Kind::Writer) continue;
      const Mode from = heldMode(m.point);
      if (from == m.to) continue;
      changing[a].push_back({m.point, from, m.to});
      index[a].push_back(i);
    }
  }
  if (!several && changing[0].empty() && pendingClaims_.empty() && (leaving_.empty() || holding_)) {
    return Status::OK();
  }
  auto book = [&](std::size_t a) {
    for (const Move& m : changing[a]) setHeld(m.point, m.to);
  };
  const bool allDown = !several && std::all_of(changing[0].begin(), changing[0].end(),
                                               [](const Move& m) { return m.to < m.from; });
  PgConn* c = store_.conn();
  if (allDown && (!c || c->lost())) {
    book(0);  // the server let go of everything when the connection ended
    return Status::OK();
  }
  std::vector<ServerLockKey> keys;  // every list's moves, list after list
  std::vector<std::size_t> start;   // ... where each list's begin
  std::vector<int> unsureTables;    // their object ids checked in the statement
  for (const std::vector<Move>& list : changing) {
    start.push_back(keys.size());
    for (const Move& m : list) {
      bool unsure = false;
      ServerLockKey k;
      ENGINE_RETURN_IF_ERROR(keyFor(m.point, k, m.to > m.from ? &unsure : nullptr));
      keys.push_back(k);
      if (unsure &&
          std::find(unsureTables.begin(), unsureTables.end(), m.point.tid) == unsureTables.end()) {
        unsureTables.push_back(m.point.tid);
      }
    }
  }
  if (allDown && holding_ && pendingClaims_.empty()) {
    // Nothing to ask the server: these go with the next statement that must.
    for (std::size_t i = 0; i < changing[0].size(); ++i)
      leave(keys[i], changing[0][i].from, changing[0][i].to);
    book(0);
    return Status::OK();
  }
  ENGINE_RETURN_IF_ERROR(store_.usableConn(c));

  // The write claims published since the last statement are taken first,
  // whatever the moves' fate, as a claim is published before its point is
  // tried; the session withdraws them when the moves fail.
  const std::map<int, std::uint32_t> claims = std::move(pendingClaims_);
  pendingClaims_.clear();
  const std::size_t moveKeys = keys.size();
  for (const auto& [claim, table] : claims) keys.push_back(writeKey(table));
  PgParams params;
  for (const auto& k : keys) {
    params.push_back(std::to_string(static_cast<std::int32_t>(k.table)));
    params.push_back(std::to_string(static_cast<std::int32_t>(k.slot)));
  }
  std::string whens, undo;
  for (std::size_t i = moveKeys; i < keys.size(); ++i) {
    undo += (undo.empty() ? "" : ", ") + moveExpr(Mode::Unlocked, Mode::Read, keyArgs(i));
  }
  if (!undo.empty()) whens = " WHEN num_nonnulls(" + undo + ") < 0 THEN -2";  // never taken
  // A table known by an object id found before: still that table, or nothing is tried.
  for (const int tid : unsureTables) {
    params.push_back(schema_);
    params.push_back("t" + std::to_string(tid));
    params.push_back(std::to_string(tableOids_.at(tid)));
    const std::size_t n = params.size();
    whens += " WHEN to_regclass(format('%I.%I', $" + std::to_string(n - 2) + "::text, $" +
             std::to_string(n - 1) + "::text))::oid IS DISTINCT FROM $" + std::to_string(n) +
             "::oid THEN " + std::to_string(kStaleTable);
  }
  std::vector<Move> ups;  // every list's
  std::vector<ServerLockKey> upKeys;
  std::vector<bool> recordUp(lists.size(), false);
  std::string sql;
  for (std::size_t a = 0; a < changing.size(); ++a) {
    std::string listWhens, down;
    undo.clear();
    for (std::size_t i = 0; i < changing[a].size(); ++i) {
      const Move& m = changing[a][i];
      const std::string k = keyArgs(start[a] + i);
      if (m.to > m.from) {
        listWhens += " WHEN NOT " + moveExpr(m.from, m.to, k) + " THEN " + std::to_string(i + 1);
        if (!undo.empty()) listWhens += " + 0 * num_nonnulls(" + undo + ")";
        undo += (undo.empty() ? "" : ", ") + moveExpr(m.to, m.from, k);
        ups.push_back(m);
        upKeys.push_back(keys[start[a] + i]);
        recordUp[a] = recordUp[a] || m.point.kind == LockPoint::Kind::Record;
      } else {
        down += (down.empty() ? "" : ", ") + moveExpr(m.from, m.to, k);
      }
    }
    const std::string done = down.empty() ? "0" : "0 * num_nonnulls(" + down + ")";
    if (several) {
      const std::string list =
          listWhens.empty() ? done : "CASE" + listWhens + " ELSE " + done + " END";
      whens += " WHEN (" + list + ") = 0 THEN " + std::to_string(a);
    } else {
      whens += listWhens;
      sql = whens.empty() ? "SELECT " + done : "SELECT CASE" + whens + " ELSE " + done + " END";
    }
  }
  if (several) sql = "SELECT CASE" + whens + " ELSE " + std::to_string(lists.size()) + " END";
  const bool anyRecordUp = std::find(recordUp.begin(), recordUp.end(), true) != recordUp.end();

  // No other session can refuse a write claim (its key is only ever shared) or a table's gate
  // taken shared under the session's own "Exclusive" (nobody else holds the table's open
  // key): such moves need no answer before the statement that follows, and go ahead of it in
  // its round trip (the write they start).  A failure there fails that statement; what the
  // books then hold that the server does not is let go of as ever, harmlessly.
  bool certain = !several && unsureTables.empty() && (!allDown || !claims.empty());
  for (const Move& m : ups) {
    auto open = held_.find({static_cast<int>(LockPoint::Kind::Open), m.point.tid, 0});
    certain = certain && m.point.kind == LockPoint::Kind::Gate && m.to == Mode::Read &&
              open != held_.end() && open->second == Mode::Write;
  }
  if (certain && !allDown) certain = !ups.empty();
  if (certain) {
    ahead_.push_back({sql, params});
    writeClaims_.insert(claims.begin(), claims.end());
    book(0);
    return Status::OK();
  }

  std::string state;
  std::vector<PgResult> results;
  Status err;
  int ran = 0;
  // The statements waiting to go ahead and the withdrawn write claims go first, in the same
  // round trip.
  std::vector<std::pair<std::string, PgParams>> ahead;
  takeAhead(ahead);
  const std::vector<Release> leaving = std::move(leaving_);
  leaving_.clear();
  const std::vector<Statement> letGo = leavingStatements(leaving);
  std::vector<PgConn::Query> queries;
  for (const auto& [aheadSql, aheadParams] : ahead) queries.push_back({aheadSql, aheadParams});
  for (const Statement& l : letGo) queries.push_back({l.sql, l.params, l.binary});
  const std::size_t first = queries.size();
  queries.push_back({sql, params});
  const std::string version = "SELECT data_version FROM " + quoteIdent(schema_) + "._dbkit_state";
  const PgParams none;
  if (anyRecordUp) queries.push_back({version, none});
  if (queries.size() > 1) {
    std::vector<PgResult> all;
    err = c->execPipelined(queries, all, ran, &state);
    if (ran < static_cast<int>(first)) {
      ran = 0;  // the claims' release failed, and the moves were not made
    } else {
      ran -= static_cast<int>(first);
      all.erase(all.begin(), all.begin() + static_cast<long>(first));
      results = std::move(all);
      // without the version the record is only read again
      if (anyRecordUp && ran >= 1) err = Status::OK();
    }
  } else {
    results.resize(1);
    err = c->exec(sql, params, &results[0], &state);
    ran = err.ok() ? 1 : 0;
  }
  if (ran == 0 && !c->lost() && !leaving.empty()) {
    leaving_.insert(leaving_.end(), leaving.begin(), leaving.end());  // tried again next time
  }
  // A claim whose statement failed may or may not have been taken: withdrawing
  // it lets go of it either way.  With the connection gone, the next one takes it.
  (err.ok() || !c->lost() ? writeClaims_ : pendingClaims_).insert(claims.begin(), claims.end());
  if (!err.ok() || ran == 0) {
    if (err.ok()) err = Err(peStorage, c->serverName() + ": a lock statement gave no answer");
    granted = false;
    if (allDown && c->lost()) {
      granted = true;  // as above: nothing is left to release
      book(0);
      return Status::OK();
    }
    if (!c->lost() && !ups.empty()) undoPartial(*c, ups, upKeys);
    if (state == "53200") {
      return Err(peRecLockLimit, "Record lock limit reached: " + c->serverName() +
                                     " has no room for more locks (its max_locks_per_transaction)");
    }
    return err;
  }
  const PgResult& r = results[0];
  const long result = r.rows() == 1 ? std::strtol(r.text(0, 0).c_str(), nullptr, 10) : -1;
  if (result == kStaleTable && !unsureTables.empty()) {
    // Replaced since: the moves again, with the tables' object ids as they are now.
    for (const int tid : unsureTables) tableOids_.erase(tid);
    return tryLists(lists, granted, refused, taken);
  }
  const auto noAnswer = [&] {
    granted = false;
    return Err(peStorage, c->serverName() + ": a lock statement gave no answer");
  };
  if (several) {
    if (result < 0 || result > static_cast<long>(lists.size())) return noAnswer();
    if (result == static_cast<long>(lists.size())) {
      granted = false;  // every list refused
      return Status::OK();
    }
    taken = static_cast<std::size_t>(result);
  } else if (result != 0) {
    if (result < 0) return noAnswer();
    granted = false;
    refused = index[0][static_cast<std::size_t>(result - 1)];
    return Status::OK();
  }
  book(taken);
  if (ran == 2 && recordUp[taken] && results[1].rows() == 1)
    store_.noteVersionAfterLock(schema_, results[1].int64(0, 0));
  return Status::OK();
}

// The records one by one, in order, in a statement that stops at the first
// refusal (a scan under a limit of one refused row), so that no record past
// it is held even for a moment; when one is refused, those granted before it
// are let go of in the same statement (and the records are not scanned again
// when none was).  One prepared statement serves any number of records.  The
// records that are there come from a second query of the same round trip,
// which starts after the grant.  The table's gate, taken with them, is tried first and the
// records only when it is granted; a record refused lets go of it again.
Status PgLockSpace::tryRecords(int tid, std::span<const std::int64_t> rids, bool withGate,
                               bool& granted, std::size_t& refused, std::vector<bool>* present) {
  granted = true;
  refused = 0;
  if (present) present->clear();
  if (rids.empty()) return Status::OK();
  withGate = withGate && heldMode(LockPoint::gate(tid)) == Mode::Unlocked;
  store_.lockStatement();
  std::uint32_t table = 0;
  ENGINE_RETURN_IF_ERROR(tableKey(tid, table));
  // The table named once, the records by their slots: reading its arrays is most of what
  // such a statement costs the server.
  std::vector<ServerLockKey> keys(rids.size());
  std::vector<std::int32_t> slots(rids.size());
  for (std::size_t i = 0; i < rids.size(); ++i) {
    if (rids[i] < 1 || rids[i] > kMaxLockableRid) {
      return Err(peStorage,
                 "Record id " + std::to_string(rids[i]) + " is beyond the server's lock range");
    }
    keys[i] = recordKey(table, rids[i]);
    slots[i] = static_cast<std::int32_t>(keys[i].slot);
  }
  PgConn* c = nullptr;
  ENGINE_RETURN_IF_ERROR(store_.usableConn(c));
  ENGINE_RETURN_IF_ERROR(sendAhead(*c));
  static const std::string lock =
      "WITH refused AS MATERIALIZED (SELECT i AS first FROM unnest($2::int4[])"
      "  WITH ORDINALITY u(s, i) WHERE NOT pg_try_advisory_lock($1::int4, s) LIMIT 1)"
      " SELECT coalesce((SELECT first FROM refused), 0),"
      " (SELECT count(pg_advisory_unlock($1::int4, s)) FROM refused r"
      "  CROSS JOIN LATERAL unnest(($2::int4[])[1:r.first - 1]) u(s))";
  static const std::string gateAndLock =
      "WITH gate AS MATERIALIZED (SELECT pg_try_advisory_lock_shared($3::int4, $4::int4) AS ok),"
      " refused AS MATERIALIZED (SELECT i AS first FROM gate CROSS JOIN LATERAL"
      "  unnest(CASE WHEN gate.ok THEN $2::int4[] END) WITH ORDINALITY u(s, i)"
      "  WHERE NOT pg_try_advisory_lock($1::int4, s) LIMIT 1)"
      " SELECT CASE WHEN (SELECT ok FROM gate) THEN coalesce((SELECT first FROM refused), 0)"
      "  ELSE -1 END,"
      " (SELECT count(pg_advisory_unlock($1::int4, s)) FROM refused r"
      "  CROSS JOIN LATERAL unnest(($2::int4[])[1:r.first - 1]) u(s)),"
      " (SELECT count(pg_advisory_unlock_shared($3::int4, $4::int4)) FROM refused)";
  const ServerLockKey gate = gateKey(table);
  const std::string there = "SELECT rid FROM " + quoteIdent(schema_) + "." +
                            quoteIdent("t" + std::to_string(tid)) + " WHERE rid = ANY($1::bigint[])";
  PgParams lockParams{std::to_string(static_cast<std::int32_t>(table)), binaryInt4Array(slots)};
  if (withGate) {
    lockParams.push_back(std::to_string(static_cast<std::int32_t>(gate.table)));
    lockParams.push_back(std::to_string(static_cast<std::int32_t>(gate.slot)));
  }
  const std::string& sql = withGate ? gateAndLock : lock;
  const PgParams idParams{present ? binaryInt8Array(rids) : std::string()};
  std::vector<PgResult> results;
  std::string state;
  int ran = 0;
  Status err;
  if (present) {
    err = c->execPipelined({{sql, lockParams, kSlotsBinary}, {there, idParams, 1}}, results, ran,
                           &state);
  } else {
    results.resize(1);
    err = c->exec(sql, lockParams, &results[0], &state, kSlotsBinary);
    ran = err.ok() ? 1 : 0;
  }
  if (ran < 1) {
    granted = false;
    if (!c->lost()) {
      // What the statement took before it failed stays held on the server.
      std::vector<Move> ups(rids.size(),
                            Move{LockPoint::record(tid, 0), Mode::Unlocked, Mode::Write});
      if (withGate) {
        ups.push_back({LockPoint::gate(tid), Mode::Unlocked, Mode::Read});
        keys.push_back(gate);
      }
      undoPartial(*c, ups, keys);
    }
    if (state == "53200") {
      return Err(peRecLockLimit, "Record lock limit reached: " + c->serverName() +
                                     " has no room for more locks (its max_locks_per_transaction)");
    }
    return err.ok() ? Err(peStorage, c->serverName() + ": a lock statement gave no answer") : err;
  }
  const PgResult& r = results[0];
  const long first = r.rows() == 1 ? std::strtol(r.text(0, 0).c_str(), nullptr, 10) : -2;
  if (first < (withGate ? -1 : 0) || first > static_cast<long>(rids.size())) {
    granted = false;
    return Err(peStorage, c->serverName() + ": a lock statement gave no answer");
  }
  if (first != 0) {
    granted = false;
    refused = first < 0 ? rids.size() : static_cast<std::size_t>(first - 1);
    return Status::OK();
  }
  if (withGate) setHeld(LockPoint::gate(tid), Mode::Read);
  addRecords(tid, rids);
  if (present && ran == 2) {
    std::unordered_set<std::int64_t> found;
    for (int i = 0; i < results[1].rows(); ++i) found.insert(results[1].int64(i, 0));
    present->reserve(rids.size());
    for (std::int64_t rid : rids) present->push_back(found.count(rid) > 0);
  }
  return Status::OK();
}

// One statement for any number of records.  A failure leaves them in the books: a
// move down is tried again with the next release, or goes with the connection.
Status PgLockSpace::releaseRecords(int tid, std::span<const std::int64_t> rids) {
  if (rids.empty()) return Status::OK();
  std::uint32_t table = 0;
  ENGINE_RETURN_IF_ERROR(tableKey(tid, table));
  PgConn* c = store_.conn();
  auto book = [&] { dropRecords(tid, rids); };
  if (!c || c->lost()) {
    book();  // the server let go of everything when the connection ended
    return Status::OK();
  }
  if (holding_) {
    // Nothing to ask the server: they go with the releases held back.
    for (std::int64_t rid : rids) leaving_.push_back({recordKey(table, rid), kLetGoExclusive});
    book();
    return Status::OK();
  }
  ENGINE_RETURN_IF_ERROR(sendAhead(*c));
  std::vector<std::int32_t> slots(rids.size());
  for (std::size_t i = 0; i < rids.size(); ++i)
    slots[i] = static_cast<std::int32_t>(recordKey(table, rids[i]).slot);
  const Statement letGo = letGoRecords(table, slots);
  Status err = c->exec(letGo.sql, letGo.params, nullptr, nullptr, letGo.binary);
  if (err.ok() || c->lost()) {
    book();
    return Status::OK();
  }
  return err;
}

void PgLockSpace::undoPartial(PgConn& c, const std::vector<Move>& ups,
                              const std::vector<ServerLockKey>& keys) {
  for (std::size_t i = 0; i < ups.size(); ++i) undoing_.push_back({ups[i], keys[i]});
  if (!c.inFailedTransaction()) (void)runUndo(c);
}

// One statement for any number of moves, which needs no room in the server's lock table (a
// look at pg_locks would, and a full table is what fails most such statements): whatever the
// statement took, or not, each move up is taken back.  An unlock of a key not held is
// refused with a warning, so a move up from nothing is simply let go of; one from Read to
// Write takes Read again (its own Write lets it, with no new entry) and lets go of Write,
// or of the second Read when Write was never taken.
Status PgLockSpace::runUndo(PgConn& c) {
  if (undoing_.empty()) return Status::OK();
  std::string arrays[6];
  for (auto& a : arrays) a = "{";
  for (const auto& [m, k] : undoing_) {
    const int which = m.from == Mode::Read ? 2 : m.to == Mode::Write ? 0 : 1;
    std::string& t = arrays[2 * which];
    std::string& s = arrays[2 * which + 1];
    const char* sep = t.size() > 1 ? "," : "";
    t += sep + std::to_string(static_cast<std::int32_t>(k.table));
    s += sep + std::to_string(static_cast<std::int32_t>(k.slot));
  }
  PgParams params;
  for (auto& a : arrays) params.push_back(a + "}");
  static const std::string sql =
      "SELECT set_config('client_min_messages', 'error', true),"
      " (SELECT count(pg_advisory_unlock(t, s)) FROM unnest($1::int4[], $2::int4[]) u(t, s)),"
      " (SELECT count(pg_advisory_unlock_shared(t, s))"
      "  FROM unnest($3::int4[], $4::int4[]) u(t, s)),"
      " (SELECT count(CASE WHEN pg_try_advisory_lock_shared(t, s) THEN"
      "   CASE WHEN pg_advisory_unlock(t, s) THEN true ELSE pg_advisory_unlock_shared(t, s) END"
      "  END) FROM unnest($5::int4[], $6::int4[]) u(t, s))";
  Status err = c.exec(sql, params);
  if (err.ok() || c.lost()) undoing_.clear();  // done, or gone with the connection
  return err;
}

void PgLockSpace::afterTransaction() {
  PgConn* c = store_.conn();
  if (!c || c->lost()) {
    undoing_.clear();
    return;
  }
  (void)runUndo(*c);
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
// That lock is taken in the statement of the moves that follow the claim
// (trySetAll), just before them.
Status PgLockSpace::publish(LockKind kind, int tid, std::int64_t, int& claim) {
  claim = nextClaim_++;
  if (kind != LockKind::Writing) return Status::OK();
  std::uint32_t table = 0;
  ENGINE_RETURN_IF_ERROR(tableKey(tid, table));
  pendingClaims_[claim] = table;
  return Status::OK();
}

Status PgLockSpace::withdraw(int claim) {
  if (pendingClaims_.erase(claim)) return Status::OK();  // never taken
  auto it = writeClaims_.find(claim);
  if (it == writeClaims_.end()) return Status::OK();
  const std::uint32_t table = it->second;
  writeClaims_.erase(it);
  PgConn* c = store_.conn();
  if (!c || c->lost()) return Status::OK();  // gone with the connection
  leaving_.push_back({writeKey(table), kLetGoShared});
  return Status::OK();
}

void PgLockSpace::leave(ServerLockKey key, Mode from, Mode to) {
  const int how = to == Mode::Read ? kToShared : from == Mode::Read ? kLetGoShared : kLetGoExclusive;
  leaving_.push_back({key, how});
}

void PgLockSpace::takeAhead(std::vector<std::pair<std::string, PgParams>>& out) {
  for (auto& a : ahead_) out.push_back(std::move(a));
  ahead_.clear();
}

Status PgLockSpace::sendAhead(PgConn& c) {
  if (ahead_.empty()) return Status::OK();
  std::vector<std::pair<std::string, PgParams>> ahead;
  takeAhead(ahead);
  std::vector<PgConn::Query> queries;
  for (const auto& [sql, params] : ahead) queries.push_back({sql, params});
  std::vector<PgResult> results;
  int ran = 0;
  Status err = c.execPipelined(queries, results, ran);
  return c.lost() ? Status::OK() : err;
}

Status PgLockSpace::flushReleases() {
  PgConn* c = store_.conn();
  if (!c || c->lost()) {
    leaving_.clear();  // gone with the connection
    ahead_.clear();
    return Status::OK();
  }
  ENGINE_RETURN_IF_ERROR(sendAhead(*c));
  if (leaving_.empty()) return Status::OK();
  const std::vector<Statement> letGo = leavingStatements(leaving_);
  Status err;
  if (letGo.size() == 1) {
    err = c->exec(letGo[0].sql, letGo[0].params, nullptr, nullptr, letGo[0].binary);
  } else {
    std::vector<PgConn::Query> queries;
    for (const Statement& l : letGo) queries.push_back({l.sql, l.params, l.binary});
    std::vector<PgResult> results;
    int ran = 0;
    err = c->execPipelined(queries, results, ran);
  }
  if (err.ok() || c->lost()) leaving_.clear();
  return c->lost() ? Status::OK() : err;
}

Status PgLockSpace::findHolder(std::initializer_list<LockKind> kinds, int tid, std::int64_t rid,
                               std::optional<Holder>& out) {
  out.reset();
  ENGINE_RETURN_IF_ERROR(flushReleases());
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
  ENGINE_RETURN_IF_ERROR(flushReleases());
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
