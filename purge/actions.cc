// Two ready-made action handlers for data-bound objects, so that saving and deleting records
// behave alike across forms.  Each sees the calling object as `self`.
#include <string>

#include "engine/errors.h"
#include "library.h"
#include "rt/form.h"
#include "rt/runtime.h"

namespace purge {
namespace {

// Refuses the save so that the user goes on editing.  Any non-zero code refuses; this is the
// platform's 6.8 as a whole code.
constexpr int CnContinueEditing = 7;

}  // namespace

bool genAction1(State& st, rt::actionEvent& eventInfo) {
  rt::UIObject& self = rt::self();
  switch (eventInfo.id()) {
    case rt::dataPostRecord:
    case rt::dataUnlockRecord: {
      if (self.inserting()) return false;
      if (!self.touched()) return false;
      const std::string strResp = rt::msgYesNoCancel(
          "Save?", std::string("This record is about to be ") +
                       "saved.  Continue?\n\n\tYes - Save\n\tNo - Do NOT save and " +
                       "restore old record\n\tCancel - Continue making changes");
      if (strResp == "Yes") return true;
      if (strResp == "No") {
        self.action(rt::dataCancelRecord);
      } else if (strResp == "Cancel") {
        eventInfo.setErrorCode(CnContinueEditing);
      }
      return false;
    }
    case rt::dataDeleteRecord:
      cascoraUI(st, eventInfo, true, true);
      return false;
    default:
      return false;
  }
}

bool genAction2(State& st, rt::actionEvent& eventInfo) {
  switch (eventInfo.id()) {
    case rt::dataPostRecord:
    case rt::dataUnlockRecord:
      if (eventInfo.errorCode() == engine::peKeyViol) {
        rt::msgStop("Duplicate", std::string("A record with this value already exists ") +
                                     "in this table.  It cannot be saved again.");
      }
      return false;
    default:
      return false;
  }
}

}  // namespace purge
