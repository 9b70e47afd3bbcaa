// The Cascora library's entry points and the frame of a purge.
//
// The frame (cascora):
//   1. Ask "Delete?" (with lUI); "No" refuses the event and changes nothing.
//   2. Hold the retry period at 0, so that a lock conflict fails at once, and try a plain
//      delete of the master record with trapping on.
//   3. When the engine refuses it, walk the error stack: peDetailRecordsExist runs the detail
//      purge (detail_purge.cc), any other code is shown in an "Error" box.
//   4. Leave batch mode, restore the retry period and trapping, turn the event into
//      dataRefresh and report "Purge of ... completed".  A master that could not be deleted
//      ends in the abort path instead, so that no failure is ever reported as done.
#include <string>

#include "engine/errors.h"
#include "engine/session.h"
#include "library.h"
#include "purge/cascora.h"
#include "rt/form.h"
#include "rt/module.h"
#include "rt/runtime.h"

namespace purge {

KeepErrorStack::KeepErrorStack() : saved_(engine::errorStack()) {}

void KeepErrorStack::restore() const {
  engine::errorClear();
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    engine::pushError(it->code, it->message);
}

KeepErrorStack::~KeepErrorStack() {
  if (!dismissed_) restore();
}

void quietly(const std::function<void()>& body) {
  KeepErrorStack keep;
  const bool trapping = engine::errorTrapOnWarnings(false);
  try {
    body();
  } catch (const engine::Trap&) {
  }
  engine::errorTrapOnWarnings(trapping);
}

ReleasesAtOnce::ReleasesAtOnce(const engine::tCursor& tc) {
  if (!tc.isAssigned()) return;
  s_ = tc.owner();
  s_->holdReleases();
}

void ReleasesAtOnce::send() {
  if (!s_) return;
  // A release that does not reach the server now goes with the session's next statement
  // there, or with the session: the purge's outcome stands either way.
  quietly([&] { s_->sendReleases(); });
  s_.reset();
}

RestoreOnExit::RestoreOnExit()
    : retry_(engine::retryPeriod()), trapping_(engine::errorTrapping()) {}

RestoreOnExit::~RestoreOnExit() {
  engine::setRetryPeriod(retry_);
  engine::errorTrapOnWarnings(trapping_);
}

void giveBackCursor(engine::tCursor& tc, bool wasEdit) {
  quietly([&] {
    tc.setBatchOff();
    if (tc.hasRecordLock()) tc.unlockRecord();
    if (!wasEdit && tc.isEdit()) tc.endEdit();
  });
}

void setMasterNames(State& st, const engine::tCursor& tc) {
  st.strFullMaster = tc.tableName();
  rt::splitFullFileName(tc.tableName(), st.dyTable);
  st.strMaster = rt::format("cc", rt::lower(st.dyTable["Name"]));
}

void msgCounter(rt::number CnMsg, const std::string& CstrVerb, const std::string& CstrMsg,
                bool lMsg) {
  if (!lMsg || !(CnMsg > 0)) return;
  rt::message(rt::lTrim(rt::string(rt::format("W20", CnMsg))) + " " + CstrVerb +
              (CnMsg == 1 ? "" : "s") + " " + CstrMsg);
}

bool cascoraUI(State& st, rt::actionEvent& eventInfo, bool lMsg, bool lUI) {
  RestoreOnExit restore;
  rt::UIObject& self = rt::self();
  if (self.isDataBound() && self.recordStatus("New") && !self.recordStatus("Modified")) {
    return true;  // nothing stored to purge: the event's default goes ahead
  }
  if (self.isDataBound() && !self.isEdit()) self.edit();

  // The library's own cursor on the object's record, closed whatever the purge's outcome.
  engine::tCursor tcSelf;
  auto closeSelf = [&] {
    quietly([&] {
      if (tcSelf.isAssigned()) {
        tcSelf.endEdit();
        tcSelf.close();
      }
    });
  };
  if (!tcSelf.attach(self)) {
    rt::errorShow();
    eventInfo.setErrorCode(rt::userError);
    return false;
  }
  // The names must be this master's before a lock conflict is reported against them.
  setMasterNames(st, tcSelf);
  tcSelf.setBatchOn();
  const bool lUnlocked = self.unlockRecord();
  const bool lLocked = lockRec(st, tcSelf, lUI);
  if (!lUnlocked || !lLocked) {
    eventInfo.setErrorCode(rt::userError);
    closeSelf();
    return false;
  }
  const bool lResult = cascora(st, eventInfo, tcSelf, lMsg, lUI);
  closeSelf();
  return lResult;
}

bool cascoraTC(State& st, engine::tCursor& tcSelf, bool lMsg, bool lUI) {
  RestoreOnExit restore;
  const bool wasEdit = tcSelf.isEdit();
  auto giveBack = [&] { giveBackCursor(tcSelf, wasEdit); };
  if (tcSelf.isAssigned()) setMasterNames(st, tcSelf);
  tcSelf.setBatchOn();
  if (!lockRec(st, tcSelf, lUI)) {
    giveBack();
    return false;
  }
  const bool lResult = cascora(st, st.aeBogus, tcSelf, lMsg, lUI);
  giveBack();
  return lResult;
}

bool cascora(State& st, rt::actionEvent& eventInfo, engine::tCursor& tcSelf, bool lMsg, bool lUI) {
  RestoreOnExit restore;
  setMasterNames(st, tcSelf);
  const std::string strMasterLower = rt::lower(*st.strMaster);
  if (lUI &&
      rt::msgQuestion("Delete?", "Are you really, absolutely sure you want " +
                                     std::string("to delete this ") + strMasterLower +
                                     " record?\n\n\tYes - Delete\n\n\tNo - Cancel") == "No") {
    eventInfo.setErrorCode(rt::userError);
    return false;
  }

  Purge p(st, eventInfo, tcSelf, lMsg, lUI);
  p.siOldRetry = static_cast<rt::smallInt>(engine::retryPeriod());
  engine::setRetryPeriod(0);

  engine::errorTrapOnWarnings(true);
  bool lDeleted = false;
  try {
    lDeleted = tcSelf.deleteRecord();
  } catch (const engine::Trap&) {
  }

  if (!lDeleted) {
    // The walk over what the refused delete left on the stack.
    bool lDetailsDone = false;
    while (engine::errorCode() != engine::peOK) {
      const int code = engine::errorCode();
      if (code == engine::peTCursorErr) {
        // the generic code beside a specific one
      } else if (code == engine::peDetailRecordsExist) {
        if (!lDetailsDone) {
          lDetailsDone = true;
          if (!detailPurge(p)) return false;
          lDeleted = true;
          // The master is gone; what the stack holds now is not the refused delete's.
          engine::errorClear();
          break;
        }
      } else {
        std::string strError;
        engine::constantValuetoName("Errors", code, strError);
        strError += " - " + engine::errorMessage();
        rt::msgStop("Error", strError);
      }
      engine::errorPop();
    }
  }
  if (!lDeleted) return purgeFails(p);  // the master is still there: not "completed"

  quietly([&] { tcSelf.setBatchOff(); });
  engine::setRetryPeriod(p.siOldRetry);
  engine::errorTrapOnWarnings(false);
  eventInfo.setID(rt::dataRefresh);
  rt::message("Purge of " + strMasterLower + " record " +
              (p.liDetailRecs > 0 ? "and details " : "") + "completed");
  return true;
}

namespace {

void build(rt::Library& lib) {
  auto st = std::make_shared<State>();
  lib.onOpen = [st] {
    std::string strDrive, strPath, strFile, strExt;
    rt::splitFullFileName(rt::getFileName(), strDrive, strPath, strFile, strExt);
    st->strLibPath = strDrive + strPath;
  };
  // Dialog forms that are open stay open; only locks left by a direct getDetailLocks call go.
  lib.onClose = [st] { releaseTableLocks(*st); };

  lib.addMethod<CascoraUISig>("cascoraUI", [st](rt::actionEvent& ev, bool lMsg, bool lUI) {
    return cascoraUI(*st, ev, lMsg, lUI);
  });
  lib.addMethod<CascoraTCSig>("cascoraTC", [st](engine::tCursor& tc, bool lMsg, bool lUI) {
    return cascoraTC(*st, tc, lMsg, lUI);
  });
  lib.addMethod<CascoraSig>("cascora", [st](rt::actionEvent& ev, engine::tCursor& tc, bool lMsg,
                                            bool lUI) { return cascora(*st, ev, tc, lMsg, lUI); });
  lib.addMethod<MsgCounterSig>(
      "msgCounter", [](rt::number n, const std::string& verb, const std::string& msg, bool lMsg) {
        msgCounter(n, verb, msg, lMsg);
      });
  lib.addMethod<LockRecSig>("lockRec",
                            [st](engine::tCursor& tc, bool lUI) { return lockRec(*st, tc, lUI); });
  lib.addMethod<GetDetailLocksSig>(
      "getDetailLocks", [st](engine::tCursor& tcMaster, rt::dynArray<bool>& dyTableLocks,
                             rt::array<engine::tCursor>& aryLockDetails, rt::longInt& liDetailRecs,
                             bool lMsg, bool lUI) {
        return getDetailLocks(*st, tcMaster, dyTableLocks, aryLockDetails, liDetailRecs, lMsg, lUI);
      });
  lib.addMethod<PurgeFailsSig>(
      "purgeFails", [st](rt::actionEvent& ev, engine::tCursor& tc, aryTC& aryLockedDetails,
                         rt::smallInt siOldRetry, bool lMsg) {
        // Its report names the master it is given.
        if (tc.isAssigned()) setMasterNames(*st, tc);
        Purge p(*st, ev, tc, lMsg, false);
        p.siOldRetry = siOldRetry;
        std::swap(p.aryLockedDetails, aryLockedDetails);
        const bool lResult = purgeFails(p);
        std::swap(p.aryLockedDetails, aryLockedDetails);
        return lResult;
      });
  lib.addMethod<GenActionSig>("genAction1",
                              [st](rt::actionEvent& ev) { return genAction1(*st, ev); });
  lib.addMethod<GenActionSig>("genAction2",
                              [st](rt::actionEvent& ev) { return genAction2(*st, ev); });
  addCommandMethods(lib, st);
}

}  // namespace
}  // namespace purge

DBKIT_LIBRARY_MODULE("Cascora", purge::build)
