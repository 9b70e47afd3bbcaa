// A form over two linked tables, Master and Detail, for the run time's tests.
// MASTER is a one-record object, DETAIL a table frame restricted to the
// current master.  DETAIL's action records the ids it sees in the environment
// string "actions", and refuses a delete while "refuse" is "yes".
#include <string>

#include "rt/rt.h"

namespace {

void build(rt::Form& f) {
  f.setTitle("Data");
  f.setPageSize(7000, 5000);
  f.addTable("Master");
  f.addTable("Detail");
  f.addLink({"Master", "Detail", {"Name"}, {"Master"}, ""});
  rt::UIObject& page = f.page();

  rt::UIObject& master = f.add(page, rt::ObjectKind::MultiRecord, "MASTER", {100, 100, 6000, 1000});
  master.bindTable("Master");
  rt::UIObject& rec = f.add(master, rt::ObjectKind::Record, "", {50, 50, 5900, 900});
  f.add(rec, rt::ObjectKind::Field, "Name", {10, 10, 3000, 400}).bindField("Name");
  f.add(rec, rt::ObjectKind::Field, "Size", {3100, 10, 2000, 400}).bindField("Size");

  rt::UIObject& detail = f.add(page, rt::ObjectKind::TableFrame, "DETAIL", {100, 1200, 6000, 2000});
  detail.bindTable("Detail");
  detail.rows = 3;
  rt::UIObject& row = f.add(detail, rt::ObjectKind::Record, "", {0, 390, 6000, 210});
  f.add(row, rt::ObjectKind::Field, "Item1", {105, 0, 2500, 210}).bindField("Item");
  f.add(row, rt::ObjectKind::Field, "Qty", {2700, 0, 1000, 210}).bindField("Qty");

  detail.onAction = [](rt::actionEvent& ev) {
    rt::writeEnvironmentString(
        "actions", rt::readEnvironmentString("actions") + rt::actionIdName(ev.id()) + ";");
    if (ev.id() == rt::dataDeleteRecord && rt::readEnvironmentString("refuse") == "yes")
      ev.setErrorCode(rt::userError);
  };

  rt::UIObject& del = f.add(page, rt::ObjectKind::Button, "btnDelete", {100, 3300, 900, 400});
  del.label = "Delete\r\nCurrent";
  del.onPushButton = [](rt::Event&) { rt::active().deleteRecord(); };
  del.onMouseEnter = [](rt::Event&) {
    rt::dynArray<std::string> parts;
    rt::splitFullFileName(rt::active().tableName(), parts);
    rt::message("Delete the current " + rt::lower(parts["Name"]) + " record");
  };
  del.onMouseExit = [](rt::Event&) { rt::message(""); };
}

}  // namespace

DBKIT_FORM_MODULE("Data", build)
