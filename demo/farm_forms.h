// What the two farm forms (Cascora and Lonefold) share: the farm record's
// layout, buttons, table-frame columns, the table name a hint shows, and the
// reload of live tables from their backups.
//
// Geometry is in twips, relative to the parent object.  Not thread-safe: the
// run time has one thread of control.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor.h"
#include "rt/rt.h"

namespace demo {

// Every object of both forms uses the form's one font: MS Sans Serif 8, bold.
rt::UIObject& addObject(rt::Form& f, rt::UIObject& parent, rt::ObjectKind kind,
                        const std::string& name, rt::Geometry g);

// The record area of the FARM object at `area`, with the labelled fields Name,
// Acres, Farmer_First, Farmer_MI, Farmer_Last and the text "Farmer".
// REQUIRES: farm is the FARM multi-record object, bound to the Farm table.
void addFarmRecord(rt::Form& f, rt::UIObject& farm, rt::Geometry area);

// A button named `name` whose face reads `label`.
rt::UIObject& addButton(rt::Form& f, const std::string& name, const std::string& label,
                        rt::Geometry g);

// A table frame with a heading row and `rows` record rows; its columns are
// added with addColumn.  Returns the frame; its record is named NAME + "Record".
rt::UIObject& addTableFrame(rt::Form& f, const std::string& name, const std::string& table,
                            rt::Geometry g, rt::longInt headingHeight, rt::longInt rowHeight,
                            int rows);
// A column: field object `name` showing `field`, under the heading text.
// REQUIRES: frame was made by addTableFrame.
void addColumn(rt::Form& f, rt::UIObject& frame, const std::string& name, const std::string& field,
               rt::longInt x, rt::longInt w, const std::string& heading);

// The table's short name for a hint: "FARM.DB" gives "farm" and
// ":WORK:FEEDTIME.DB" gives "feedtime".  The name is split at every colon,
// backslash and full stop, after its directory is dropped (a full name
// carries one, and a directory may hold full stops); the only piece, or else
// the next-to-last, lower-cased.  `aryTableName` keeps the pieces.
std::string hintTableName(const std::string& tableName, rt::array<std::string>& aryTableName);
// The short name of the table `o` shows; "" (and no error left behind) when
// `o` shows none, as when the focus is on no data-bound object.
std::string hintTableName(rt::UIObject& o, rt::array<std::string>& aryTableName);

// What a button's hint keeps between events: the table name and its pieces.
struct Hint {
  std::string strTable;
  rt::array<std::string> aryTableName;
};
// The button's mouseEnter writes text(its hint) on the status line; its
// mouseExit clears the line.
void addHint(rt::UIObject& button, std::function<std::string(Hint&)> text);

// The Reload Data button: for each (backup, table) pair in order, adds the
// backup's records (in `strPath`) to the live table; a pair that fails shows
// its error and the reload goes on.  Then moves the active object off a new,
// unsaved record and redraws the form's frames.
void reloadData(const std::string& strPath, engine::table& tb,
                const std::vector<std::pair<std::string, std::string>>& pairs);

// strPath: drive and directory of the running module's own file, ending in a
// directory separator.
std::string ownDirectory();

}  // namespace demo
