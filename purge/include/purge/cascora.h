// The Cascora library's methods, as its callers name them through a library handle:
//
//   rt::library lb;
//   lb.open(strPath + "Cascora");
//   lb.call<purge::CascoraUISig>("cascoraUI", eventInfo, true, true);
//
// The library deletes a master record together with every record that depends on it
// through referential integrity, to any depth, after locking all of it.
//
// cascoraUI   purges the calling data-bound object's current record (`self`); call it from
//             the object's action method on dataDeleteRecord.  On success the event is turned
//             into dataRefresh; when the purge is refused or abandoned the event carries
//             userError.
// cascoraTC   purges the record under the caller's cursor; the cursor stays the caller's.
// cascora     the purge frame, for a cursor whose record is already locked.
// msgCounter  "N VERBs MSG" on the status line (lMsg true and N > 0).
// lockRec     locks the record under a cursor; a conflict is reported in a box naming the
//             holder (lUI true) and gives false.
// getDetailLocks
//             secures every detail record under the master's current record, by a table lock
//             per detail table where one can be had and a record lock per record otherwise,
//             and appends the cursors to delete through, each after everything that depends
//             on it.  A record that depends on itself (a cycle) is refused.
// purgeFails  the abort path of a purge: hides the dialogs, ends and closes every cursor of
//             the list (releasing their locks), refuses the event with userError, restores
//             the retry period, turns trapping off, clears the error stack and (lMsg) says
//             the purge was aborted.  Always false.  The master cursor is not touched.
// genAction1  asks before changes to an existing record are saved; routes deletions into
//             cascoraUI.
// genAction2  explains a save refused for a duplicate key.
//
// For callers without a form (the command line), with no box, no dialog and no status line:
// cascoraPurgeTC
//             purges the record under the caller's cursor as cascoraTC does, with the same
//             gathering, locks and all-or-nothing delete.  Once everything is gathered and held
//             it reports each table (its full name, the full name of the table it was first
//             reached from, "" for the master's, and the number of its records that go),
//             then asks `confirm`; false releases everything and deletes nothing.  With an
//             archive directory, every record deleted is written there before the commit, one
//             file a table (FILE.csv for the table's file FILE, in the dump form, masters first),
//             and a purge whose archive cannot be written completely is rolled back.
//             onProgress(stage, done, total) counts records: "gathering" (total 0: not known
//             yet, every thousand records met), then "deleting", then "archiving".
//             dyOutcome gets "outcome" ("purged", "refused" when confirm said no, "aborted"),
//             and on a refusal "reason" and, when a lock refused it, "holder".
// cascoraPreviewTC
//             the same gathering under the same locks, reported, then released: nothing is
//             deleted.  "outcome" is "previewed" or "aborted"; onProgress sees "gathering".
//
// Every purge is all or nothing: the deletions run as one engine transaction of the master
// cursor's session, so an aborted purge has deleted nothing.  On every way out the purge holds
// no lock and no cursor of its own, and the retry period and error trapping are as it found
// them.  The result is true when the purge ran to its end.
//
// REQUIRES: cascoraUI and genAction1 are called from a method of a data-bound object;
// cascoraTC, cascora and lockRec get an open cursor standing on a record.
#pragma once

#include <functional>
#include <string>

#include "engine/cursor.h"
#include "rt/events.h"
#include "rt/values.h"

namespace purge {

using CascoraUISig = bool(rt::actionEvent& eventInfo, bool lMsg, bool lUI);
using CascoraTCSig = bool(engine::tCursor& tcSelf, bool lMsg, bool lUI);
using CascoraSig = bool(rt::actionEvent& eventInfo, engine::tCursor& tcSelf, bool lMsg, bool lUI);
using MsgCounterSig = void(rt::number CnMsg, const std::string& CstrVerb,
                           const std::string& CstrMsg, bool lMsg);
using LockRecSig = bool(engine::tCursor& tcToLock, bool lUI);
using GetDetailLocksSig = bool(engine::tCursor& tcMaster, rt::dynArray<bool>& dyTableLocks,
                               rt::array<engine::tCursor>& aryLockDetails,
                               rt::longInt& liDetailRecs, bool lMsg, bool lUI);
using PurgeFailsSig = bool(rt::actionEvent& eventInfo, engine::tCursor& tcSelf,
                           rt::array<engine::tCursor>& aryLockedDetails, rt::smallInt siOldRetry,
                           bool lMsg);
using GenActionSig = bool(rt::actionEvent& eventInfo);

using PurgeTableFn = void(const std::string& strTable, const std::string& strParent,
                          rt::longInt liRecords);
using PurgeProgressFn = void(const std::string& strStage, rt::longInt liDone, rt::longInt liTotal);
using CascoraPurgeTCSig = bool(engine::tCursor& tcSelf, const std::string& strArchiveDir,
                               const std::function<PurgeTableFn>& onTable,
                               const std::function<bool()>& confirm,
                               const std::function<PurgeProgressFn>& onProgress,
                               rt::dynArray<std::string>& dyOutcome);
using CascoraPreviewTCSig = bool(engine::tCursor& tcSelf,
                                 const std::function<PurgeTableFn>& onTable,
                                 const std::function<PurgeProgressFn>& onProgress,
                                 rt::dynArray<std::string>& dyOutcome);

}  // namespace purge
