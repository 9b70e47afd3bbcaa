// Deskprobe: a small form for the desktop's tests.  A herd (one record at a
// time) with its calves in a table frame below, and one button whose hint and
// press go to the status line.
#include "rt/rt.h"

namespace {

using rt::ObjectKind;

void build(rt::Form& f) {
  f.setTitle("Deskprobe");
  f.setPageSize(6000, 3300);
  f.addTable("HERD.DB");
  f.addTable("CALF.DB");
  f.addLink({"HERD.DB", "CALF.DB", {"Name"}, {"Herd"}, ""});
  rt::UIObject& page = f.page();

  rt::UIObject& hello = f.add(page, ObjectKind::Button, "btnHello", {105, 42, 915, 465});
  hello.label = "Say\r\nHello";
  hello.onMouseEnter = [](rt::Event&) { rt::message("Say hello to the herd"); };
  hello.onMouseExit = [](rt::Event&) { rt::message(""); };
  hello.onPushButton = [](rt::Event&) { rt::message("Hello from " + rt::active().name()); };

  rt::UIObject& herd = f.add(page, ObjectKind::MultiRecord, "HERD", {105, 570, 5700, 900});
  herd.bindTable("HERD.DB");
  rt::UIObject& rec = f.add(herd, ObjectKind::Record, "HerdRecord", {150, 120, 5400, 600});
  rt::UIObject& name = f.add(rec, ObjectKind::Field, "Name", {120, 90, 2700, 405});
  name.bindField("Name");
  name.label = "Herd : ";
  rt::UIObject& count = f.add(rec, ObjectKind::Field, "Count", {2900, 90, 2300, 405});
  count.bindField("Count");
  count.label = "Head : ";

  rt::UIObject& calf = f.add(page, ObjectKind::TableFrame, "CALF", {1200, 1600, 3300, 1108});
  calf.bindTable("CALF.DB");
  calf.rows = 3;
  calf.headingHeight = 390;
  calf.rowHeight = 210;
  f.add(calf, ObjectKind::Text, "txtCalfName", {105, 0, 2550, 390}).setText("Calf's Name");
  rt::UIObject& calfRec = f.add(calf, ObjectKind::Record, "CalfRecord", {0, 390, 3300, 210});
  f.add(calfRec, ObjectKind::Field, "CalfName", {105, 0, 2550, 210}).bindField("Name");

  rt::UIObject& note = f.add(page, ObjectKind::Text, "txtNote", {105, 2900, 5700, 300});
  note.setText("Calves of the herd above");
  note.fill = rt::Color::rgb(192, 192, 192);
}

}  // namespace

DBKIT_FORM_MODULE("Deskprobe", build)
