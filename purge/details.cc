// getDetailLocks: finds every record that depends on a master record through referential
// integrity, to any depth, secures it, and lists the cursors to delete through.
//
//   1. For each constraint in which the master's table is the master, build the link filter
//      from the master record's values (each value quoted, so that it is matched literally);
//      a blank master value links no detail, so that constraint is passed over.
//   2. Open the detail table in the master's session.  The first time a detail table is met
//      in this purge, try a table lock once: "Exclusive", then "Write".
//   3. Place the filter through the cheapest index the engine accepts: the constraint's
//      index, the detail field's index, the primary index, none.
//   4. Scan the linked records.  A record whose table is itself a master is walked first (its
//      details are gathered before it), then the record gets its cursor: under a table lock
//      only the last record of the set does (emptying the set through it removes them all),
//      otherwise every record does, with a record lock.
//
// The walk keeps its own stack of frames, one per master record on the current path, so a
// chain of any depth costs heap, not call stack.  A record met again on the current path
// (records of a self-referencing table that refer to each other in a circle) can never be
// deleted, so the walk stops with a box and false.  A record already gathered through another
// path is not gathered twice.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/session.h"
#include "gathering.h"
#include "library.h"
#include "refint.h"
#include "rt/runtime.h"

namespace purge {
namespace {

// What a record holds: its table and every field value.  Two records alike in all of them
// have the same details.
std::string identity(const engine::tCursor& tc) {
  std::string id = tc.tableName();
  const int n = static_cast<int>(tc.fields().size());
  for (int i = 1; i <= n; ++i) {
    const engine::Value v = tc.field(i);
    id += '\x1f';
    id += static_cast<char>('0' + static_cast<int>(v.kind()));
    id += v.asString();
  }
  return id;
}

// One master record on the current path, and where the walk stands in its constraints.
struct Frame {
  engine::tCursor* tcMaster;  // the root's cursor or the parent frame's tcDet
  const RefInt* refInt;       // the master table's constraints
  std::string id;             // the master record, on the path while the frame lives
  std::size_t nextLink = 0;
  // The constraint being scanned.  Its cursor stays open on its table after the set, so that
  // the next set of the same table (this frame's, or a later frame's that reuses it) only
  // places its filter.
  engine::tCursor tcDet;
  std::string openOn;  // the table tcDet was opened on, as the constraint names it
  // Its cursors on the master's other detail tables, kept open for the next record's frame,
  // which reuses this one: a cursor opened anew per record and table costs more than its set.
  std::vector<std::pair<std::string, engine::tCursor>> parked;
  std::map<std::string, int> alike;  // records of the set met so far, by identity
  std::map<std::string, int> met;    // the same, for the gathering (each record once)
  const RefInt* detRefInt = nullptr;
  std::uint32_t query = 0;             // with a purge's list: the set's SetQuery
  std::vector<std::string> setValues;  // and its filter values
  bool scanning = false;   // tcDet stands on a record still to be gathered
  bool childDone = false;  // that record's own details are gathered
  const Link* link = nullptr;  // the constraint being scanned
  std::size_t pos = 0;         // the place of tcDet's record in its set
  bool rewound = false;        // tcDet stands on the next record to gather already
  std::size_t childFrom = 0;   // the list's length before that record's details
  Gathering::Mark gatherFrom;  // with a gathering: where it stood before that record
};

class Walk {
 public:
  Walk(State& st, dyLogical& dyTableLocks, aryTC& aryLockDetails, rt::longInt& liDetailRecs,
       bool lMsg, bool lUI, engine::tCursor& tcMaster, PurgeList* list)
      : st_(st),
        dyTableLocks_(dyTableLocks),
        aryLockDetails_(aryLockDetails),
        liDetailRecs_(liDetailRecs),
        lMsg_(lMsg),
        lUI_(lUI),
        list_(list) {
    engine::session s = tcMaster.owner();
    db_.open(s);
  }

  bool run(engine::tCursor& tcMaster) {
    const RefInt* ri = refIntOf(tcMaster);
    if (ri == nullptr) return showAndFail();
    pushFrame(tcMaster, ri);

    while (!stack_.empty()) {
      Frame& f = *stack_.back();
      if (!f.scanning) {
        if (f.nextLink == f.refInt->masterOf.size()) {
          popFrame();
          continue;
        }
        if (!openLinkedSet(f, f.refInt->masterOf[f.nextLink++])) return false;
        continue;
      }
      if (!f.childDone) f.childFrom = list_ != nullptr ? list_->entries.size() : listEnd();
      if (f.detRefInt != nullptr && !f.detRefInt->masterOf.empty() && !f.childDone) {
        // Its details first.
        std::string id = recordId(f);
        // The frame's own master referring to itself is no circle: it goes as that master.
        if (id != f.id && onPath_.count(id) != 0) return circular(f.tcDet);
        if (gathered_.insert(id).second) {
          f.childDone = true;  // seen when the child frame is popped
          pushFrame(f.tcDet, f.detRefInt, std::move(id));
          continue;
        }
        f.childDone = true;
        // Gathered through another path already, or the master itself: nothing more under it.
        if (!lockedTable(f.tcDet)) {
          f.childDone = false;  // the next record's details are still to walk
          if (!advance(f)) return false;
          continue;
        }
      }
      f.childDone = false;
      if (!gatherRecord(f)) return false;
      if (!advance(f)) return false;
    }
    liDetailRecs_ = listSize();
    return true;
  }

 private:
  rt::longInt listSize() const {
    return list_ != nullptr ? listLength(*list_) : aryLockDetails_.size();
  }

  // An entry added: the status line follows every fifth.
  void counted() {
    liDetailRecs_ = listSize();
    if (lMsg_ && liDetailRecs_ % 5 == 0) msgCounter(liDetailRecs_, CstrMsgDel, CstrMsgLeft, lMsg_);
  }

  // The set's query in the purge's list, one per constraint and index choice.
  std::uint32_t queryOf(const Link& link, std::size_t choice, const std::string& table) {
    const auto key = std::make_pair(&link, choice);
    if (auto it = queries_.find(key); it != queries_.end()) return it->second;
    SetQuery q;
    q.table = table;
    q.index = choice == 0 ? link.refName : choice == 1 ? link.lastOthField : "";
    q.noIndex = choice == 3;
    for (const auto& fields : link.fields) q.fields.push_back(fields.second);
    list_->queries.push_back(std::move(q));
    const auto n = static_cast<std::uint32_t>(list_->queries.size() - 1);
    queries_.emplace(key, n);
    return n;
  }

  void pushFrame(engine::tCursor& tcMaster, const RefInt* ri, std::string id = {}) {
    std::unique_ptr<Frame> f;
    if (spare_.empty()) {
      f = std::make_unique<Frame>();
    } else {
      f = std::move(spare_.back());
      spare_.pop_back();
      f->nextLink = 0;
      f->scanning = f->childDone = false;
    }
    f->tcMaster = &tcMaster;
    f->refInt = ri;
    f->id = id.empty() ? identity(tcMaster) + "#1" : std::move(id);
    onPath_.insert(f->id);
    gathered_.insert(f->id);
    if (st_.gathering != nullptr && stack_.empty()) st_.gathering->note(tcMaster, f->id, "");
    stack_.push_back(std::move(f));
  }

  // The end of one master record's walk.
  void popFrame() {
    onPath_.erase(stack_.back()->id);
    spare_.push_back(std::move(stack_.back()));
    stack_.pop_back();
    liDetailRecs_ = listSize();
    msgCounter(liDetailRecs_, CstrMsgDel, CstrMsgLeft, lMsg_);
  }

  // The record under tcDet, told apart from records alike in every field by its place among
  // them in the set (a table without a key may hold several).  Any scan that meets one of
  // them meets them all in the same order, so a record reached again through another path
  // gets the same id.
  std::string recordId(Frame& f) {
    std::string id = identity(f.tcDet);
    const int nth = ++f.alike[id];
    return id + "#" + std::to_string(nth);
  }

  bool lockedTable(const engine::tCursor& tc) {
    const std::string name = tc.tableName();
    return dyTableLocks_.contains(name) && dyTableLocks_[name];
  }

  // Steps 1 to 3 for one constraint; leaves the frame scanning its first linked record, or
  // not scanning when nothing is linked.
  bool openLinkedSet(Frame& f, const Link& link) {
    engine::Criteria dyFilt;
    for (const auto& [thisField, othField] : link.fields) {
      const engine::Value v = f.tcMaster->field(thisField);
      if (v.isBlank()) return true;  // the engine links no detail to a blank master value
      dyFilt[othField] = "\"" + v.asString() + "\"";
    }
    f.alike.clear();
    f.met.clear();
    f.link = &link;
    if (!f.tcDet.isAssigned() || f.openOn != link.otherTable) {
      auto parked = std::find_if(f.parked.begin(), f.parked.end(),
                                 [&](const auto& c) { return c.first == link.otherTable; });
      if (parked != f.parked.end() && f.tcDet.isAssigned()) {
        std::swap(f.openOn, parked->first);
        std::swap(f.tcDet, parked->second);
      } else if (parked != f.parked.end()) {
        f.tcDet = std::move(parked->second);
        f.openOn = std::move(parked->first);
        f.parked.erase(parked);
      } else {
        if (f.tcDet.isAssigned()) f.parked.emplace_back(std::move(f.openOn), std::move(f.tcDet));
        f.tcDet.close();
        f.openOn.clear();
        if (!f.tcDet.open(link.otherTable, db_)) return showAndFail();
        f.openOn = link.otherTable;
      }
    }

    const std::string name = f.tcDet.tableName();
    if (!dyTableLocks_.contains(name)) {
      dyTableLocks_[name] = tryTableLock(name);
      msgCounter(dyTableLocks_.size(), CstrMsgTbl, CstrMsgLeft, lMsg_);
    }

    // The first index that the engine accepts; a refused choice leaves nothing behind.
    KeepErrorStack keep;
    const std::function<bool()> choices[] = {
        [&] { return f.tcDet.setGenFilter(link.refName, dyFilt); },
        [&] { return f.tcDet.setGenFilter(link.lastOthField, dyFilt); },
        [&] { return f.tcDet.setGenFilter("", dyFilt); },
        [&] { return f.tcDet.setGenFilter(dyFilt); },
    };
    bool placed = false;
    std::size_t chosen = 0;
    for (const auto& choice : choices) {
      keep.restore();
      if ((placed = choice())) break;
      ++chosen;
    }
    if (!placed) {
      keep.dismiss();  // errorShow shows the last refusal
      return showAndFail();
    }

    f.detRefInt = refIntOf(f.tcDet);
    if (f.detRefInt == nullptr) return showAndFail();
    if (list_ != nullptr && st_.gathering == nullptr && !lockedTable(f.tcDet) &&
        f.detRefInt->masterOf.empty() && f.detRefInt->detailOf <= 1) {
      // Record-locked records with no details of their own, each reached only through this
      // set: locked by id, none of them read.
      return listRecords(f);
    }
    if (list_ != nullptr && lockedTable(f.tcDet)) {
      f.query = queryOf(link, chosen, name);
      f.setValues.clear();
      for (const auto& fields : link.fields) f.setValues.push_back(dyFilt[fields.second]);
    }
    // Under a table lock only the set's last record gets a cursor; when no record of the set
    // has details of its own and nobody asks to hear of each one, the others need no visit.
    const bool lastOnly =
        st_.gathering == nullptr && lockedTable(f.tcDet) && f.detRefInt->masterOf.empty();
    if (lastOnly && list_ != nullptr && f.tcDet.nRecords() > 0) {
      // Listed by its filter: only whether anything is linked matters, and a count tells
      // without reading a record.  (An empty set, or a count that failed, goes the long way.)
      listSet(f);
      return true;
    }
    if (!(lastOnly ? f.tcDet.end() : f.tcDet.home())) return showAndFail();
    if (f.tcDet.eot()) return true;  // nothing linked
    f.pos = 0;
    f.rewound = false;
    met(f);
    f.scanning = true;
    f.childDone = false;
    return true;
  }

  bool tryTableLock(const std::string& name) { return placeTableLock(st_, db_, name); }

  // Step 4 for the record under tcDet, once its own details are gathered: under a table
  // lock only the set's last record gets a cursor; otherwise each record not listed yet gets
  // one, attached to it, and a record lock through it (in a purge's own list, an entry of its
  // table and record id instead, locked by the table's holder).
  bool gatherRecord(Frame& f) {
    const bool tableLock = lockedTable(f.tcDet);
    if (tableLock && !f.tcDet.atLast()) return true;
    // A record can be reached twice only through two constraints: through one it has one
    // master record (a constraint refers to its master's key), whose details are walked once.
    if (!tableLock && f.detRefInt->masterOf.empty() && f.detRefInt->detailOf > 1 &&
        !gathered_.insert(recordId(f)).second) {
      return true;  // reached through another path and already listed
    }
    if (tableLock && list_ != nullptr) {
      listSet(f);
      return true;
    }
    if (list_ != nullptr) return listRecord(f);
    aryLockDetails_.grow(1);
    engine::tCursor& c = aryLockDetails_[aryLockDetails_.size()];
    if (!c.attach(f.tcDet)) return showAndFail();
    counted();
    if (tableLock) return true;
    if (!lockRec(st_, c, lUI_)) return false;
    if (stillLinked(f, c)) return true;
    // Moved to another master before its lock, as in listRecord: its cursor and those of the
    // details gathered under it are let go of.
    quietly([&] {
      for (rt::longInt i = static_cast<rt::longInt>(f.childFrom) + 1; i <= listEnd(); ++i)
        aryLockDetails_[i].close();  // and its lock with it
    });
    aryLockDetails_.setSize(static_cast<rt::longInt>(f.childFrom));
    liDetailRecs_ = listSize();
    return standBefore(f);
  }

  rt::longInt listEnd() const { return aryLockDetails_.size(); }

  // A record-locked record in the purge's list: its table and record id, its lock held for
  // the purge by the table's holder; a cursor reaches it again when it is deleted.
  bool listRecord(Frame& f) {
    auto [at, added] = holders_.try_emplace(f.tcDet.tableName(), list_->recordLocks.size());
    list_->entries.push_back({0, static_cast<std::uint32_t>(at->second)});
    if (added) {
      list_->recordLocks.emplace_back();
      if (!list_->recordLocks.back().open(f.tcDet)) return showAndFail();
    }
    noteDepth(at->second);
    counted();
    if (!lockRec(st_, list_->recordLocks[at->second], f.tcDet, list_->entries.back().rid, lUI_)) {
      return false;
    }
    if (stillLinked(f, f.tcDet)) return true;
    // Changed by another user before its lock so that it belongs to another master now: not
    // the purge's, nor are the details gathered under it.
    forget(f.childFrom);
    if (st_.gathering != nullptr) st_.gathering->forgetSince(f.gatherFrom);
    liDetailRecs_ = listSize();
    return standBefore(f);
  }

  // The record under `rec` (tcDet or a cursor on its record), as read again once locked,
  // still links to the frame's master.
  bool stillLinked(Frame& f, const engine::tCursor& rec) {
    for (const auto& [thisField, othField] : f.link->fields) {
      if (rec.field(othField).asString() != f.tcMaster->field(thisField).asString()) {
        return false;
      }
    }
    return true;
  }

  // Takes the list's entries from `from` on out of it again, letting go of their locks.
  void forget(std::size_t from) {
    quietly([&] {
      for (std::size_t i = from; i < list_->entries.size(); ++i) {
        const ListEntry& e = list_->entries[i];
        if (e.rid != 0) list_->recordLocks[e.table].unlock(e.rid);
      }
    });
    list_->entries.resize(std::min(from, list_->entries.size()));
  }

  // Puts tcDet, which stands on a record that left its set, back on the set's record before
  // it, so that the scan goes on with the one after it.  Every record before it is locked
  // by now, so still where it was.
  bool standBefore(Frame& f) {
    if (!f.tcDet.home()) return showAndFail();
    if (f.pos == 0) {
      f.rewound = true;  // the set's first record is the next
      return true;
    }
    for (std::size_t i = 1; i < f.pos; ++i) {
      if (!f.tcDet.nextRecord()) return showAndFail();
    }
    --f.pos;
    return true;
  }

  // listRecord for every record of the set at once, in its order: the entries and counts as
  // record by record, each entry before its record's lock (so a refusal counts its record).
  bool listRecords(Frame& f) {
    auto [at, added] = holders_.try_emplace(f.tcDet.tableName(), list_->recordLocks.size());
    if (added) list_->recordLocks.emplace_back();
    noteDepth(at->second);
    engine::recordLocks& held = list_->recordLocks[at->second];
    if (!held.isAssigned() && !held.open(f.tcDet)) return showAndFail();
    std::vector<std::int64_t> locked;
    const bool ok = held.lockAll(f.tcDet, locked);
    const auto table = static_cast<std::uint32_t>(at->second);
    auto list = [&](std::int64_t rid) {
      list_->entries.push_back({rid, table});
      counted();
    };
    for (std::int64_t rid : locked) list(rid);
    if (ok) return true;
    list(0);  // the record refused
    return lockRecRefused(st_, f.tcDet, lUI_);
  }

  // The records listed now lie one level below the frame on top.
  void noteDepth(std::size_t holder) {
    auto& depths = list_->recordDepths;
    if (depths.size() <= holder) depths.resize(holder + 1, 0);
    depths[holder] = std::max(depths[holder], static_cast<std::uint32_t>(stack_.size()));
  }

  // A table-locked set in the purge's list: emptied through its filter, it needs no cursor
  // of its own until then.
  void listSet(Frame& f) {
    list_->setValues.push_back(f.setValues);
    list_->entries.push_back(
        {0, 0, f.query, static_cast<std::uint32_t>(list_->setValues.size() - 1)});
    counted();
  }

  bool advance(Frame& f) {
    if (f.rewound) {
      f.rewound = false;
      if (f.tcDet.eot()) {
        f.scanning = false;
        return true;
      }
      met(f);
      return true;
    }
    ++f.pos;
    if (f.tcDet.atLast()) {
      f.scanning = false;
      return true;
    }
    if (!f.tcDet.nextRecord()) return showAndFail();
    met(f);
    return true;
  }

  // Every record that a scan stands on is one the purge deletes (through its own cursor or by
  // emptying its set); the gathering counts each once however often it is met.
  void met(Frame& f) {
    if (st_.gathering == nullptr) return;
    f.gatherFrom = st_.gathering->mark();
    std::string id = identity(f.tcDet);
    const int nth = ++f.met[id];
    st_.gathering->note(f.tcDet, id + "#" + std::to_string(nth), f.tcMaster->tableName());
  }

  const RefInt* refIntOf(engine::tCursor& tc) { return refInts_.of(tc); }

  bool circular(const engine::tCursor& tc) { return refuseCircle(st_, tc.tableName(), lUI_); }

  bool showAndFail() {
    endGatherTransaction(st_);
    rt::errorShow();
    return false;
  }

  State& st_;
  dyLogical& dyTableLocks_;
  aryTC& aryLockDetails_;
  rt::longInt& liDetailRecs_;
  const bool lMsg_;
  const bool lUI_;
  PurgeList* list_;  // a purge's own list, or null: a cursor per entry
  engine::database db_;
  std::vector<std::unique_ptr<Frame>> stack_;
  std::vector<std::unique_ptr<Frame>> spare_;  // popped frames, reused with their cursors
  std::multiset<std::string> onPath_;
  std::set<std::string> gathered_;
  RefIntCache refInts_;
  std::map<std::pair<const Link*, std::size_t>, std::uint32_t> queries_;
  std::map<std::string, std::size_t> holders_;  // table -> its holder in list_->recordLocks
};

bool GDLFails() {
  engine::errorTrapOnWarnings(false);
  return false;
}

}  // namespace

// getDetailLocks, listing table-locked sets in `list` (when given) instead of by a cursor each.
bool gatherList(State& st, engine::tCursor& tcMaster, dyLogical& dyTableLocks,
                aryTC& aryLockDetails, rt::longInt& liDetailRecs, bool lMsg, bool lUI,
                PurgeList* list);

bool placeTableLock(State& st, engine::database& db, const std::string& name) {
  auto holder = std::make_unique<engine::tCursor>();
  KeepErrorStack keep;  // a refused table lock is not an error: record locks will do
  if (engine::retryPeriod() != 0) return holder->open(name, db) && placeTableLock(st, holder);
  // Tried with the open: on a server one round trip a kind instead of two.
  std::string taken;
  return holder->openLocked(name, db, {"Exclusive", "Write"},
                            [](const std::string&) { return true; }, taken) &&
         keepTableLock(st, holder, taken) != nullptr;
}

engine::tCursor* keepTableLock(State& st, std::unique_ptr<engine::tCursor>& holder,
                               const std::string& kind) {
  if (kind.empty()) return nullptr;
  st.tableLocks.push_back({std::move(holder), kind});
  return st.tableLocks.back().holder.get();
}

engine::tCursor* placeTableLock(State& st, std::unique_ptr<engine::tCursor>& holder) {
  KeepErrorStack keep;
  // A refusal is not told (record locks do instead), so its holder need not be looked up;
  // a caller that lets a lock wait (a direct call of getDetailLocks) still waits.
  const bool once = engine::retryPeriod() == 0;
  for (const char* kind : {"Exclusive", "Write"}) {
    if (once ? holder->tryLock(kind) : holder->lock(kind)) {
      st.tableLocks.push_back({std::move(holder), kind});
      return st.tableLocks.back().holder.get();
    }
  }
  return nullptr;
}

bool refuseCircle(State& st, const std::string& tableName, bool lUI) {
  rt::dynArray<std::string> parts;
  rt::splitFullFileName(tableName, parts);
  const std::string strTable = rt::format("cc", rt::lower(parts["Name"]));
  const std::string strText = "Records in the " + strTable +
                              " table refer to each other in a circle, so " + "this " +
                              rt::lower(st.strMaster.value_or("")) + " record and its " +
                              "details cannot be deleted.  Nothing has been deleted.";
  endGatherTransaction(st);
  if (lUI)
    rt::msgStop("Circular Details!", strText + "\n\n                     Delete aborted.");
  if (st.gathering != nullptr) st.gathering->refuse(strText);
  return false;
}

void releaseTableLocks(State& st, std::size_t from) {
  quietly([&] {
    for (std::size_t i = from; i < st.tableLocks.size(); ++i) {
      st.tableLocks[i].holder->unlock(st.tableLocks[i].kind);
      st.tableLocks[i].holder->close();
    }
  });
  st.tableLocks.resize(std::min(from, st.tableLocks.size()));
}

void endGatherTransaction(State& st) {
  if (!st.gatherTransaction) return;
  // Only the walk's own reads are in it: a commit that fails has nothing to lose.
  quietly([&] { st.gatherTransaction->commitTransaction(); });
  st.gatherTransaction.reset();
}

bool gatherDetails(Purge& p, bool carryOn) {
  State& st = p.st;
  bool outermost = false;
  {
    // Without the transaction the walk is only slower: the engine reads each record again
    // once it is locked.  So a transaction that cannot begin leaves no error behind.
    engine::session s = p.tcSelf.owner();
    outermost = !s.inTransaction();
    bool begun = false;
    quietly([&] { begun = s.beginTransaction(); });
    if (begun) st.gatherTransaction = s;
  }
  p.list.used = true;
  const bool ok = gatherList(st, p.tcSelf, p.dyLockedTables, p.aryLockedDetails, p.liDetailRecs,
                             p.lMsg, p.lUI, &p.list);
  if (ok && carryOn && st.gatherTransaction) {
    // The deletions follow at once in the same transaction: on a server each end of a
    // transaction costs time in proportion to every lock the session holds, and the
    // directory's state row, held since the walk began, need not be taken again.  Everything
    // the deletions meet is still as the walk read it.
    p.transaction = std::move(st.gatherTransaction);
    p.transactionOutermost = outermost;
    st.gatherTransaction.reset();
  }
  endGatherTransaction(st);
  return ok;
}

bool gatherList(State& st, engine::tCursor& tcMaster, dyLogical& dyTableLocks,
                aryTC& aryLockDetails, rt::longInt& liDetailRecs, bool lMsg, bool lUI,
                PurgeList* list) {
  const bool trapping = engine::errorTrapOnWarnings(false);
  bool ok = false;
  try {
    // A purge of its own, with nobody asking to hear of each record, goes a level at a time
    // while every detail table can be locked.
    LevelWalk levels = LevelWalk::Declined;
    if (list != nullptr && st.gathering == nullptr) {
      levels = walkLevels(st, tcMaster, dyTableLocks, lMsg, lUI, *list);
      liDetailRecs = listLength(*list);
    }
    if (levels == LevelWalk::Declined) {
      Walk walk(st, dyTableLocks, aryLockDetails, liDetailRecs, lMsg, lUI, tcMaster, list);
      ok = walk.run(tcMaster);
    } else {
      ok = levels == LevelWalk::Done;
    }
  } catch (const engine::Trap&) {
    endGatherTransaction(st);
    rt::errorShow();  // a failure raised by a module that turned trapping back on
  }
  if (!ok) {
    liDetailRecs = list != nullptr ? listLength(*list) : aryLockDetails.size();
    GDLFails();
    engine::errorTrapOnWarnings(trapping);
    return false;
  }
  engine::errorTrapOnWarnings(trapping);
  return true;
}

bool getDetailLocks(State& st, engine::tCursor& tcMaster, dyLogical& dyTableLocks,
                    aryTC& aryLockDetails, rt::longInt& liDetailRecs, bool lMsg, bool lUI) {
  return gatherList(st, tcMaster, dyTableLocks, aryLockDetails, liDetailRecs, lMsg, lUI, nullptr);
}

}  // namespace purge
