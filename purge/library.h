// Inside the Cascora library: its state, its constants and the operations that its
// files share.  Callers see only cascora.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor.h"
#include "engine/errors.h"
#include "engine/record_locks.h"
#include "engine/session.h"
#include "rt/events.h"
#include "rt/handles.h"
#include "rt/module.h"
#include "rt/values.h"

namespace purge {

using aryTC = rt::array<engine::tCursor>;
using dyLogical = rt::dynArray<rt::logical>;

inline const std::string CstrPCTitle = "Percentage of Deletions Remaining";
inline const std::string CstrPCNoun = "deletion";
inline const std::string CstrPCVerb = "remaining";
inline const std::string CstrMsgTbl = "table";
inline const std::string CstrMsgDel = "deletion";
inline const std::string CstrMsgLeft = "to complete the purge";

struct Gathering;  // gathering.h
struct LevelTree;  // set_walk.cc

// A table lock placed for a purge, with the cursor that keeps it: the lock must outlast
// every linked set of the table, also when an earlier set of the table was empty and its
// scan cursor is gone.
struct TableLock {
  std::unique_ptr<engine::tCursor> holder;
  std::string kind;  // "Exclusive" or "Write"
};

// Library-level state: made fresh by each open of the library, shared by its methods.
struct State {
  std::string strLibPath;                    // drive and directory of the library's file
  std::optional<std::string> strFullMaster;  // full name of the current purge's master table
  std::optional<std::string> strMaster;      // its bare name, capitalised ("Farm")
  rt::dynArray<std::string> dyTable;         // parts of a table name; "Name" is the bare name
  rt::form fmHideClose;                      // finds open dialogs by name
  rt::actionEvent aeBogus;                   // the event of a purge that has none
  std::vector<TableLock> tableLocks;         // held until the purge that placed them ends
  Gathering* gathering = nullptr;  // while a purge without a form runs: what the walk meets
  // While a purge gathers: its transaction, in which every record read stays as read until it
  // is locked.  Ended before any box, so that no one waits on a box to write.
  std::optional<engine::session> gatherTransaction;
};

// What finds a table-locked linked set again when it is emptied: its table, the index its
// filter went through ("" the primary) or none, and the detail fields filtered on.
struct SetQuery {
  std::string table;
  std::string index;
  bool noIndex = false;
  std::vector<std::string> fields;
};

// One entry of a purge's deletion list: a table-locked linked set kept as the few values that
// find it again, or a record-locked record kept as its table and record id, so that a wide
// tree does not keep a whole cursor per set or per record.  A set's filter values live beside the list, so that a
// record-locked entry, of which a purge may list millions, is 24 bytes.
struct ListEntry {
  std::int64_t rid = 0;       // a record-locked record; its lock in PurgeList::recordLocks
  std::uint32_t table = 0;    // which of them, for a record-locked record
  std::uint32_t query = 0;    // a set's SetQuery in PurgeList::queries
  std::uint32_t values = 0;   // a set's filter values in PurgeList::setValues
};

// A purge's deletion list, in deletion order.  Only a purge's own walk fills it; a caller of
// getDetailLocks is given a cursor per entry instead.
struct PurgeList {
  // With every detail table under a table lock: the list's entries, all of them sets, as the
  // levels they lie in (`entries` is then empty; deleteLevels deletes them by id).
  std::shared_ptr<LevelTree> levels;
  bool used = false;
  std::deque<ListEntry> entries;  // grows without moving what it holds (no peak of two copies)
  std::vector<SetQuery> queries;
  std::deque<std::vector<std::string>> setValues;  // per set entry, in its query's field order
  std::vector<engine::recordLocks> recordLocks;  // a holder per record-locked table
  // Per holder, the deepest level of the tree its records were listed at: the delete phase
  // deletes a run of record-locked entries the deepest table first.
  std::vector<std::uint32_t> recordDepths;
};

// The number of entries in a purge's list, whichever kind holds them (set_walk.cc).
rt::longInt listLength(const PurgeList& list);

// One purge's values, from the frame's start to its end.
struct Purge {
  Purge(State& s, rt::actionEvent& ev, engine::tCursor& tc, bool msg, bool ui)
      : st(s), eventInfo(ev), tcSelf(tc), lMsg(msg), lUI(ui) {}
  State& st;
  rt::actionEvent& eventInfo;
  engine::tCursor& tcSelf;
  bool lMsg = false;
  bool lUI = false;
  rt::smallInt siOldRetry = 0;
  dyLogical dyLockedTables;
  aryTC aryLockedDetails;
  PurgeList list;  // with `used`, the deletion list, and aryLockedDetails stays empty
  rt::longInt liDetailRecs = 0;
  rt::form fmMsg;
  rt::form fmPC;
  std::optional<engine::session> transaction;  // open from the first deletion to the commit
  // The transaction is the session's own, not nested in a caller's: rolling it back whole
  // undoes nothing but the purge's, so before its first write it needs no savepoint.
  bool transactionOutermost = false;
};

// Part of the frame (entry.cc).
void msgCounter(rt::number CnMsg, const std::string& CstrVerb, const std::string& CstrMsg,
                bool lMsg);
bool cascoraUI(State& st, rt::actionEvent& eventInfo, bool lMsg, bool lUI);
bool cascoraTC(State& st, engine::tCursor& tcSelf, bool lMsg, bool lUI);
bool cascora(State& st, rt::actionEvent& eventInfo, engine::tCursor& tcSelf, bool lMsg, bool lUI);
// Sets strFullMaster, strMaster and dyTable from the cursor's table.
void setMasterNames(State& st, const engine::tCursor& tc);
// A caller's cursor back as it came (`wasEdit`), out of batch mode and without a record lock,
// less the record when the purge deleted it.
void giveBackCursor(engine::tCursor& tc, bool wasEdit);

// lockrec.cc
bool lockRec(State& st, engine::tCursor& tcToLock, bool lUI);
// The same for the record under `at`, with its lock held by `held` instead of a cursor; rid
// is the record locked.
bool lockRec(State& st, engine::recordLocks& held, engine::tCursor& at, std::int64_t& rid,
             bool lUI);
// The box (or the gathering's reason) for a record lock on `at`'s table that the engine has
// just refused, its failure still on the error stack.  Always false.
bool lockRecRefused(State& st, engine::tCursor& at, bool lUI);
// The holder named in an engine lock message: "You!", a user, or "<Unknown>".
std::string lockHolder(const std::string& strError);

// details.cc
bool getDetailLocks(State& st, engine::tCursor& tcMaster, dyLogical& dyTableLocks,
                    aryTC& aryLockDetails, rt::longInt& liDetailRecs, bool lMsg, bool lUI);
// Unlocks and lets go of every table lock that a purge placed (from the `from`th on).
void releaseTableLocks(State& st, std::size_t from = 0);
// getDetailLocks for a purge: the walk runs in one transaction on the master's session (so
// the engine need not read a record again after locking it), ended when the walk ends; with
// `carryOn`, a walk that succeeds leaves it open as the delete phase's (p.transaction), for a
// caller that shows and asks nothing before the deletions.
bool gatherDetails(Purge& p, bool carryOn = false);
// A table lock for a purge: "Exclusive", then "Write", through a cursor of the purge's own
// (in st.tableLocks) that keeps it for every later set of the table.  False, and no error
// left, when neither can be had.
bool placeTableLock(State& st, engine::database& db, const std::string& name);
// The same through a cursor already open on the table, which then keeps the lock: the cursor
// (moved into st.tableLocks, alive until releaseTableLocks), or null with `holder` untouched.
engine::tCursor* placeTableLock(State& st, std::unique_ptr<engine::tCursor>& holder);
// A lock `kind` that `holder` took as it opened (tCursor::openLocked), kept as placeTableLock
// keeps one; none (nullptr) when `kind` is empty.
engine::tCursor* keepTableLock(State& st, std::unique_ptr<engine::tCursor>& holder,
                               const std::string& kind);
// Records of the table that refer to each other in a circle: the box (with lUI), the
// gathering told, and false.
bool refuseCircle(State& st, const std::string& tableName, bool lUI);
// Ends the gathering's transaction, if one is open; it wrote nothing to keep.
void endGatherTransaction(State& st);

// detail_purge.cc
bool detailPurge(Purge& p);
bool purgeFails(Purge& p);
// Lets go of the record locks still held for the list's record-locked entries.
void releaseRecordLocks(Purge& p);
// The delete phase: begins the transaction on the master's session (p.transaction, unless
// the gathering's carried on) and
// deletes through the gathered cursors in list order, then the master; the caller commits.
// afterStep(liDel, liRecords) runs after each list entry with the records it removed, and
// beforeMaster() just before the master's delete.  False with the failure on the error stack.
bool deleteGathered(Purge& p, const std::function<void(rt::longInt, rt::longInt)>& afterStep,
                    const std::function<void()>& beforeMaster);

// set_walk.cc: getDetailLocks for a purge a whole level at a time.  When every detail table
// takes a table lock it fills list.levels; when none does (and the walk's transaction keeps
// other writers out), list.entries with a record-locked entry per record, in the record
// walk's order, each level locked at once.  Declined (and nothing shown, nothing kept) as
// soon as a detail table takes the other kind of lock, or under record locks at anything
// the record walk tells in its own way (a refusal, an error, a circle, a record reached
// twice): the record walk then runs instead.
enum class LevelWalk { Done, Failed, Declined };
LevelWalk walkLevels(State& st, engine::tCursor& tcMaster, dyLogical& dyTableLocks, bool lMsg,
                     bool lUI, PurgeList& list);
// The delete phase's steps for list.levels, inside its transaction: afterStep as for
// deleteGathered.  A failure is shown and the rest left for the master's delete to meet.
void deleteLevels(Purge& p, const std::function<void(rt::longInt, rt::longInt)>& afterStep);

// command.cc: the purge and its preview for callers without a form.
void addCommandMethods(rt::Library& lib, const std::shared_ptr<State>& st);

// actions.cc
bool genAction1(State& st, rt::actionEvent& eventInfo);
bool genAction2(State& st, rt::actionEvent& eventInfo);

// Puts the error stack back as it was when it was made (a failure replaces the stack).
class KeepErrorStack {
 public:
  KeepErrorStack();
  ~KeepErrorStack();
  KeepErrorStack(const KeepErrorStack&) = delete;
  KeepErrorStack& operator=(const KeepErrorStack&) = delete;
  void restore() const;
  void dismiss() { dismissed_ = true; }  // keep the stack as it will be

 private:
  std::vector<engine::ErrorEntry> saved_;  // top first
  bool dismissed_ = false;
};

// Runs `body` with trapping off and leaves the error stack as it found it: for
// tidying steps whose failure changes nothing (leaving batch or edit mode of a cursor that
// is already out of it, closing what is already closed).
void quietly(const std::function<void()>& body);

// Lets go of many locks in one step: what the session lets go of while it lives goes to a
// server together, when send() is called or at its end (engine::session::holdReleases).
// Sent before anything is shown, so that no one meets a lock of a purge that has ended.
class ReleasesAtOnce {
 public:
  explicit ReleasesAtOnce(const engine::tCursor& tc);
  ~ReleasesAtOnce() { send(); }
  ReleasesAtOnce(const ReleasesAtOnce&) = delete;
  ReleasesAtOnce& operator=(const ReleasesAtOnce&) = delete;
  void send();

 private:
  std::optional<engine::session> s_;
};

// Restores the retry period and error trapping as they were when it was made.
class RestoreOnExit {
 public:
  RestoreOnExit();
  ~RestoreOnExit();
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  int retry_;
  bool trapping_;
};

}  // namespace purge
