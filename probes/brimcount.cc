// Brimcount: how many record locks do cursors opened through secondary
// sessions get, when a new session is opened every 65 records?
//
// 1. Open the scan cursor on "Feeding" beside this script (a failure ends the
//    run), then session "1" and a database on it.
// 2. For each record n, in order: show n on the status line; at n = 65, 130,
//    195, ... open the next session and its database; open one more cursor on
//    the table through the newest database, move it to record n, put it into
//    edit mode and lock the record.  No cursor is closed, so the locks pile
//    up.  A failed open or lock is shown and the scan goes on; a failed move
//    is shown and ends the run.
// 3. Report how many record cursors there are, then delete each record through
//    its cursor and close the cursor, showing any failure and going on.
//
// The script's variables live until the run time closes the script, so the
// scan cursor, the sessions and their databases outlive the run.
#include <memory>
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

// Records 1 to 64 go through session 1; a new session starts at every
// multiple of this number.
constexpr longInt CnSessionEvery = 65;

const char* const CstrCountTitle = "Number of tCursors";
const char* const CstrCountBefore = "There are ";
const char* const CstrCountAfter =
    " tCursors locked on the table.  As soon as one is closed it results in a GP error.  Just "
    "letting them be released from memory results in a GP  when the script ends.\n\n"
    "Conclusion : Opening this number of tCursors using secondary sessions is far too unstable "
    "to use.";

struct Vars {
  tCursor tc;                 // the scan cursor, default session
  rt::array<tCursor> aryTC;   // element i: the cursor for record i
  rt::array<session> arySes;  // element k: session k
  rt::array<database> aryDb;  // element k: the database on session k
  longInt liSes = 0;          // the newest session's number
  longInt liRecLocks = 0;     // the closing loop's index
};

void anotherSes(Vars& v) {
  v.liSes += 1;
  v.arySes.grow(1);
  v.arySes[v.liSes].open(rt::string(v.liSes));
  v.aryDb.grow(1);
  v.aryDb[v.liSes].open(v.arySes[v.liSes]);
}

void run(Vars& v) {
  std::string strDrive, strPath, strFile, strExt;
  rt::splitFullFileName(rt::getFileName(), strDrive, strPath, strFile, strExt);
  if (!v.tc.open(strDrive + strPath + "Feeding")) {
    rt::errorShow();
    return;
  }
  v.liSes = 0;
  anotherSes(v);

  bool lEnded = false;
  v.tc.scan([&](tCursor& tc) {
    v.aryTC.grow(1);
    longInt n = tc.recNo();
    rt::message(n);
    if (n > 64 && n % CnSessionEvery == 0) anotherSes(v);
    tCursor& tcRec = v.aryTC[n];
    if (!tcRec.open(tc.tableName(), v.aryDb[v.liSes])) rt::errorShow();
    if (!tcRec.moveToRecord(n)) {
      rt::errorShow();
      lEnded = true;
      return engine::ScanStep::QuitLoop;
    }
    tcRec.edit();
    if (!tcRec.lockRecord()) rt::errorShow();
    return engine::ScanStep::Loop;
  });
  if (lEnded) return;

  rt::msgInfo(CstrCountTitle, CstrCountBefore + rt::string(v.aryTC.size()) + CstrCountAfter);
  for (v.liRecLocks = 1; v.liRecLocks <= v.aryTC.size(); ++v.liRecLocks) {
    if (!v.aryTC[v.liRecLocks].deleteRecord()) rt::errorShow();
    if (!v.aryTC[v.liRecLocks].close()) rt::errorShow();
  }
}

void build(rt::Script& s) {
  auto vars = std::make_shared<Vars>();
  s.run = [vars](rt::Event&) { run(*vars); };
}

}  // namespace

DBKIT_SCRIPT_MODULE("Brimcount", build)
