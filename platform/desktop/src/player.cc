/*
 * Plays scenario steps on the desktop as a user would, with focus changes, clicks and keystrokes
 * sent to the real widgets. Typing, record commands and locating first go through focus(), which
 * brings the form's window forward and settles both the Qt focus and the form's own focus. Where
 * no suitable widget is found, most steps fall back to PlayedFrontEnd. An application-wide event
 * filter, in place as long as the player lives, keeps real pointer crossings from mixing with the
 * played ones.
 */
#include "desktop/player.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTest>

#include "engine/errors.h"
#include "object_widgets.h"
#include "records_model.h"

namespace desktop {

namespace {

// The column of `field` in a table frame's view, or -1.
int columnOf(const TableFrameView& view, const rt::UIObject& field) {
  const auto& cols = view.records()->columns();
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i].field == &field) return static_cast<int>(i);
  return -1;
}

// Types `text` over what the edit holds, then Return hands it over.
void typeInto(QLineEdit& edit, const std::string& text) {
  // Real keystrokes mark the edit as modified, which FormView::commitField requires; setText would
  // clear that mark. With everything selected the first key replaces the old content. An empty
  // text has no first key, so Backspace does the clearing.
  edit.selectAll();
  if (text.empty())
    QTest::keyClick(&edit, Qt::Key_Backspace);
  else
    QTest::keyClicks(&edit, QString::fromStdString(text));
  QTest::keyClick(&edit, Qt::Key_Return);
}

}  // namespace

// While it is installed, the buttons see only the crossings the player makes:
// those Qt derives from the real pointer (resting on a button as windows come
// and go, or moved by someone) would add hints the scenario never asked for.
class PlayedCrossingsOnly : public QObject {
 public:
  // Sends the player's own crossing through.
  void cross(QWidget* button, QEvent* e) {
    // sendEvent returns only after delivery, so the flag can be dropped right behind it.
    passing_ = true;
    QCoreApplication::sendEvent(button, e);
    passing_ = false;
  }

 protected:
  // Returning true swallows the event. The filter sees the events of all widgets, so the event
  // type is tested before the cast. ButtonWidget has no meta-object of its own, hence dynamic_cast
  // rather than qobject_cast.
  bool eventFilter(QObject* o, QEvent* e) override {
    return !passing_ && (e->type() == QEvent::Enter || e->type() == QEvent::Leave) &&
           dynamic_cast<ButtonWidget*>(o) != nullptr;
  }

 private:
  bool passing_ = false;
};

DesktopPlayer::DesktopPlayer(Desktop& desktop)
    : desktop_(desktop), crossings_(std::make_unique<PlayedCrossingsOnly>()) {
  // The application object must exist before a player is made. Installed there, the filter runs
  // ahead of the receiving widget.
  QCoreApplication::instance()->installEventFilter(crossings_.get());
}

// Destroying crossings_ needs the complete PlayedCrossingsOnly type, which is defined above. Its
// QObject destructor also takes the filter off the application.
DesktopPlayer::~DesktopPlayer() = default;

void DesktopPlayer::bringToFront(rt::Form& form) {
  auto* sub = qobject_cast<QMdiSubWindow*>(desktop_.windowFor(form));
  if (sub != nullptr && sub->mdiArea() != nullptr && sub->mdiArea()->activeSubWindow() != sub)
    sub->mdiArea()->setActiveSubWindow(sub);
}

void DesktopPlayer::focus(rt::UIObject& object) {
  bringToFront(object.form());
  // Already working inside the object: the user stays where they are.
  for (rt::UIObject* o = object.form().focus(); o != nullptr; o = o->parent())
    if (o == &object && QApplication::focusWidget() != nullptr) {
      // Only the form's focus moves up to the object. Going on from here would, for a multi-record
      // object, throw the user back to the first edit found in it.
      object.form().setFocus(&object);
      return;
    }
  // Fields in a table frame have no widgets of their own, so the frame's view takes the focus and
  // the field is reached as a cell.
  rt::UIObject* data = object.dataObject();
  if (data != nullptr && data->kind() == rt::ObjectKind::TableFrame) {
    if (auto* view = dynamic_cast<TableFrameView*>(desktop_.widgetFor(*data))) {
      view->setFocus(Qt::MouseFocusReason);
      const int column = columnOf(*view, object);
      const int row = view->records()->currentRow();
      // When the object is the frame itself, columnOf gives -1 and the current cell stays; the
      // same goes for a view without a current row.
      if (column >= 0 && row >= 0) view->setCurrentIndex(view->records()->index(row, column));
    }
  } else if (auto* fw = dynamic_cast<FieldWidget*>(desktop_.widgetFor(object))) {
    fw->edit()->setFocus(Qt::MouseFocusReason);
  } else if (object.kind() == rt::ObjectKind::MultiRecord) {
    if (QWidget* w = desktop_.widgetFor(object))
      if (auto* edit = w->findChild<QLineEdit*>()) edit->setFocus(Qt::MouseFocusReason);
  }
  settle();
  // Where the widgets put the focus is the object's own, or one inside it:
  // the form's focus is the object the user pointed at.
  object.form().setFocus(&object);
}

// The key press does not say which mode is wanted, so it is sent only when the mode has to change.
// True means that the key was sent, not that the form changed over.
bool DesktopPlayer::setEdit(rt::Form& form, bool on) {
  if (form.isEdit() == on) return PlayedFrontEnd::setEdit(form, on);
  bringToFront(form);
  QWidget* target = QApplication::focusWidget();
  if (target == nullptr) target = desktop_.windowFor(form);
  if (target == nullptr) return PlayedFrontEnd::setEdit(form, on);
  QTest::keyClick(target, Qt::Key_F9);
  return true;
}

bool DesktopPlayer::button(rt::UIObject& button, rt::EventKind kind) {
  auto* b = qobject_cast<QAbstractButton*>(desktop_.widgetFor(button));
  if (b == nullptr) return PlayedFrontEnd::button(button, kind);
  if (kind == rt::EventKind::PushButton) {
    // Emits clicked, which leads to FormView::pressButton, so pending text is stored before the
    // button's event is dispatched.
    b->click();
  } else if (kind == rt::EventKind::MouseEnter) {
    const QPointF at(2, 2);
    QEnterEvent e(at, b->mapToGlobal(at), b->mapToGlobal(at));
    // Sent through cross(), since the player's own filter would swallow it otherwise.
    crossings_->cross(b, &e);
  } else {
    // Every kind other than PushButton and MouseEnter is played as the pointer leaving.
    QEvent e(QEvent::Leave);
    crossings_->cross(b, &e);
  }
  return true;
}

bool DesktopPlayer::type(rt::UIObject& object, rt::UIObject* fieldObject,
                         const std::string& tableField, const std::string& text) {
  if (fieldObject == nullptr || !object.form().isEdit())
    return PlayedFrontEnd::type(object, fieldObject, tableField, text);
  rt::UIObject* data = fieldObject->dataObject();
  if (data != nullptr && data->kind() == rt::ObjectKind::TableFrame) {
    auto* view = dynamic_cast<TableFrameView*>(desktop_.widgetFor(*data));
    const int column = view != nullptr ? columnOf(*view, *fieldObject) : -1;
    const int row = view != nullptr ? view->records()->currentRow() : -1;
    // Checked before focus() is called, so this fallback leaves the user's place untouched.
    if (column < 0 || row < 0) return PlayedFrontEnd::type(object, fieldObject, tableField, text);
    focus(*fieldObject);
    // The cell editor exists only once editing has begun; if none opens, the base class does the
    // typing.
    view->edit(view->records()->index(row, column));
    auto* editor = qobject_cast<QLineEdit*>(view->openEditor());
    if (editor == nullptr) return PlayedFrontEnd::type(object, fieldObject, tableField, text);
    typeInto(*editor, text);
    return true;
  }
  auto* fw = dynamic_cast<FieldWidget*>(desktop_.widgetFor(*fieldObject));
  // A read-only edit would drop the keystrokes without a sign, so the base class takes over.
  if (fw == nullptr || fw->edit()->isReadOnly())
    return PlayedFrontEnd::type(object, fieldObject, tableField, text);
  focus(*fieldObject);
  typeInto(*fw->edit(), text);
  return true;
}

bool DesktopPlayer::command(rt::UIObject& object, const std::string& verb) {
  struct Key {
    const char* verb;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
  };
  static const Key kKeys[] = {
      {"next", Qt::Key_PageDown, Qt::NoModifier},   {"prior", Qt::Key_PageUp, Qt::NoModifier},
      {"insert", Qt::Key_Insert, Qt::NoModifier},   {"post", Qt::Key_S, Qt::ControlModifier},
      {"cancel", Qt::Key_Escape, Qt::NoModifier},   {"delete", Qt::Key_Delete, Qt::ControlModifier},
  };
  // Comes before the lookup because the key goes to whichever widget then holds the focus. For
  // example, "post" becomes Ctrl+S, which FieldEdit leaves to the form. Verbs not in the table go
  // to the base class, with the focus already moved.
  focus(object);
  QWidget* target = QApplication::focusWidget();
  for (const Key& k : kKeys)
    if (verb == k.verb && target != nullptr) {
      QTest::keyClick(target, k.key, k.mods);
      return true;
    }
  return PlayedFrontEnd::command(object, verb);
}

bool DesktopPlayer::locate(rt::UIObject& object, const engine::Criteria& exactValues) {
  focus(object);
  // The outcome of the search goes to runForUser alone; the step counts as played even when no
  // record matches.
  desktop_.runForUser([&] { return object.locate(exactValues); });
  return true;
}

bool DesktopPlayer::closeForm(rt::Form& form) {
  QWidget* window = desktop_.windowFor(form);
  if (window == nullptr) return PlayedFrontEnd::closeForm(form);
  window->close();
  // Success is read from the engine's error code, not from what close() returns, and the window is
  // not touched again after closing.
  return engine::errorCode() == engine::peOK;
}

}  // namespace desktop
