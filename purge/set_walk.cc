// The walk and the delete phase of a purge whose every detail table takes a table lock, a
// whole level of the tree at a time instead of a cursor per linked set; and the same walk
// for a purge whose every detail table is under record locks.
//
//   1. The master record is the first level.  The walk goes depth first, as the record walk
//      of details.cc does, but reads no record itself: the first time it needs the details of
//      a level's records through one constraint, it locks the detail table (when first met)
//      and reads the linked ids of every record of the level in one statement (linkedIds);
//      through a constraint of a table that refers to itself, the levels below at once
//      (linkedLevels), taken one by one as the walk comes to them.
//      So the table locks are tried, and the list's entries made, in the record walk's order.
//   2. A linked set that is not empty is one list entry, made after the walk of its records'
//      own details, as in the record walk; the entry names its level and its master record.
//   3. When a detail table cannot be locked the walk declines before anything is shown: the
//      locks it placed are let go and the record walk runs from the start.  The status line's
//      counts are kept until the walk ends and then shown in the order they arose.
//   4. The delete phase takes the list in runs of entries, and deletes each run's records by
//      id, deepest level first, one statement per table and level (deleteIds), which checks
//      that nothing still refers to them.  Progress is then told entry by entry.  A record
//      reached through two paths may be listed in two sets: then each run is one entry, in
//      list order.
//   5. When the first detail table cannot be locked, the walk goes on under record locks, if
//      its transaction keeps other writers out (so a record read is as read when locked): a
//      level's ids are read in the tables' order and locked in one step (lockIds, all or
//      none), and each record is its own list entry, after its own details, as the record
//      walk lists them; the delete phase is then the record walk's.  A detail table that
//      takes a table lock, a lock refused, an error, a circle or a record reached twice send
//      the purge to the record walk from the start, the locks let go of and nothing shown, so
//      that it tells them as it always has.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/session.h"
#include "library.h"
#include "refint.h"
#include "rt/runtime.h"

namespace purge {

struct LevelTree {
  struct Table {
    std::string name;  // full name
    engine::tCursor* cursor;  // the cursor that holds its table lock (State::tableLocks)
  };
  // The records linked, through one constraint, to the records of a parent level.
  struct Level {
    std::int32_t parent = -1;  // the parent level; -1 for the master's own
    std::uint32_t table = 0;
    std::uint32_t depth = 0;
    std::uint32_t idsAt = 0;    // its records: ids[idsAt...], keyed[idsAt...]
    std::uint32_t endsAt = 0;   // ends[endsAt + i]: where parent record i's group ends
    std::uint32_t childAt = 0;  // children[childAt + c]: the level through constraint c, or -1
  };
  std::vector<Table> tables;
  std::vector<Level> levels;
  std::vector<std::int64_t> ids;
  std::vector<bool> keyed;
  std::vector<std::uint32_t> ends;
  std::vector<std::int32_t> children;
  std::vector<std::uint32_t> entryLevel, entryParent;  // per list entry
  bool exact = false;  // some record is listed in more than one set

  // Where in `ids` the set of level l's parent record `parent` lies.
  std::pair<std::uint32_t, std::uint32_t> set(std::uint32_t l, std::uint32_t parent) const {
    const Level& lv = levels[l];
    const std::uint32_t begin = parent == 0 ? 0 : ends[lv.endsAt + parent - 1];
    return {lv.idsAt + begin, lv.idsAt + ends[lv.endsAt + parent]};
  }
};

namespace {

class LevelWalker {
 public:
  LevelWalker(State& st, engine::tCursor& tcMaster, dyLogical& dyTableLocks, bool lMsg,
              bool lUI, PurgeList& list)
      : st_(st),
        tcMaster_(tcMaster),
        dyTableLocks_(dyTableLocks),
        lMsg_(lMsg),
        lUI_(lUI),
        list_(list),
        tree_(std::make_shared<LevelTree>()),
        firstLock_(st.tableLocks.size()) {
    errorsBefore_.dismiss();  // restored only by a walk under record locks that declines
    engine::session s = tcMaster.owner();
    db_.open(s);
  }

  LevelWalk run() {
    const std::int64_t rootId = tcMaster_.recordId();
    if (rootId == 0) return LevelWalk::Declined;
    const RefInt* ri = refIntOf(tcMaster_);
    if (ri == nullptr) return LevelWalk::Declined;  // the record walk reports it
    list_.levels = tree_;  // also on a failure: the abort path counts the entries made
    tree_->tables.push_back({tcMaster_.tableName(), nullptr});
    refInts_.push_back(ri);
    addLevel(-1, 0, 0, {rootId}, {1}, {true}, ri->masterOf.size());
    stack_.push_back(Node{0, 0});
    seen_[{0, rootId}] = Seen::OnPath;

    while (!stack_.empty()) {
      Node& n = stack_.back();
      if (n.scanning) {
        const LevelWalk step = scanNext(n);
        if (step != LevelWalk::Done) return step;
        continue;
      }
      const LevelTree::Level& lv = tree_->levels[n.level];
      const RefInt& mri = *refInts_[lv.table];
      if (n.link == mri.masterOf.size()) {
        const std::int64_t rid = tree_->ids[lv.idsAt + n.index];
        seen_[{lv.table, rid}] = Seen::Walked;
        const std::uint32_t table = lv.table, depth = lv.depth;
        stack_.pop_back();
        count(listLength(list_), false);
        // Under record locks a record is its own entry, after its details.
        if (mode_ == Mode::Records && !stack_.empty()) recordEntry(table, rid, depth);
        continue;
      }
      const std::uint32_t c = n.link++;
      if (!linkable(n, mri.masterOf[c])) continue;  // a blank master value links nothing
      std::int32_t child = tree_->children[lv.childAt + c];
      if (child < 0) {
        const LevelWalk fetched = fetch(n.level, c, child);
        if (fetched != LevelWalk::Done) return fetched;
      }
      const auto [begin, end] = tree_->set(static_cast<std::uint32_t>(child), n.index);
      if (begin == end) continue;  // nothing linked
      Node& top = stack_.back();
      top.scanning = true;
      top.child = static_cast<std::uint32_t>(child);
      top.at = begin;
      top.end = end;
    }
    if (mode_ == Mode::Records) handOver();
    replay();
    return LevelWalk::Done;
  }

  // The record walk runs instead: what this walk placed is let go, and nothing was shown.
  void decline() {
    quietly([&] {
      for (Held& h : held_) {
        if (!h.locks) continue;
        h.locks->unlock(h.ids);
        h.locks->close();
      }
    });
    held_.clear();
    list_.entries.clear();
    list_.recordLocks.clear();
    list_.recordDepths.clear();
    releaseTableLocks(st_, firstLock_);
    dyTableLocks_.empty();
    list_.levels.reset();
  }

 private:
  // A master record whose details are being walked, and the set being scanned.
  struct Node {
    std::uint32_t level = 0, index = 0;  // the record: tree.ids[levels[level].idsAt + index]
    std::uint32_t link = 0;              // the next constraint of its table
    bool scanning = false;
    std::uint32_t child = 0, at = 0, end = 0;  // the set: its level and its ids left
  };

  using Key = std::pair<std::uint32_t, std::int64_t>;  // table, record id
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::int64_t>()(k.second * 2048 + k.first);
    }
  };
  enum class Seen : std::uint8_t { Walked, OnPath };  // a master record walked, or being walked

  // Which locks the detail tables take: the first one met decides, and a later one that
  // takes the other kind sends the purge to the record walk.
  enum class Mode : std::uint8_t { Undecided, Tables, Records };
  // Per table of the tree, under record locks: its cursor, and the holder of its records'
  // locks with the ids it holds.
  struct Held {
    std::unique_ptr<engine::tCursor> cursor;
    std::unique_ptr<engine::recordLocks> locks;
    std::vector<std::int64_t> ids;
    std::int32_t listed = -1;  // its holder's place in list_.recordLocks, once it has an entry
  };

  // One record of the set being scanned: its own details first (when its table is a
  // master), and after the last one the set's entry.
  LevelWalk scanNext(Node& n) {
    if (n.at == n.end) {
      n.scanning = false;
      if (mode_ != Mode::Records) entry(n.child, n.index);
      return LevelWalk::Done;
    }
    const LevelTree::Level& cl = tree_->levels[n.child];
    if (refInts_[cl.table]->masterOf.empty()) {
      if (mode_ == Mode::Records) {
        for (std::uint32_t k = n.at; k < n.end; ++k)
          recordEntry(cl.table, tree_->ids[k], cl.depth);
      }
      n.at = n.end;  // nothing under these records
      return LevelWalk::Done;
    }
    const std::uint32_t k = n.at++;
    const Key key{cl.table, tree_->ids[k]};
    const LevelTree::Level& ml = tree_->levels[n.level];
    if (key == Key{ml.table, tree_->ids[ml.idsAt + n.index]}) {
      return LevelWalk::Done;  // the master referring to itself goes as that master
    }
    const auto [it, first] = seen_.try_emplace(key, Seen::OnPath);
    // A circle, or a record reached again through another path: the record walk knows how
    // those go under record locks.
    if (!first && mode_ == Mode::Records) return LevelWalk::Declined;
    if (!first && it->second == Seen::OnPath) {
      replay();
      refuseCircle(st_, tree_->tables[cl.table].name, lUI_);
      return LevelWalk::Failed;
    }
    if (!first) {
      tree_->exact = true;  // reached through another path: listed again, walked once
      return LevelWalk::Done;
    }
    const std::uint32_t level = n.child, index = k - cl.idsAt;
    stack_.push_back(Node{level, index});  // n is not used after this
    return LevelWalk::Done;
  }

  bool linkable(const Node& n, const Link& link) {
    if (n.level != 0) return tree_->keyed[tree_->levels[n.level].idsAt + n.index];
    for (const auto& fields : link.fields) {
      if (tcMaster_.field(fields.first).isBlank()) return false;
    }
    return true;
  }

  // The level under `parent` through its table's constraint c: the table locked when first
  // met, then every linked id of the level's records read at once.
  LevelWalk fetch(std::uint32_t parent, std::uint32_t c, std::int32_t& out) {
    const std::uint32_t parentTable = tree_->levels[parent].table;
    const Link& link = refInts_[parentTable]->masterOf[c];
    std::uint32_t table = 0;
    const LevelWalk opened = tableOf(link.otherTable, table);
    if (opened != LevelWalk::Done) return opened;
    engine::tCursor& tc =
        mode_ == Mode::Records ? *held_[table].cursor : *tree_->tables[table].cursor;

    const LevelTree::Level& pl = tree_->levels[parent];
    const std::uint32_t parentEnd =
        static_cast<std::uint32_t>(parent + 1 < tree_->levels.size()
                                       ? tree_->levels[parent + 1].idsAt
                                       : tree_->ids.size());
    std::vector<std::int64_t> masters(tree_->ids.begin() + pl.idsAt,
                                      tree_->ids.begin() + parentEnd);
    if (mode_ == Mode::Records && parent != 0) {
      // A record with a blank key field leads nowhere, and nothing under it may be locked.
      for (std::size_t i = 0; i < masters.size(); ++i)
        if (!tree_->keyed[pl.idsAt + i]) masters[i] = 0;
    }
    std::vector<std::int64_t> ids;
    std::vector<std::uint32_t> ends;
    std::vector<bool> keyed;
    // Only a table that is a master needs its records in order and their keys: the walk goes
    // on into their details.  The others' records are only deleted.
    const bool master = !refInts_[table]->masterOf.empty();
    if (mode_ == Mode::Records) {
      // Under record locks every set goes in its order, and the level is locked at once;
      // whatever goes wrong leaves it to the record walk, which tells it as it always has.
      KeepErrorStack keep;
      Held& h = held_[table];
      if (!tc.linkedIds(link.refName, masters, ids, ends, &keyed) ||
          (!ids.empty() && !h.locks->lockIds(ids))) {
        keep.restore();
        return LevelWalk::Declined;
      }
      h.ids.insert(h.ids.end(), ids.begin(), ids.end());
      if (!master) keyed.assign(ids.size(), false);
    } else if (table == parentTable) {
      if (!selfLevel(tc, link, parent, c, masters, ids, ends, keyed)) return fail();
    } else {
      if (!tc.linkedIds(link.refName, masters, ids, ends, master ? &keyed : nullptr)) {
        return fail();
      }
      if (!master) keyed.assign(ids.size(), false);
    }
    const std::uint32_t depth = tree_->levels[parent].depth + 1;
    out = addLevel(static_cast<std::int32_t>(parent), table, depth, ids, ends, keyed,
                   refInts_[table]->masterOf.size());
    tree_->children[tree_->levels[parent].childAt + c] = out;
    if (mode_ != Mode::Records && table == parentTable && ahead_.valid)
      ahead_.parent = static_cast<std::uint32_t>(out);
    return LevelWalk::Done;
  }

  // A level through a constraint of a table that refers to itself: the levels below are read
  // at once and taken from that read one by one, each as linkedIds gives it, so that a chain
  // costs a round trip per read instead of one per record.
  bool selfLevel(engine::tCursor& tc, const Link& link, std::uint32_t parent, std::uint32_t c,
                 const std::vector<std::int64_t>& masters,
                 std::vector<std::int64_t>& ids, std::vector<std::uint32_t>& ends,
                 std::vector<bool>& keyed) {
    Ahead& a = ahead_;
    LevelRead& r = a.read;
    if (!a.valid || a.parent != parent || a.link != c || a.level >= r.levelEnds.size()) {
      a.valid = false;
      if (!tc.linkedLevels(link.refName, masters, r.ids, r.ends, r.keyed, r.levelEnds))
        return false;
      a.valid = true;
      a.parent = parent;
      a.link = c;
      a.level = a.endsAt = 0;
    }
    if (r.levelEnds.size() == 1) {  // a read of one level, as the embedded store gives
      ids.swap(r.ids);
      keyed.swap(r.keyed);
      ends.swap(r.ends);
      a.valid = false;
      return true;
    }
    const std::size_t groups = masters.size();  // one per record of the level before
    const std::uint32_t from = a.level == 0 ? 0 : r.levelEnds[a.level - 1];
    const std::uint32_t to = r.levelEnds[a.level];
    ids.assign(r.ids.begin() + from, r.ids.begin() + to);
    keyed.assign(r.keyed.begin() + from, r.keyed.begin() + to);
    ends.assign(r.ends.begin() + a.endsAt, r.ends.begin() + a.endsAt + groups);
    a.endsAt += groups;
    ++a.level;  // the next one is that of the level made from this one (set in fetch)
    return true;
  }

  // The detail table as the constraint names it: opened, locked and its constraints read the
  // first time it is met.
  LevelWalk tableOf(const std::string& named, std::uint32_t& out) {
    if (auto it = byNamed_.find(named); it != byNamed_.end()) {
      out = it->second;
      return LevelWalk::Done;
    }
    auto tc = std::make_unique<engine::tCursor>();
    // A table the walk tries to lock is opened with the lock, as placeTableLock tries it:
    // on a server one round trip a kind instead of the open's and then the lock's.
    std::string taken;
    const bool withLock = engine::retryPeriod() == 0;
    bool tried = false;
    const auto lockIf = [&](const std::string& full) {
      for (const auto& t : tree_->tables) {
        if (t.name == full && t.cursor) return false;
      }
      if (mode_ == Mode::Records && heldByName_.contains(full)) return false;
      return tried = !dyTableLocks_.contains(full);
    };
    if (withLock ? !tc->openLocked(named, db_, {"Exclusive", "Write"}, lockIf, taken)
                 : !tc->open(named, db_)) {
      return fail();
    }
    const std::string name = tc->tableName();
    // A table met before under another name, or the master's own table met as a detail.
    std::uint32_t known = static_cast<std::uint32_t>(tree_->tables.size());
    for (std::uint32_t i = 0; i < tree_->tables.size(); ++i) {
      if (tree_->tables[i].name == name) known = i;
    }
    if (known < tree_->tables.size() && tree_->tables[known].cursor) {
      byNamed_[named] = out = known;
      return LevelWalk::Done;
    }
    if (mode_ == Mode::Records) {
      if (auto it = heldByName_.find(name); it != heldByName_.end()) {
        byNamed_[named] = out = it->second;
        return LevelWalk::Done;
      }
    }
    // The walk's cursor on the table holds its lock too: on a server each cursor costs round
    // trips of its own.
    engine::tCursor* cursor = nullptr;
    if (!dyTableLocks_.contains(name)) {
      cursor = tried ? keepTableLock(st_, tc, taken) : placeTableLock(st_, tc);
      dyTableLocks_[name] = cursor != nullptr;
      count(dyTableLocks_.size(), true);
      // The first detail table decides the walk's kind: under record locks only inside the
      // walk's transaction, which keeps every record read as read until it is locked.
      if (mode_ == Mode::Undecided) {
        mode_ = cursor != nullptr ? Mode::Tables
                : st_.gatherTransaction ? Mode::Records
                                        : Mode::Undecided;
        if (mode_ == Mode::Records) list_.levels.reset();  // its entries are records
      }
      if ((cursor == nullptr) != (mode_ == Mode::Records)) return LevelWalk::Declined;
    } else {
      return LevelWalk::Declined;  // tried before this walk, so it walks records
    }
    if (mode_ == Mode::Records) {
      // The master's own table met as a detail: the record walk knows how that goes under
      // record locks.
      if (known < tree_->tables.size()) return LevelWalk::Declined;
      return recordTable(std::move(tc), named, out);
    }
    const RefInt* ri = refIntOf(*cursor);
    if (ri == nullptr) return fail();
    if (known < tree_->tables.size()) {
      tree_->tables[known].cursor = cursor;
    } else {
      tree_->tables.push_back({name, cursor});
      refInts_.push_back(ri);
    }
    byNamed_[named] = out = known;
    return LevelWalk::Done;
  }

  // A detail table under record locks: its cursor reads its levels, and a holder of its own
  // keeps its records' locks.  A record that may be reached through two constraints goes
  // the record walk's way.
  LevelWalk recordTable(std::unique_ptr<engine::tCursor> tc, const std::string& named,
                        std::uint32_t& out) {
    KeepErrorStack keep;
    const RefInt* ri = refIntOf(*tc);
    auto locks = std::make_unique<engine::recordLocks>();
    if (ri == nullptr || ri->detailOf > 1 || !locks->open(*tc)) {
      keep.restore();
      return LevelWalk::Declined;
    }
    out = static_cast<std::uint32_t>(tree_->tables.size());
    tree_->tables.push_back({tc->tableName(), nullptr});
    refInts_.push_back(ri);
    if (held_.size() < tree_->tables.size()) held_.resize(tree_->tables.size());
    heldByName_[tc->tableName()] = out;
    byNamed_[named] = out;
    held_[out].cursor = std::move(tc);
    held_[out].locks = std::move(locks);
    return LevelWalk::Done;
  }

  // A record-locked record's entry: its table's holder is listed when its first record is,
  // as the record walk lists them.
  void recordEntry(std::uint32_t table, std::int64_t rid, std::uint32_t depth) {
    Held& h = held_[table];
    if (h.listed < 0) {
      h.listed = static_cast<std::int32_t>(list_.recordLocks.size());
      list_.recordLocks.emplace_back();  // the holder itself is handed over at the end
      list_.recordDepths.resize(list_.recordLocks.size(), 0);
    }
    const auto at = static_cast<std::uint32_t>(h.listed);
    list_.entries.push_back({rid, at});
    list_.recordDepths[at] = std::max(list_.recordDepths[at], depth);
    const auto n = listLength(list_);
    if (n % 5 == 0) count(n, false);
  }

  // The walk done under record locks: each holder into the list, in its place.
  void handOver() {
    for (Held& h : held_) {
      if (h.listed >= 0) {
        list_.recordLocks[static_cast<std::size_t>(h.listed)] = std::move(*h.locks);
      } else if (h.locks) {
        quietly([&] { h.locks->close(); });  // nothing of its table is linked
      }
    }
    held_.clear();
  }

  std::int32_t addLevel(std::int32_t parent, std::uint32_t table, std::uint32_t depth,
                        const std::vector<std::int64_t>& ids,
                        const std::vector<std::uint32_t>& ends, const std::vector<bool>& keyed,
                        std::size_t links) {
    LevelTree& t = *tree_;
    LevelTree::Level lv;
    lv.parent = parent;
    lv.table = table;
    lv.depth = depth;
    lv.idsAt = static_cast<std::uint32_t>(t.ids.size());
    lv.endsAt = static_cast<std::uint32_t>(t.ends.size());
    lv.childAt = static_cast<std::uint32_t>(t.children.size());
    t.ids.insert(t.ids.end(), ids.begin(), ids.end());
    t.keyed.insert(t.keyed.end(), keyed.begin(), keyed.end());
    t.ends.insert(t.ends.end(), ends.begin(), ends.end());
    t.children.insert(t.children.end(), links, -1);
    t.levels.push_back(lv);
    return static_cast<std::int32_t>(t.levels.size() - 1);
  }

  void entry(std::uint32_t level, std::uint32_t parent) {
    tree_->entryLevel.push_back(level);
    tree_->entryParent.push_back(parent);
    const auto n = listLength(list_);
    if (n % 5 == 0) count(n, false);
  }

  // A status-line count, shown when the walk ends (a declined walk shows none).
  void count(rt::longInt n, bool tables) {
    if (lMsg_) counts_.emplace_back(n, tables);
  }
  void replay() {
    for (const auto& [n, tables] : counts_)
      msgCounter(n, tables ? CstrMsgTbl : CstrMsgDel, CstrMsgLeft, lMsg_);
    counts_.clear();
  }

  LevelWalk fail() {
    if (mode_ == Mode::Records) {
      errorsBefore_.restore();  // the record walk meets it again and tells it
      return LevelWalk::Declined;
    }
    replay();
    endGatherTransaction(st_);
    rt::errorShow();
    return LevelWalk::Failed;
  }

  const RefInt* refIntOf(engine::tCursor& tc) { return refIntCache_.of(tc); }

  State& st_;
  engine::tCursor& tcMaster_;
  dyLogical& dyTableLocks_;
  const bool lMsg_;
  const bool lUI_;
  PurgeList& list_;
  std::shared_ptr<LevelTree> tree_;
  const std::size_t firstLock_;  // the first of st_.tableLocks that this walk placed
  engine::database db_;
  std::vector<const RefInt*> refInts_;  // per table of the tree
  RefIntCache refIntCache_;
  std::map<std::string, std::uint32_t> byNamed_;
  std::deque<Node> stack_;
  std::unordered_map<Key, Seen, KeyHash> seen_;
  std::vector<std::pair<rt::longInt, bool>> counts_;
  Mode mode_ = Mode::Undecided;
  KeepErrorStack errorsBefore_;  // the error stack as the walk found it
  std::vector<Held> held_;  // per table of the tree, under record locks
  // The levels of a self-reference read at once, and the next one to take: that through
  // constraint `link` of level `parent`.
  struct LevelRead {
    std::vector<std::int64_t> ids;
    std::vector<std::uint32_t> ends;
    std::vector<bool> keyed;
    std::vector<std::uint32_t> levelEnds;
  };
  struct Ahead {
    LevelRead read;
    bool valid = false;
    std::uint32_t parent = 0, link = 0;
    std::size_t level = 0, endsAt = 0;
  } ahead_;
  std::map<std::string, std::uint32_t> heldByName_;
};

// Records deleted at most per statement when the store does not say: the ids travel as one
// parameter.
constexpr std::size_t kRunRecords = 4096;

// Deletes the sets of entries [from, to) by id, deepest level first, the levels of one table
// that follow one another in that order together.
bool deleteRun(LevelTree& t, std::size_t from, std::size_t to) {
  std::vector<std::uint32_t> run(to - from);
  for (std::size_t e = from; e < to; ++e) run[e - from] = static_cast<std::uint32_t>(e);
  std::stable_sort(run.begin(), run.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& la = t.levels[t.entryLevel[a]];
    const auto& lb = t.levels[t.entryLevel[b]];
    return la.depth != lb.depth ? la.depth > lb.depth : la.table < lb.table;
  });
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < run.size();) {
    const std::uint32_t table = t.levels[t.entryLevel[run[i]]].table;
    ids.clear();
    for (; i < run.size() && t.levels[t.entryLevel[run[i]]].table == table; ++i) {
      const auto [begin, end] = t.set(t.entryLevel[run[i]], t.entryParent[run[i]]);
      ids.insert(ids.end(), t.ids.begin() + begin, t.ids.begin() + end);
    }
    rt::longInt removed = 0;
    if (!t.tables[table].cursor->deleteIds(ids, removed)) return false;
  }
  return true;
}

}  // namespace

rt::longInt listLength(const PurgeList& list) {
  return static_cast<rt::longInt>(list.levels ? list.levels->entryLevel.size()
                                              : list.entries.size());
}

LevelWalk walkLevels(State& st, engine::tCursor& tcMaster, dyLogical& dyTableLocks, bool lMsg,
                     bool lUI, PurgeList& list) {
  LevelWalker walk(st, tcMaster, dyTableLocks, lMsg, lUI, list);
  const LevelWalk outcome = walk.run();
  if (outcome == LevelWalk::Declined) walk.decline();
  return outcome;
}

void deleteLevels(Purge& p, const std::function<void(rt::longInt, rt::longInt)>& afterStep) {
  LevelTree& t = *p.list.levels;
  const std::size_t n = t.entryLevel.size();
  auto size = [&](std::size_t e) {
    const auto [begin, end] = t.set(t.entryLevel[e], t.entryParent[e]);
    return static_cast<std::size_t>(end - begin);
  };
  bool failed = false;
  // A server takes many more per statement than the embedded store.
  const std::size_t atOnce = p.tcSelf.idsAtOnce() > 0 ? p.tcSelf.idsAtOnce() : kRunRecords;
  for (std::size_t from = 0; from < n;) {
    std::size_t to = from + 1, records = size(from);
    while (!t.exact && to < n && records + size(to) <= atOnce) records += size(to++);
    // A run that cannot be deleted is reported and the rest is left: the master's own delete
    // then meets what is left and refuses, and everything is rolled back.
    if (!failed && !deleteRun(t, from, to)) {
      rt::errorShow();
      failed = true;
    }
    for (std::size_t e = from; e < to; ++e) {
      afterStep(static_cast<rt::longInt>(e + 1),
                failed ? 0 : static_cast<rt::longInt>(size(e)));
    }
    from = to;
  }
}

}  // namespace purge
