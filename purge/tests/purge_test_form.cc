// A small form for the library's tests: one table frame over the master table named by the
// environment string "purgeTestTable", whose deletions go to the Cascora library named by
// "purgeTestLib".  "purgeTestFlags" gives lMsg and lUI ("11", "10", ...); "purgeTestHandler"
// set to "genAction" routes every action through genAction1, then genAction2.
#include <memory>
#include <string>

#include "purge/cascora.h"
#include "rt/rt.h"

namespace {

void build(rt::Form& f) {
  f.setTitle("PurgeTest");
  const std::string table = rt::readEnvironmentString("purgeTestTable");
  f.addTable(table);
  auto lb = std::make_shared<rt::library>();
  rt::UIObject& frame = f.add(f.page(), rt::ObjectKind::TableFrame, "MASTER", {0, 0, 6000, 2000});
  frame.bindTable(table);
  frame.rows = 5;
  rt::UIObject& rec = f.add(frame, rt::ObjectKind::Record, "RECORD", {0, 0, 6000, 300});
  rt::UIObject& name = f.add(rec, rt::ObjectKind::Field, "Name", {0, 0, 3000, 300});
  name.bindField(rt::readEnvironmentString("purgeTestField"));

  f.onOpen = [lb](rt::Event& ev) {
    if (!ev.isPreFilter()) lb->open(rt::readEnvironmentString("purgeTestLib"));
  };
  frame.onAction = [lb](rt::actionEvent& ev) {
    const std::string flags = rt::readEnvironmentString("purgeTestFlags");
    const bool lMsg = flags.size() < 1 || flags[0] == '1';
    const bool lUI = flags.size() < 2 || flags[1] == '1';
    if (rt::readEnvironmentString("purgeTestHandler") == "genAction") {
      const bool lSave = lb->call<purge::GenActionSig>("genAction1", ev);
      rt::writeEnvironmentString("purgeTestResult", lSave ? "true" : "false");
      if (ev.id() == rt::dataPostRecord || ev.id() == rt::dataUnlockRecord) {
        if (ev.errorCode() == 0) rt::doDefault();
        lb->call<purge::GenActionSig>("genAction2", ev);
      }
      return;
    }
    if (ev.id() == rt::dataDeleteRecord) {
      const bool lDone = lb->call<purge::CascoraUISig>("cascoraUI", ev, lMsg, lUI);
      rt::writeEnvironmentString("purgeTestResult", lDone ? "true" : "false");
    }
  };
}

}  // namespace

DBKIT_FORM_MODULE("PurgeTest", build)
