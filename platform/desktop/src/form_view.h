// One open form on the desktop: the page and a widget for each of its objects,
// at their twip positions, and the form's record commands.
#pragma once

#include <QWidget>
#include <map>
#include <vector>

#include "rt/form.h"

class QShortcut;

namespace desktop {

class ViewHost;
class TableFrameView;
class FieldWidget;
class ButtonWidget;

// The record commands of the Record menu and its keys (docs/desktop.md).
enum class Command {
  ToggleEdit,
  Insert,
  Delete,
  Post,
  Cancel,
  NextRecord,
  PriorRecord,
  FirstRecord,
  LastRecord,
  NextTable,
  PriorTable,
};

class FormView : public QWidget {
 public:
  FormView(rt::Form& form, ViewHost& host, QWidget* parent);
  ~FormView() override;

  rt::Form* form() const { return form_; }  // null once the form has closed
  // The form is closing: its objects are gone from now on.
  void detach();

  // Draws everything again from the run time: look, geometry, values, records.
  // While the run time is busy (a purge between two of its steps) only the
  // look: the tables are not read until the operation is over.
  void refresh();
  // One object's look and place (cheap; no records are read).
  void refreshLook(const rt::UIObject& obj);

  QWidget* widgetFor(const rt::UIObject& obj) const;
  bool hasDataObjects() const { return !dataObjects_.empty(); }
  // True when nothing in the form takes input (no field, frame or button).
  bool showsOnly() const;

  // A command on the object the user works in (the form's focus).
  void run(Command c);
  // Hands text typed but not yet stored to the run time.
  void flushPendingEdit();
  // Gives the Qt focus to the form's focus object, or to the first field.
  void focusFirst();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  struct Drawn {
    rt::UIObject* obj;
    QWidget* widget;
  };
  void build(rt::UIObject& obj, QWidget* parentWidget);
  void underlayTexts(const rt::UIObject& box);
  TableFrameView* buildTableFrame(rt::UIObject& frame, QWidget* parentWidget);
  void place(const rt::UIObject& obj, QWidget& w);
  void refreshValue(rt::UIObject& obj, QWidget& w);
  void commitField(rt::UIObject& obj, FieldWidget& fw);
  void pressButton(rt::UIObject& obj);
  void crossButton(rt::UIObject& obj, bool entered);
  void addButtonKey(rt::UIObject& obj, ButtonWidget& b);
  rt::UIObject* commandTarget() const;
  void moveToDataObject(int step);

  rt::Form* form_;
  ViewHost& host_;
  std::vector<Drawn> drawn_;
  std::map<const rt::UIObject*, QWidget*> byObject_;
  std::vector<rt::UIObject*> dataObjects_;  // multi-record objects and table frames, in order
  std::vector<QShortcut*> buttonKeys_;
  QString usedKeys_;
};

}  // namespace desktop
