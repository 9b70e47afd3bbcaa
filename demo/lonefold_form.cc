// Lonefold: farms and their animals, for one user.  It deletes a farm and its
// animals without the Cascora library and takes no locks of its own.
//
// Deleting a farm (FARM's action method, in edit mode, on dataDeleteRecord):
//  1. Ask "Delete?"; on anything but Yes refuse the event (userError).
//  2. Run the platform's delete now.
//  3. When the engine refused it because the farm has animals, ask "This Farm
//     has Animals!"; on Yes empty the animal frame's records (the engine
//     refuses an animal that still has feeds, and the empty changes nothing),
//     then delete the farm again through this same method, asking "Delete?"
//     once more.  A failed empty shows the engine's error.
#include <memory>
#include <string>

#include "farm_forms.h"
#include "rt/rt.h"

namespace {

using rt::ObjectKind;

const char kAskDelete[] =
    "Are you really, absolutely sure you "
    "want to delete this farm forever?";
const char kAskAnimals[] =
    "This farm has "
    "animals that belong to it.\n\nDeleting it means destroying all "
    "of its cute, cuddly, adorable, little animals as well.  Do you "
    "really want to wipe out the farm and animals?\n\n\tYes - "
    "Delete farm and animals\n\n\tNo - Cancel";

void build(rt::Form& f) {
  auto strPath = std::make_shared<std::string>();
  f.setTitle("Tamsel's Farm Animal Tracking System");
  f.setPageSize(7215, 3690);

  f.addTable("FARM.DB");
  f.addTable("ANIMAL.DB");
  f.addLink({"FARM.DB", "ANIMAL.DB", {"Name"}, {"Farm"}, ""});

  rt::UIObject& farm =
      demo::addObject(f, f.page(), ObjectKind::MultiRecord, "FARM", {103, 120, 7008, 1591});
  farm.bindTable("FARM.DB");
  farm.rows = 1;
  demo::addFarmRecord(f, farm, {150, 150, 6729, 1282});

  rt::UIObject& animal =
      demo::addTableFrame(f, "ANIMAL", "ANIMAL.DB", {1259, 1810, 4695, 1730}, 390, 210, 6);
  demo::addColumn(f, animal, "Name1", "Name", 105, 2550, "Animal's Name");
  demo::addColumn(f, animal, "Type", "Type", 2760, 1650, "Type");

  rt::UIObject& btnDelete = demo::addButton(f, "Delete", "Delete", {105, 2445, 915, 465});
  rt::UIObject& btnReload =
      demo::addButton(f, "ReloadData", "Reload\r\nData", {6197, 2445, 915, 465});

  // The page's open; open events of the page's objects pass through it too.
  f.page().onOpen = [strPath, &f](rt::Event& ev) {
    if (ev.target() == &f.page()) *strPath = demo::ownDirectory();
  };

  auto tcAnimal = std::make_shared<engine::tCursor>();
  farm.onAction = [tcAnimal, &farm, &animal](rt::actionEvent& eventInfo) {
    if (!farm.isEdit() || eventInfo.id() != rt::dataDeleteRecord) return;
    if (rt::msgQuestion("Delete?", kAskDelete) != "Yes") {
      eventInfo.setErrorCode(rt::userError);
      return;
    }
    rt::doDefault();
    if (eventInfo.errorCode() != engine::peDetailRecordsExist) return;
    if (rt::msgQuestion("This Farm has Animals!", kAskAnimals) != "Yes") return;
    // The refusal has been dealt with; what errorShow shows below is the empty's.
    engine::errorClear();
    // The cursor covers exactly the current farm's animals.
    if (!tcAnimal->attach(animal) || !tcAnimal->empty()) {
      rt::errorShow();
      return;
    }
    // Declined the second time: the farm stays, and its frame shows it without animals.
    if (!farm.deleteRecord()) animal.action(rt::dataRefresh);
  };

  btnDelete.onPushButton = [](rt::Event&) { rt::active().deleteRecord(); };
  demo::addHint(btnDelete, [](demo::Hint& h) {
    h.strTable = demo::hintTableName(rt::active(), h.aryTableName);
    return "Delete the current " + h.strTable + " record";
  });

  auto tb = std::make_shared<engine::table>();
  btnReload.onPushButton = [strPath, tb](rt::Event&) {
    demo::reloadData(*strPath, *tb, {{"Farm_bk", "Farm"}, {"Anml_bk", "Animal"}});
  };
  demo::addHint(btnReload,
                [](demo::Hint&) { return std::string("Add test data back to the source tables"); });
}

}  // namespace

DBKIT_FORM_MODULE("Lonefold", build)
