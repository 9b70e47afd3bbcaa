// Trapmere: how many record locks do cursors opened through secondary
// sessions get, when a new session is opened only once the engine says the
// current one has reached its record-lock limit?
//
// 1. Open the scan cursor on "Feeding" beside this script (a failure ends the
//    run), turn error trapping on, open session "1" and the database on it.
// 2. For each record n, in order, in a try block: open one more cursor on the
//    table through the database, move it to record n, put it into edit mode
//    and lock the record.  No cursor is closed, so the locks pile up.
// 3. When the block fails, walk the error stack from the top:
//    - peRecLockLimit: close the database, open the next session and the
//      database on it, show its number in a "Session" box and run the block
//      again for the same record;
//    - peTCursorErr: pass over it;
//    - anything else: show the error stack and end the run.
//    A stack that runs out ends the run with no message.
// 4. Report the number of record cursors, then delete each record through its
//    cursor; the cursors stay open.
//
// Bound: a session that has just been opened and is refused its very first
// lock with peRecLockLimit shows that another session will not help, so the
// error stack is shown and the run ends (nothing deleted); so it does when a
// further session would exceed CnMaxSessions.
//
// The script's variables live until the run time closes the script, so the
// record cursors, the sessions and the database outlive the run.  Trapping is
// on until the run ends, and set back to what it was on every way out.
#include <memory>
#include <string>

#include "engine/engine.h"
#include "rt/module.h"
#include "rt/runtime.h"
#include "rt/values.h"
#include "trap_walk.h"

namespace {

using engine::database;
using engine::session;
using engine::tCursor;
using rt::longInt;
using rt::smallInt;

// The most sessions one run opens (see docs/probes.md).
constexpr smallInt CnMaxSessions = 1000;

struct Vars {
  tCursor tc;                 // the scan cursor, default session
  rt::array<tCursor> aryTC;   // element i: the cursor for record i
  rt::array<session> arySes;  // element k: session k
  database db;                // the database on the current session
  smallInt siSes = 0;         // the current session's number
  longInt liRecLocks = 0;     // the deleting loop's index
  bool lSesUnproven = false;  // the current session has not been granted a lock yet
};

// Opens session siSes (set by the caller) and the database on it.
void anotherSes(Vars& v) {
  v.arySes.grow(1);
  v.arySes[v.siSes].open(rt::string(v.siSes));
  v.db.open(v.arySes[v.siSes]);
  v.lSesUnproven = true;
}

class TrappingOn {
 public:
  TrappingOn() : previous_(engine::errorTrapOnWarnings(true)) {}
  ~TrappingOn() { engine::errorTrapOnWarnings(previous_); }
  TrappingOn(const TrappingOn&) = delete;
  TrappingOn& operator=(const TrappingOn&) = delete;

 private:
  bool previous_;
};

void run(Vars& v) {
  std::string strDrive, strPath, strFile, strExt;
  rt::splitFullFileName(rt::getFileName(), strDrive, strPath, strFile, strExt);
  if (!v.tc.open(strDrive + strPath + "Feeding")) {
    rt::errorShow();
    return;
  }
  TrappingOn trapping;
  v.siSes = 1;
  anotherSes(v);

  bool lEnded = false;
  v.tc.scan([&](tCursor& tc) {
    v.aryTC.grow(1);
    for (;;) {  // each pass is one run of the try block; `continue` is retry
      try {
        tCursor& tcRec = v.aryTC[tc.recNo()];
        tcRec.open(tc.tableName(), v.db);
        tcRec.moveToRecord(tc.recNo());
        tcRec.edit();
        tcRec.lockRecord();
        v.lSesUnproven = false;
        return engine::ScanStep::Loop;
      } catch (const engine::Trap&) {
        switch (probes::walkTrappedErrors()) {
          case probes::TrapVerdict::LockLimit:
            if (v.lSesUnproven || v.siSes >= CnMaxSessions) break;  // no session will help
            engine::errorPop();  // dealt with: a later walk must not meet it again
            v.siSes += 1;
            v.db.close();
            anotherSes(v);
            rt::msgInfo("Session", v.siSes);
            continue;
          case probes::TrapVerdict::Other:
            break;
          case probes::TrapVerdict::Empty:
            lEnded = true;
            return engine::ScanStep::QuitLoop;
        }
        rt::errorShow();
        lEnded = true;
        return engine::ScanStep::QuitLoop;
      }
    }
  });
  if (lEnded) return;

  rt::msgInfo("Number of tCursors", v.aryTC.size());
  for (v.liRecLocks = 1; v.liRecLocks <= v.aryTC.size(); ++v.liRecLocks)
    v.aryTC[v.liRecLocks].deleteRecord();
}

void build(rt::Script& s) {
  auto vars = std::make_shared<Vars>();
  s.run = [vars](rt::Event&) { run(*vars); };
}

}  // namespace

DBKIT_SCRIPT_MODULE("Trapmere", build)
