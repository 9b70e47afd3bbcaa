// Quorrin: how far do record locks go through one secondary session, with a
// warning before the 65th?
//
// 1. Open session "NewSess" and a database on it; open the scan cursor on
//    "FeedTime" in the working directory (a failure ends the run).
// 2. For each record n, in order: open one more cursor on "FeedTime" through
//    the database (a failure ends the run), put it into edit mode, move it to
//    record n, show n on the status line, warn with "Get Ready!" at record 65,
//    and lock the record (a failure ends the run).  No cursor is closed, so
//    the locks pile up.
// 3. Nothing follows: no data changes, and the locks are let go only when the
//    run's variables go at its end.
#include <string>

#include "engine/engine.h"
#include "rt/module.h"
#include "rt/runtime.h"
#include "rt/values.h"

namespace {

using engine::database;
using engine::session;
using engine::tCursor;
using rt::longInt;

constexpr longInt CnWarnAt = 65;

const char* const CstrWarnTitle = "Get Ready!";
const char* const CstrWarn =
    "64 record locks have been obtained using tCursors opened through a secondary session.  "
    "Attempting to place the 65th lock in the table using another tCursor referencing the same "
    "session results in a GP error.  The GP error happens right after the completion of the "
    "first statement following the record lock attempt.  It is going to happen here right after "
    "you close the errorShow dialog.  It is very consistent and it sucks.\n\n"
    "It does not happen when opening tCursors in the default session";

void run(rt::Event&) {
  // Declared in this order so that the record cursors go first at the end.
  longInt siSes = 1;          // the one session's index
  rt::array<session> arySes;  // the session "NewSess"
  database db;                // on that session
  tCursor tc;                 // the scan cursor, default session
  rt::array<tCursor> aryTC;   // element i: the cursor for record i

  arySes.grow(1);
  arySes[siSes].open("NewSess");
  db.open(arySes[siSes]);
  if (!tc.open("FeedTime")) {
    rt::errorShow();
    return;
  }

  tc.scan([&](tCursor&) {
    aryTC.grow(1);
    tCursor& tcRec = aryTC[tc.recNo()];
    if (!tcRec.open("FeedTime", db)) {
      rt::errorShow();
      return engine::ScanStep::QuitLoop;
    }
    tcRec.edit();
    tcRec.moveToRecord(tc.recNo());
    rt::message(tc.recNo());
    if (tc.recNo() == CnWarnAt) rt::msgInfo(CstrWarnTitle, CstrWarn);
    if (!tcRec.lockRecord()) {
      rt::errorShow();
      return engine::ScanStep::QuitLoop;
    }
    return engine::ScanStep::Loop;
  });
}

void build(rt::Script& s) { s.run = run; }

}  // namespace

DBKIT_SCRIPT_MODULE("Quorrin", build)
