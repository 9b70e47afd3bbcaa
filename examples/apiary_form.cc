// Apiary: apiaries and the hives kept at each, over two linked tables.  Every
// deletion goes through the kit's Cascora library, so deleting an apiary
// deletes its hives with it, after asking and after locking all of them.
//
// Opening: strPath = this form's own directory; the Cascora library is opened
// from there and kept for the form's life.  When it cannot be opened, the
// error is shown and the form closes.
// Deleting: the action method of APIARY and of HIVE hands dataDeleteRecord to
// cascoraUI, which either refuses the event or purges and turns it into a
// refresh.  The buttons act on the object that has the focus.
#include <memory>
#include <string>

#include "purge/cascora.h"
#include "rt/rt.h"

namespace {

using rt::ObjectKind;

// The form's variables: fresh for every open of the form.
struct Vars {
  std::string strPath;  // this form's directory, ending in a separator
  rt::library lbPurge;  // the open Cascora library
};

std::string ownDirectory() {
  std::string strDrive, strPath, strFile, strExt;
  rt::splitFullFileName(rt::getFileName(), strDrive, strPath, strFile, strExt);
  return strDrive + strPath;
}

// A field object showing the table field of the same name, with a label.
void addField(rt::Form& f, rt::UIObject& record, const std::string& field, const std::string& label,
              rt::Geometry g) {
  rt::UIObject& o = f.add(record, ObjectKind::Field, field, g);
  o.bindField(field);
  o.label = label;
}

rt::UIObject& addButton(rt::Form& f, const std::string& name, const std::string& label,
                        rt::Geometry g, const std::string& hint) {
  rt::UIObject& b = f.add(f.page(), ObjectKind::Button, name, g);
  b.label = label;
  b.setText(label);
  b.onMouseEnter = [hint](rt::Event&) { rt::message(hint); };
  b.onMouseExit = [](rt::Event&) { rt::message(""); };
  return b;
}

void build(rt::Form& f) {
  auto v = std::make_shared<Vars>();
  f.setTitle("Apiaries");
  f.setPageSize(6600, 3600);

  // The data model: each apiary's hives are the Hive records whose Apiary
  // field equals the apiary's Name.
  f.addTable("APIARY.DB");
  f.addTable("HIVE.DB");
  f.addLink({"APIARY.DB", "HIVE.DB", {"Name"}, {"Apiary"}, ""});

  rt::UIObject& btnDelete = addButton(f, "DeleteCurrent", "Delete\r\nCurrent", {120, 60, 1200, 480},
                                      "Delete the current record and everything under it");
  rt::UIObject& btnCount = addButton(f, "CountHives", "Count\r\nHives", {1440, 60, 1200, 480},
                                     "How many hives the current apiary keeps");

  // One apiary at a time: its name and town.
  rt::UIObject& apiary = f.add(f.page(), ObjectKind::MultiRecord, "APIARY", {120, 660, 6360, 720});
  apiary.bindTable("APIARY.DB");
  rt::UIObject& rec = f.add(apiary, ObjectKind::Record, "ApiaryRecord", {60, 60, 6240, 600});
  addField(f, rec, "Name", "Apiary : ", {60, 60, 3600, 405});
  addField(f, rec, "Town", "Town : ", {3780, 60, 2400, 405});

  // Its hives: a table frame of five rows under a heading row.
  rt::UIObject& hive = f.add(f.page(), ObjectKind::TableFrame, "HIVE", {120, 1500, 4200, 1590});
  hive.bindTable("HIVE.DB");
  hive.rows = 5;
  hive.headingHeight = 390;
  hive.rowHeight = 240;
  rt::UIObject& row = f.add(hive, ObjectKind::Record, "HiveRecord", {0, 390, 4200, 240});
  struct Column {
    const char* field;
    const char* heading;
    rt::longInt x, w;
  };
  for (const Column& c : {Column{"Number", "Hive", 105, 900}, Column{"Queen", "Queen", 1110, 1800},
                          Column{"Frames", "Frames", 3015, 1080}}) {
    f.add(hive, ObjectKind::Text, std::string("txt") + c.field, {c.x, 0, c.w, 390})
        .setText(c.heading);
    f.add(row, ObjectKind::Field, c.field, {c.x, 0, c.w, 240}).bindField(c.field);
  }

  // The page's open; the open events of its objects pass through here too.
  f.page().onOpen = [v, &f](rt::Event& ev) {
    if (ev.target() != &f.page()) return;
    v->strPath = ownDirectory();
    if (!v->lbPurge.open(v->strPath + "Cascora")) {
      rt::errorShow();
      rt::Runtime::instance().closeForm(f);
    }
  };

  for (rt::UIObject* frame : {&apiary, &hive}) {
    frame->onAction = [v](rt::actionEvent& eventInfo) {
      if (eventInfo.id() == rt::dataDeleteRecord)
        v->lbPurge.call<purge::CascoraUISig>("cascoraUI", eventInfo, true, true);
    };
  }

  btnDelete.onPushButton = [](rt::Event&) { rt::active().deleteRecord(); };

  btnCount.onPushButton = [&hive, &f](rt::Event&) {
    engine::tCursor tc;
    if (!tc.attach(hive)) {  // the frame's cursor: the current apiary's hives
      rt::errorShow();
      return;
    }
    rt::msgInfo("Hives of " + f.find("Name")->value().asString(), tc.nRecords());
  };
}

}  // namespace

DBKIT_FORM_MODULE("Apiary", build)
