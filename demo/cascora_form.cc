// Cascora: the purge demo form.  Five linked frames over the farm tables, and
// every record deletion in them goes through the Cascora library, so deleting
// a farm, an animal or a feed deletes everything below it.
//
// Opening (the page's open, once):
//  1. strPath = drive and directory of this form's own file.
//  2. Open the library Cascora from strPath and keep it for the form's life.
//  3. If that fails: show the error and close the form.
// Deleting (the action method of FARM, ANIMAL, FEED, PORTION and FEEDING): a
// dataDeleteRecord goes to cascoraUI, which either refuses the event
// (userError) or purges and turns it into dataRefresh.  Everything else passes.
// Buttons act on the object that has the focus (`active`): pressing one does
// not move it.
#include <memory>
#include <string>
#include <vector>

#include "farm_forms.h"
#include "purge/cascora.h"
#include "rt/rt.h"

namespace {

using rt::ObjectKind;

// The form's variables, fresh for every open.
struct Vars {
  std::string strPath;  // this form's directory, ending in a separator
  rt::library lbPurge;  // the open Cascora library
};

void build(rt::Form& f) {
  auto v = std::make_shared<Vars>();
  f.setTitle("Cascora Demo (Tamsel's Data)");
  f.setPageSize(7215, 5475);

  f.addTable("FARM.DB");
  f.addTable("ANIMAL.DB");
  f.addTable("FEED.DB");
  f.addTable("PORTION.DB");
  f.addTable(":WORK:FEEDTIME.DB");
  const std::vector<std::string> feedKey = {"Farm", "Name", "No_Per_Freq", "Frequency"};
  f.addLink({"FARM.DB", "ANIMAL.DB", {"Name"}, {"Farm"}, ""});
  f.addLink({"ANIMAL.DB", "FEED.DB", {"Farm", "Name"}, {"Farm", "Name"}, ""});
  f.addLink({"FEED.DB", "PORTION.DB", feedKey, feedKey, "FeedLink"});
  f.addLink({"FEED.DB", ":WORK:FEEDTIME.DB", feedKey, feedKey, "FeedLink"});

  rt::UIObject& btnCurrent =
      demo::addButton(f, "DeleteCurrent", "Delete\r\nCurrent", {105, 42, 915, 465});
  rt::UIObject& btnAnimal =
      demo::addButton(f, "DeleteAnimal", "Delete\r\nAnimal", {2135, 42, 915, 465});
  rt::UIObject& btnPass =
      demo::addButton(f, "PassTCursor", "Pass\r\ntCursor", {4165, 42, 915, 465});
  rt::UIObject& btnReload =
      demo::addButton(f, "ReloadData", "Reload\r\nData", {6195, 42, 915, 465});

  rt::UIObject& farm =
      demo::addObject(f, f.page(), ObjectKind::MultiRecord, "FARM", {105, 570, 7008, 1516});
  farm.bindTable("FARM.DB");
  farm.rows = 1;
  demo::addFarmRecord(f, farm, {150, 120, 6729, 1282});

  rt::UIObject& animal =
      demo::addTableFrame(f, "ANIMAL", "ANIMAL.DB", {1259, 2097, 4695, 1108}, 390, 210, 3);
  demo::addColumn(f, animal, "Name1", "Name", 105, 2550, "Animal's Name");
  demo::addColumn(f, animal, "Type", "Type", 2760, 1650, "Type");

  rt::UIObject& feed =
      demo::addTableFrame(f, "FEED", "FEED.DB", {2257, 3201, 2700, 1109}, 391, 210, 3);
  demo::addColumn(f, feed, "Frequency", "Frequency", 105, 1020, "Frequency");
  demo::addColumn(f, feed, "No_Feedings", "No_Per_Freq", 1230, 1185, "# of Feedings");

  rt::UIObject& portion =
      demo::addTableFrame(f, "PORTION", "PORTION.DB", {15, 4306, 4665, 1109}, 390, 210, 3);
  demo::addColumn(f, portion, "Food", "Food", 105, 2310, "Food");
  demo::addColumn(f, portion, "Quantity", "Quantity", 2520, 990, "Quantity");
  demo::addColumn(f, portion, "Unit_of_Measure", "Unit_of_Measure", 3615, 765, "Unit");

  rt::UIObject& feeding =
      demo::addTableFrame(f, "FEEDING", ":WORK:FEEDTIME.DB", {4680, 4306, 2490, 1109}, 390, 210, 3);
  demo::addColumn(f, feeding, "When", "When", 105, 2100, "Feedings");

  // The page's open; open events of the page's objects pass through it too.
  f.page().onOpen = [v, &f](rt::Event& ev) {
    if (ev.target() != &f.page()) return;
    v->strPath = demo::ownDirectory();
    if (!v->lbPurge.open(v->strPath + "Cascora")) {
      rt::errorShow();
      rt::Runtime::instance().closeForm(f);
    }
  };

  // Every deletion in the five frames goes to the library, whose result the
  // event already carries.
  for (rt::UIObject* frame : {&farm, &animal, &feed, &portion, &feeding}) {
    frame->onAction = [v](rt::actionEvent& eventInfo) {
      if (eventInfo.id() == rt::dataDeleteRecord)
        v->lbPurge.call<purge::CascoraUISig>("cascoraUI", eventInfo, true, true);
    };
  }

  auto tb = std::make_shared<engine::table>();
  btnReload.onPushButton = [v, tb](rt::Event&) {
    demo::reloadData(v->strPath, *tb,
                     {{"Farm_bk", "Farm"},
                      {"Anml_bk", "Animal"},
                      {"Feed_bk", "Feed"},
                      {"Portn_bk", "Portion"},
                      {"FdTm_bk", "FeedTime"}});
  };
  demo::addHint(btnReload,
                [](demo::Hint&) { return std::string("Add test data back to the source tables"); });

  btnCurrent.onPushButton = [](rt::Event&) { rt::active().deleteRecord(); };
  demo::addHint(btnCurrent, [](demo::Hint& h) {
    h.strTable = demo::hintTableName(rt::active(), h.aryTableName);
    return "Delete the current " + h.strTable + " record";
  });

  auto tcDelete = std::make_shared<engine::tCursor>();
  btnPass.onPushButton = [v, tcDelete](rt::Event&) {
    if (!tcDelete->attach(rt::active())) {
      rt::errorShow();
      return;
    }
    v->lbPurge.call<purge::CascoraTCSig>("cascoraTC", *tcDelete, true, true);
  };
  demo::addHint(btnPass, [](demo::Hint& h) {
    h.strTable = demo::hintTableName(rt::active(), h.aryTableName);
    return "Delete the current " + h.strTable + " record by passing a tCursor";
  });

  btnAnimal.onPushButton = [&animal](rt::Event&) { animal.deleteRecord(); };
  demo::addHint(btnAnimal, [&animal](demo::Hint& h) {
    h.strTable = demo::hintTableName(animal, h.aryTableName);
    return "Delete the current " + h.strTable + " record";
  });
}

}  // namespace

DBKIT_FORM_MODULE("Cascora", build)
