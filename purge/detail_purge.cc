// The detail purge: what the frame runs when the engine refuses to delete a master record
// because detail records exist, and its abort path.
//
//   1. Take the master record back (leaving batch mode dropped its lock) and ask
//      "Details...details..." (with lUI).
//   2. Show the Notelle wait dialog while getDetailLocks gathers and locks every detail.
//   3. Show the Progrelle dialog, begin one transaction on the master's session, and delete
//      through the gathered cursors in list order (a table-locked set is emptied at once, a
//      record-locked record deleted through a cursor of its table that its lock is handed
//      to), then the master; commit.  Progress is shown deletion by deletion.
//   4. Any failure goes to purgeFails: roll back, hide the dialogs, close every gathered
//      cursor and record lock, release the table locks, restore the retry period and
//      trapping, refuse the event and say "aborted".  So "aborted" means nothing was deleted.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dialogs/progrelle.h"
#include "engine/errors.h"
#include "engine/session.h"
#include "library.h"
#include "rt/form.h"
#include "rt/runtime.h"

namespace purge {
namespace {

void grow(Purge& p, const std::string& CstrTitle, rt::longInt liofTotal, rt::longInt liTotal) {
  p.fmPC.call<dialogs::GrowSig>("grow", CstrTitle, CstrPCNoun, CstrPCVerb, rt::longInt{1},
                                liofTotal, liTotal);
}

bool lockedTable(Purge& p, const engine::tCursor& c) {
  const std::string name = c.tableName();
  return p.dyLockedTables.contains(name) && p.dyLockedTables[name];
}

// Empties a table-locked linked set through a cursor per table, filtered as the walk found it.
bool emptySet(Purge& p, std::map<std::uint32_t, engine::tCursor>& setCursors,
              const ListEntry& e, rt::longInt& liRecords) {
  const SetQuery& q = p.list.queries[e.query];
  const std::vector<std::string>& values = p.list.setValues[e.values];
  engine::tCursor& c = setCursors[e.query];
  if (!c.isAssigned()) {
    engine::database db;
    engine::session s = p.tcSelf.owner();
    db.open(s);
    if (!c.open(q.table, db)) return false;
  }
  engine::Criteria crit;
  for (std::size_t i = 0; i < q.fields.size(); ++i) crit[q.fields[i]] = values[i];
  if (!(q.noIndex ? c.setGenFilter(crit) : c.setGenFilter(q.index, crit))) return false;
  // A set already removed through an earlier entry is empty, and emptying it deletes
  // nothing.  A set that cannot be emptied is reported and the purge goes on: the master's
  // own delete then meets what was left and refuses, and everything is rolled back.
  if (!c.empty(liRecords)) {
    rt::errorShow();
    liRecords = 0;
  }
  return true;
}

// Deletes a record-locked record through a cursor per table, to which its lock is handed.
bool deleteRecordEntry(Purge& p, std::map<std::uint32_t, engine::tCursor>& recordCursors,
                       const ListEntry& e) {
  engine::recordLocks& held = p.list.recordLocks[e.table];
  engine::tCursor& c = recordCursors[e.table];
  if (!c.isAssigned()) {
    engine::database db;
    engine::session s = p.tcSelf.owner();
    db.open(s);
    if (!c.open(held.tableName(), db)) return false;
  }
  return held.handTo(e.rid, c) && c.deleteRecord();
}

// Record-locked entries deleted at most per run when the store does not say how many ids a
// statement takes.
constexpr std::size_t kRunEntries = 4096;

// The end of the run of record-locked entries that starts at `from`: as many as the store
// takes in one statement (a server many more than the embedded store), each run costing a
// savepoint and a statement per table.
std::size_t recordRunEnd(const PurgeList& list, std::size_t from, std::size_t atOnce) {
  std::size_t to = from;
  while (to < list.entries.size() && to - from < atOnce && list.entries[to].rid != 0) {
    ++to;
  }
  return to;
}

enum class Run { Deleted, ByEntry, Failed };

// Deletes the record-locked entries [from, to) by id inside a savepoint, a table at a time,
// the deepest first, each through its holder, which keeps the locks until the purge ends: no
// one else can lock a record that the commit is about to remove.
// ByEntry when any of it is refused: rolled back to the savepoint, with the error stack as it
// was, so that deleting the run entry by entry meets the refusal where it always did.
// `firstWrite`: nothing is written yet in a transaction of the purge's own, so a rollback of
// the whole (then begun anew) undoes exactly what the savepoint would, and the savepoint is
// left out (on a server its release costs time in proportion to every lock the session
// holds).  The records stay locked either way: locks are no part of a transaction.
Run deleteRecordRun(Purge& p, std::size_t from, std::size_t to, bool firstWrite) {
  PurgeList& list = p.list;
  std::vector<std::uint32_t> tables;
  for (std::size_t i = from; i < to; ++i) {
    if (std::find(tables.begin(), tables.end(), list.entries[i].table) == tables.end())
      tables.push_back(list.entries[i].table);
  }
  auto depth = [&](std::uint32_t t) {
    return t < list.recordDepths.size() ? list.recordDepths[t] : 0;
  };
  std::stable_sort(tables.begin(), tables.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return depth(a) > depth(b); });

  engine::session s = p.tcSelf.owner();
  KeepErrorStack keep;
  if (!firstWrite && !s.savepoint()) return Run::ByEntry;
  std::vector<std::int64_t> ids;
  for (const std::uint32_t t : tables) {
    ids.clear();
    for (std::size_t i = from; i < to; ++i) {
      if (list.entries[i].table == t) ids.push_back(list.entries[i].rid);
    }
    rt::longInt removed = 0;
    if (!list.recordLocks[t].deleteIds(ids, removed) ||
        removed != static_cast<rt::longInt>(ids.size())) {
      keep.restore();
      const bool undone = firstWrite ? s.rollbackTransaction() && s.beginTransaction()
                                     : s.rollbackToSavepoint();
      if (!undone) {
        keep.dismiss();
        return Run::Failed;
      }
      return Run::ByEntry;
    }
  }
  if (!firstWrite && !s.releaseSavepoint()) {
    keep.dismiss();
    return Run::Failed;
  }
  return Run::Deleted;
}

bool fails(Purge& p) {
  rt::errorShow();
  return purgeFails(p);
}

bool detailPurgeSteps(Purge& p) {
  State& st = p.st;
  engine::tCursor& tcSelf = p.tcSelf;
  const std::string strMasterLower = rt::lower(st.strMaster.value_or(""));

  quietly([&] { tcSelf.setBatchOff(); });
  if (!lockRec(st, tcSelf, p.lUI)) return purgeFails(p);
  if (p.lUI && rt::msgQuestion("Details...details...",
                               "This " + strMasterLower + " record has detail data.\n\nTo " +
                                   "delete this record, all of its details must be deleted " +
                                   "also.  Depending on the number of records, this " +
                                   "process can be time consuming.\n\n\t        Continue?" +
                                   "\n\n\tYes - Delete everything\n\n\tNo - Cancel") == "No") {
    return purgeFails(p);
  }
  engine::errorTrapOnWarnings(false);

  if (p.lMsg) {
    if (p.fmMsg.attach("Notelle")) {
      p.fmMsg.show();
    } else {
      rt::writeEnvironmentString("msg", "Searching for detail records...Please wait");
      if (!p.fmMsg.open(st.strLibPath + "Notelle")) return fails(p);
    }
  }

  // With nothing shown between the walk and the deletions, they share its transaction.
  if (!gatherDetails(p, !p.lMsg)) return purgeFails(p);

  const rt::longInt liTotal = p.liDetailRecs + 1;  // the list and the master
  if (p.lMsg) {
    p.fmMsg.hide();
    if (!p.fmPC.attach("Progrelle")) {
      rt::writeEnvironmentString("pcMsg", CstrPCTitle);
      if (!p.fmPC.open(st.strLibPath + "Progrelle", rt::winStyleDefault + rt::winStyleHidden)) {
        return fails(p);
      }
    }
    grow(p, CstrPCTitle, liTotal, liTotal);
    p.fmPC.show();
  }

  // From the master's delete on, the end of the transaction's writes, the master's lock,
  // the record and table locks and their cursors go to a server together after the commit.
  std::optional<ReleasesAtOnce> held;
  if (!deleteGathered(
          p,
          [&](rt::longInt liDel, rt::longInt) {
            if (p.lMsg) grow(p, CstrPCTitle, liTotal - liDel, liTotal);
          },
          [&] {
            if (p.lMsg) grow(p, CstrPCTitle, 1, liTotal);
            held.emplace(tcSelf);
          })) {
    held.reset();  // sent before anything is shown
    return fails(p);
  }
  if (!held) held.emplace(tcSelf);
  ReleasesAtOnce& releases = *held;
  if (!p.transaction->commitTransaction()) {
    releases.send();
    return fails(p);
  }
  p.transaction.reset();
  releaseRecordLocks(p);
  releaseTableLocks(st);
  releases.send();

  rt::UIObject& self = rt::self();
  if (self.isDataBound() && self.recordStatus("New")) self.priorRecord();
  if (p.lMsg) {
    grow(p, "Everything deleted!", 0, liTotal);
    p.fmPC.hide();
  }
  return true;
}

}  // namespace

void releaseRecordLocks(Purge& p) {
  quietly([&] {
    // By id, so that closing a holder need not look through the session's every lock; a
    // table's at once, which a server lets go of in one round trip.
    std::vector<std::vector<std::int64_t>> ids(p.list.recordLocks.size());
    for (const ListEntry& e : p.list.entries) {
      if (e.rid != 0 && e.table < ids.size()) ids[e.table].push_back(e.rid);
    }
    for (std::size_t t = 0; t < ids.size(); ++t) p.list.recordLocks[t].unlock(ids[t]);
    for (engine::recordLocks& held : p.list.recordLocks) held.close();
  });
  p.list.recordLocks.clear();
}

bool deleteGathered(Purge& p, const std::function<void(rt::longInt, rt::longInt)>& afterStep,
                    const std::function<void()>& beforeMaster) {
  // Everything is gathered and locked: from here the deletions stand or fall together.
  if (!p.transaction) {
    engine::session s = p.tcSelf.owner();
    const bool outermost = !s.inTransaction();
    if (!s.beginTransaction()) return false;
    p.transaction = s;
    p.transactionOutermost = outermost;
  }
  if (p.list.levels) {
    deleteLevels(p, afterStep);
    beforeMaster();
    return p.tcSelf.deleteRecord();
  }

  std::map<std::uint32_t, engine::tCursor> setCursors;  // one per set query, for this phase
  std::map<std::uint32_t, engine::tCursor> recordCursors;  // one per record-locked table
  struct CloseSetCursors {
    std::map<std::uint32_t, engine::tCursor>& cursors;
    ~CloseSetCursors() {
      quietly([&] {
        for (auto& [query, c] : cursors) c.close();
      });
    }
  } closeSetCursors{setCursors}, closeRecordCursors{recordCursors};

  std::size_t byEntryUntil = 0;  // a run refused is deleted entry by entry up to here
  bool written = false;          // a deletion has been sent in the transaction
  const std::size_t runEntries = p.tcSelf.idsAtOnce() > 0 ? p.tcSelf.idsAtOnce() : kRunEntries;
  for (rt::longInt liDel = 1; liDel <= p.liDetailRecs; ++liDel) {
    rt::longInt liRecords = 1;
    if (p.list.used) {
      const auto at = static_cast<std::size_t>(liDel - 1);
      const ListEntry& e = p.list.entries[at];
      if (e.rid != 0 && at >= byEntryUntil) {
        // Progress is then told entry by entry, as it is when each is deleted on its own.
        const std::size_t to = recordRunEnd(p.list, at, runEntries);
        const Run run = to - at > 1
                            ? deleteRecordRun(p, at, to, !written && p.transactionOutermost)
                            : Run::ByEntry;
        written = true;
        if (run == Run::Failed) return false;
        if (run == Run::Deleted) {
          for (std::size_t i = at; i < to; ++i) afterStep(static_cast<rt::longInt>(i + 1), 1);
          liDel = static_cast<rt::longInt>(to);
          continue;
        }
        byEntryUntil = to;
      }
      written = true;
      if (e.rid != 0) {
        if (!deleteRecordEntry(p, recordCursors, e)) return false;
      } else if (!emptySet(p, setCursors, e, liRecords)) {
        return false;
      }
      afterStep(liDel, liRecords);
      continue;
    }
    engine::tCursor& c = p.aryLockedDetails[liDel];
    if (lockedTable(p, c)) {
      // A set already removed through an earlier cursor of the same set is empty, and
      // emptying it deletes nothing.  A set that cannot be emptied is reported and the
      // purge goes on: the master's own delete then meets what was left and refuses, and
      // everything is rolled back.
      if (!c.empty(liRecords)) {
        rt::errorShow();
        liRecords = 0;
      }
    } else if (!c.deleteRecord()) {
      return false;
    }
    quietly([&] {
      c.endEdit();
      c.close();
    });
    afterStep(liDel, liRecords);
  }
  beforeMaster();
  return p.tcSelf.deleteRecord();
}

bool detailPurge(Purge& p) {
  try {
    return detailPurgeSteps(p);
  } catch (const engine::Trap&) {
    // A failure while trapping was still on (before the question was answered).
    return fails(p);
  }
}

bool purgeFails(Purge& p) {
  State& st = p.st;
  ReleasesAtOnce releases(p.tcSelf);
  quietly([&] {
    if (p.transaction) {
      p.transaction->rollbackTransaction();
      p.transaction.reset();
    }
  });
  if (st.fmHideClose.attach("Progrelle")) st.fmHideClose.hide();
  if (st.fmHideClose.attach("Notelle")) st.fmHideClose.hide();

  // The unlocking counts the list's entries too, though none of them has a cursor to close.
  const rt::longInt liTCursors = p.list.used ? listLength(p.list) : p.aryLockedDetails.size();
  for (rt::longInt liArrayStep = 1; liArrayStep <= liTCursors; ++liArrayStep) {
    if (!p.list.used) {
      engine::tCursor& c = p.aryLockedDetails[liArrayStep];
      quietly([&] {
        c.endEdit();
        c.close();
      });
    }
    if (p.lMsg && liArrayStep % 5 == 0) {
      msgCounter(liTCursors - liArrayStep, "of " + rt::string(liTCursors) + " record",
                 "left to unlock", p.lMsg);
    }
  }
  releaseRecordLocks(p);
  releaseTableLocks(st);
  releases.send();

  p.eventInfo.setErrorCode(rt::userError);
  engine::setRetryPeriod(p.siOldRetry);
  engine::errorTrapOnWarnings(false);
  engine::errorClear();
  if (p.lMsg) rt::message("Purge of " + rt::lower(st.strMaster.value_or("")) + " record aborted");
  return false;
}

}  // namespace purge
