// The widgets that draw one run-time object each.  They hold no data of their
// own: refresh() reads the object again, and input goes back through the view.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "rt/form.h"

namespace desktop {

// Once per process, before drawing: stand-ins for the forms' fonts.
void substituteMissingFonts();
QFont qtFont(const rt::Font& f);
QColor qtColor(const rt::Color& c);
// Sets the widget's background (unless transparent) and text colour.
void applyColors(QWidget& w, const rt::UIObject& obj);

// A box: its fill, and a thin frame when it contains other objects.
class BoxWidget : public QWidget {
 public:
  BoxWidget(const rt::UIObject& obj, QWidget* parent);
  void refresh(const rt::UIObject& obj);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
  bool transparent_ = true;
  bool framed_ = false;
};

// A text.  Where it lies over a bar (a filled box beside it in the same box,
// Progrelle's percent over its red bar) the part over the bar is drawn in
// the colour of the ground the bar covers, so that the text reads on both.
class TextWidget : public QLabel {
 public:
  explicit TextWidget(QWidget* parent);
  void setUnderlay(QWidget* bar, const QColor& ground);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QPointer<QWidget> bar_;
  QColor ground_;
};

// A field's edit area.  Keys that are form commands (see form_view.h) are
// left to them even where a line edit would otherwise take them.
class FieldEdit : public QLineEdit {
 public:
  explicit FieldEdit(QWidget* parent);
  static bool isFormCommandKey(const QKeyEvent& e);

 protected:
  bool event(QEvent* e) override;
};

// A labelled field: the label at its left, the edit area to the right of it.
class FieldWidget : public QWidget {
 public:
  FieldWidget(const rt::UIObject& obj, QWidget* parent);
  FieldEdit* edit() const { return edit_; }
  void setLabel(const QString& label);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void layoutParts();
  QLabel* label_;
  FieldEdit* edit_;
};

// A button: never takes the focus, so `active` stays the data object the user
// works in; the pointer crossing it is reported.
class ButtonWidget : public QPushButton {
 public:
  ButtonWidget(QWidget* parent, std::function<void(bool entered)> onCross);

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  std::function<void(bool)> onCross_;
};

}  // namespace desktop
