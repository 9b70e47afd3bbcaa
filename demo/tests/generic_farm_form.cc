// A test form over the farm tables whose farm and animal frames route every
// action through the Cascora library's ready-made handlers: genAction1 before
// the default (asks "Save?", hands deletions to the purge), the default when
// the event is still open, and genAction2 after it (the duplicate-key box).
#include <memory>
#include <string>

#include "farm_forms.h"
#include "purge/cascora.h"
#include "rt/rt.h"

namespace {

void build(rt::Form& f) {
  auto lb = std::make_shared<rt::library>();
  f.setTitle("Generic Farm Handlers");
  f.setPageSize(7215, 3690);
  f.addTable("FARM.DB");
  f.addTable("ANIMAL.DB");
  f.addLink({"FARM.DB", "ANIMAL.DB", {"Name"}, {"Farm"}, ""});

  rt::UIObject& farm =
      demo::addObject(f, f.page(), rt::ObjectKind::MultiRecord, "FARM", {103, 120, 7008, 1591});
  farm.bindTable("FARM.DB");
  demo::addFarmRecord(f, farm, {150, 150, 6729, 1282});
  rt::UIObject& animal =
      demo::addTableFrame(f, "ANIMAL", "ANIMAL.DB", {1259, 1810, 4695, 1730}, 390, 210, 6);
  demo::addColumn(f, animal, "Name1", "Name", 105, 2550, "Animal's Name");
  demo::addColumn(f, animal, "Type", "Type", 2760, 1650, "Type");

  f.page().onOpen = [lb, &f](rt::Event& ev) {
    if (ev.target() != &f.page()) return;
    if (!lb->open(demo::ownDirectory() + "Cascora")) {
      rt::errorShow();
      rt::Runtime::instance().closeForm(f);
    }
  };
  for (rt::UIObject* frame : {&farm, &animal}) {
    frame->onAction = [lb](rt::actionEvent& eventInfo) {
      lb->call<purge::GenActionSig>("genAction1", eventInfo);
      const bool lSaving =
          eventInfo.id() == rt::dataPostRecord || eventInfo.id() == rt::dataUnlockRecord;
      if (!lSaving) return;
      if (eventInfo.errorCode() == 0) rt::doDefault();
      lb->call<purge::GenActionSig>("genAction2", eventInfo);
    };
  }
}

}  // namespace

DBKIT_FORM_MODULE("GenericFarm", build)
