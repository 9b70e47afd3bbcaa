// Forms and their objects.
//
// A Form is an open form: a tree of objects under one page, a data model
// (tables and the links between them), the form's own methods, and its edit
// mode.  A form module builds it (see module.h): the run time calls the
// module's build function once per open, so every open form has fresh objects
// and fresh variables (captured by the module's handlers).
//
// Geometry is in twips (1440 to the inch), relative to the parent object.
//
// Data-bound objects (multi-record objects, table frames, and the records and
// fields inside them) show a table of the data model through a cursor of their
// own in the form's session, restricted to the current record of their master
// by the data model's links.  Operations on a record or a field act on the
// data-bound object that contains it.
//
// Not thread-safe: one thread of control.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor.h"
#include "rt/events.h"
#include "rt/values.h"

namespace rt {

class Form;
class DataBinding;  // the run time's state of one data-bound object

enum class ObjectKind {
  Page,
  Group,
  Box,
  Text,
  Bitmap,
  Button,
  MultiRecord,  // shows one (or a few) records of its table at a time
  TableFrame,   // a grid: heading texts, then record rows
  Record,       // the record area of a multi-record object or table frame
  Field,        // shows one table field (a column in a table frame)
};
std::string kindName(ObjectKind kind);  // "page", "group", ...

struct Geometry {
  longInt x = 0, y = 0, w = 0, h = 0;
};

struct Color {
  std::uint8_t r = 255, g = 255, b = 255;
  bool transparent = false;
  static Color rgb(int r, int g, int b) {
    return Color{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                 static_cast<std::uint8_t>(b), false};
  }
  static Color none() { return Color{255, 255, 255, true}; }
};

struct Font {
  std::string family = "MS Sans Serif";
  int points = 8;
  bool bold = false;
};

using EventHandler = std::function<void(Event&)>;
using ActionHandler = std::function<void(actionEvent&)>;

class UIObject : public engine::Attachable {
 public:
  UIObject(Form& form, UIObject* parent, ObjectKind kind, std::string name, Geometry g);
  ~UIObject() override;

  // Identity and tree.
  const std::string& name() const { return name_; }
  ObjectKind kind() const { return kind_; }
  UIObject* parent() const { return parent_; }
  Form& form() const { return form_; }
  const std::vector<std::unique_ptr<UIObject>>& children() const { return children_; }
  UIObject* child(const std::string& name) const;  // direct child by name

  // Look and content.  For a text or button, value and text are its text; for
  // a field, its value in the current record.  Setting a field's value in edit
  // mode changes the record (and locks it on the first change).
  Value value() const;
  void setValue(const Value& v);
  std::string text() const;
  void setText(const std::string& t);
  bool visible() const { return visible_; }
  void setVisible(bool v);
  void getposition(longInt& x, longInt& y, longInt& w, longInt& h) const;
  void setposition(longInt x, longInt y, longInt w, longInt h);
  const Geometry& geometry() const { return geometry_; }

  Font font;
  Color fill = Color::none();
  Color textColor = Color::rgb(0, 0, 0);
  std::string label;      // a labelled field's label, a button's label ("Delete\r\nCurrent")
  std::string imagePath;  // a bitmap's image file (BMP or PNG), relative to the form's file
  int rows = 1;           // rows a table frame or multi-record object shows
  longInt headingHeight = 0;  // table frame: heading row height
  longInt rowHeight = 0;      // table frame: record row height

  // Event handlers, set by the form's module.
  EventHandler onOpen;
  ActionHandler onAction;
  EventHandler onPushButton;
  EventHandler onMouseEnter;
  EventHandler onMouseExit;

  // Data binding, set by the form's module.  bindTable names a table of the
  // form's data model (on a multi-record object or table frame); bindField
  // names the field a field object shows.
  void bindTable(const std::string& dataModelTable);
  void bindField(const std::string& fieldName);
  const std::string& boundTable() const { return boundTable_; }
  const std::string& boundField() const { return boundField_; }

  // Data-bound operations.  Each acts on the data-bound object that is or
  // contains this object, and is false (with an error) when there is none.
  bool isDataBound() const;
  UIObject* dataObject();  // the containing multi-record object or table frame
  std::string tableName();
  bool recordStatus(const std::string& which);  // "New", "Modified", "Locked"
  bool inserting();
  bool touched();
  bool isEdit();
  bool edit();          // the form's edit mode on
  bool endEdit();       // posts changes and leaves edit mode
  bool unlockRecord();  // raises dataUnlockRecord
  bool postRecord();    // raises dataPostRecord
  bool cancelRecord();  // raises dataCancelRecord
  bool deleteRecord();  // raises dataDeleteRecord
  bool insertRecord();  // raises dataInsertRecord
  bool nextRecord();
  bool priorRecord();
  bool home();
  bool end();
  bool locate(const engine::Criteria& exactValues);  // first record with these field values
  bool action(int id);  // raises an action event with that id on this object
  engine::tCursor* boundCursor() override;
  engine::ErrorEntry whyNoCursor() override;

  // For the run time.
  UIObject& addChild(std::unique_ptr<UIObject> child);
  DataBinding* binding() const { return binding_.get(); }
  void setBinding(std::unique_ptr<DataBinding> b);

 private:
  Form& form_;
  UIObject* parent_;
  ObjectKind kind_;
  std::string name_;
  Geometry geometry_;
  bool visible_ = true;
  std::string text_;
  std::string boundTable_;
  std::string boundField_;
  std::vector<std::unique_ptr<UIObject>> children_;
  std::unique_ptr<DataBinding> binding_;
};

// One link of the data model: the detail table shows the records whose detail
// fields equal the master's fields, in order, through `indexName` if given.
struct DataLink {
  std::string master, detail;
  std::vector<std::string> masterFields, detailFields;
  std::string indexName;
};

class Form {
 public:
  Form(std::string filePath);
  ~Form();

  // Built by the module.
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::string& title() const { return title_; }
  UIObject& page() { return *page_; }
  void setPageSize(longInt w, longInt h);
  // Adds an object under `parent` (the page or any object of this form).
  UIObject& add(UIObject& parent, ObjectKind kind, const std::string& name, Geometry g);

  // Data model.  `table` as the form names it ("FARM.DB", ":WORK:FEEDTIME.DB");
  // bare names are found in the working directory.
  void addTable(const std::string& table);
  void addLink(DataLink link);
  const std::vector<std::string>& tables() const { return tables_; }
  const std::vector<DataLink>& links() const { return links_; }

  // The form's own methods, called through a form handle (form::call).
  // `fn` is a std::function of the method's signature.
  template <class Sig>
  void addMethod(const std::string& name, std::function<Sig> fn) {
    methods_.push_back({name, std::any(std::move(fn))});
  }
  const std::any* method(const std::string& name) const;

  // Form-level handlers see every event of its objects first (isPreFilter).
  EventHandler onOpen;
  ActionHandler onAction;

  // State.
  const std::string& filePath() const { return filePath_; }
  bool isEdit() const { return edit_; }
  bool setEdit(bool on);  // edit mode on/off; off posts changed records
  bool isVisible() const { return visible_; }
  void setVisibleFlag(bool v) { visible_ = v; }
  UIObject* find(const std::string& name);  // any object by name, depth first
  UIObject* focus() const { return focus_; }
  void setFocus(UIObject* o) { focus_ = o; }

 private:
  std::string filePath_;
  std::string title_;
  std::unique_ptr<UIObject> page_;
  std::vector<std::string> tables_;
  std::vector<DataLink> links_;
  std::vector<std::pair<std::string, std::any>> methods_;
  bool edit_ = false;
  bool visible_ = false;
  UIObject* focus_ = nullptr;
};

}  // namespace rt
