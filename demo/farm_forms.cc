/*
 * Builds the visual objects of the farm forms and supplies the behaviour their buttons share.
 * Every object made here goes through addObject, which gives it the common font before its caller
 * binds it to data or sets its text. A table frame must exist before its columns, because
 * addColumn takes its heights and its record from the frame. The hint and reload helpers run
 * later, from button events, and act on whatever has the focus then.
 */
#include "farm_forms.h"

#include <memory>
#include <string>

namespace demo {

rt::UIObject& addObject(rt::Form& f, rt::UIObject& parent, rt::ObjectKind kind,
                        const std::string& name, rt::Geometry g) {
  rt::UIObject& o = f.add(parent, kind, name, g);
  o.font = rt::Font{"MS Sans Serif", 8, true};
  return o;
}

namespace {

// `name` serves both as the object's name and as the table field it is bound to, so renaming one
// renames the other.
rt::UIObject& addLabelledField(rt::Form& f, rt::UIObject& record, const std::string& name,
                               const std::string& label, rt::Geometry g) {
  rt::UIObject& field = addObject(f, record, rt::ObjectKind::Field, name, g);
  field.bindField(name);
  field.label = label;
  return field;
}

}  // namespace

void addFarmRecord(rt::Form& f, rt::UIObject& farm, rt::Geometry area) {
  rt::UIObject& rec = addObject(f, farm, rt::ObjectKind::Record, "FarmRecord", area);
  addLabelledField(f, rec, "Name", "Farm : ", {126, 117, 4104, 405});
  addLabelledField(f, rec, "Acres", "Number of Acres : ", {4221, 114, 2379, 405});
  addObject(f, rec, rt::ObjectKind::Text, "txtFarmer", {126, 495, 6474, 270}).setText("Farmer");
  addLabelledField(f, rec, "Farmer_First", "First : ", {126, 717, 2379, 405});
  addLabelledField(f, rec, "Farmer_MI", "MI : ", {2511, 714, 909, 405});
  addLabelledField(f, rec, "Farmer_Last", "Last : ", {3426, 717, 3180, 405});
}

rt::UIObject& addButton(rt::Form& f, const std::string& name, const std::string& label,
                        rt::Geometry g) {
  rt::UIObject& b = addObject(f, f.page(), rt::ObjectKind::Button, name, g);
  b.label = label;
  b.setText(label);
  return b;
}

rt::UIObject& addTableFrame(rt::Form& f, const std::string& name, const std::string& table,
                            rt::Geometry g, rt::longInt headingHeight, rt::longInt rowHeight,
                            int rows) {
  rt::UIObject& frame = addObject(f, f.page(), rt::ObjectKind::TableFrame, name, g);
  frame.bindTable(table);
  frame.rows = rows;
  frame.headingHeight = headingHeight;
  frame.rowHeight = rowHeight;
  // One record object is made whatever `rows` is. It starts where the heading ends: with a heading
  // of 390 and rows of 210, it lies at y 390 and is 210 high.
  addObject(f, frame, rt::ObjectKind::Record, name + "Record", {0, headingHeight, g.w, rowHeight});
  return frame;
}

void addColumn(rt::Form& f, rt::UIObject& frame, const std::string& name, const std::string& field,
               rt::longInt x, rt::longInt w, const std::string& heading) {
  addObject(f, frame, rt::ObjectKind::Text, "txt" + name, {x, 0, w, frame.headingHeight})
      .setText(heading);
  // Found by name, so the suffix must stay the one addTableFrame uses; the result is dereferenced
  // at once.
  rt::UIObject* rec = frame.child(frame.name() + "Record");
  addObject(f, *rec, rt::ObjectKind::Field, name, {x, 0, w, frame.rowHeight}).bindField(field);
}

std::string hintTableName(const std::string& tableName, rt::array<std::string>& aryTableName) {
  // A slash is not among the separators below, so the directory goes first: "/tmp/a.b/FARM.DB"
  // becomes "FARM.DB", whose pieces FARM and DB give "farm".
  const std::size_t slash = tableName.find_last_of('/');
  const std::string strName = slash == std::string::npos ? tableName : tableName.substr(slash + 1);
  rt::breakApart(strName, aryTableName, ":\\.");
  if (aryTableName.size() == 0) return "";
  if (aryTableName.size() == 1) return rt::lower(aryTableName[1]);
  // The array counts from 1, so size() - 1 is the next-to-last piece, the one before the
  // extension.
  return rt::lower(aryTableName[aryTableName.size() - 1]);
}

std::string hintTableName(rt::UIObject& o, rt::array<std::string>& aryTableName) {
  if (!o.isDataBound()) {
    aryTableName.empty();
    return "";
  }
  return hintTableName(o.tableName(), aryTableName);
}

void addHint(rt::UIObject& button, std::function<std::string(Hint&)> text) {
  auto hint = std::make_shared<Hint>();
  // The text is computed on each entry, so it follows the focus; the handler's copy of `hint`
  // keeps the Hint alive.
  button.onMouseEnter = [hint, text](rt::Event&) { rt::message(text(*hint)); };
  button.onMouseExit = [](rt::Event&) { rt::message(""); };
}

void reloadData(const std::string& strPath, engine::table& tb,
                const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Callers list masters before details, since an animal whose farm is not there yet would be
  // refused.
  for (const auto& [backup, live] : pairs) {
    if (!tb.attach(strPath + backup)) {
      rt::errorShow();
      continue;
    }
    if (!tb.add(strPath + live)) rt::errorShow();
  }
  rt::UIObject& a = rt::active();
  if (a.isDataBound() && a.recordStatus("New")) a.priorRecord();
  a.action(rt::dataRefresh);
}

std::string ownDirectory() {
  std::string strDrive, strPath, strFile, strExt;
  rt::splitFullFileName(rt::getFileName(), strDrive, strPath, strFile, strExt);
  return strDrive + strPath;
}

}  // namespace demo
