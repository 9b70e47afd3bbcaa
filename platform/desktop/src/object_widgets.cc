/*
 * Supplies the fonts, colours and widgets with which FormView draws run-time objects. FormView
 * builds a widget per object, then pushes text, fill and geometry into it whenever the look is
 * refreshed. The widgets copy what they need for painting, so a repaint reads no run-time object.
 * Input leaves by Qt signals or the callback given to ButtonWidget, and storing or dispatching it
 * is left to the view.
 */
#include "object_widgets.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>

namespace desktop {

void substituteMissingFonts() {
  // The forms name the fonts of their old desktop; where those are missing,
  // fonts of the same widths stand in (Qt uses a substitute only then).
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"),
                              QStringLiteral("Arial"), QStringLiteral("Helvetica")});
  QFont::insertSubstitutions(QStringLiteral("Arial"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"),
                              QStringLiteral("Helvetica")});
}

QFont qtFont(const rt::Font& f) {
  QFont q(QString::fromStdString(f.family));
  q.setStyleHint(QFont::SansSerif);
  // QFont accepts only sizes above zero, so a font with 0 points is drawn at 8.
  q.setPointSize(f.points > 0 ? f.points : 8);
  q.setBold(f.bold);
  return q;
}

QColor qtColor(const rt::Color& c) { return QColor(c.r, c.g, c.b); }

// Starts from the widget's present palette, so the other colour roles survive. With a transparent
// fill the background role stays as it was and automatic filling is off, which lets the parent
// show through.
void applyColors(QWidget& w, const rt::UIObject& obj) {
  QPalette p = w.palette();
  p.setColor(QPalette::WindowText, qtColor(obj.textColor));
  if (!obj.fill.transparent) p.setColor(QPalette::Window, qtColor(obj.fill));
  w.setPalette(p);
  w.setAutoFillBackground(!obj.fill.transparent);
}

BoxWidget::BoxWidget(const rt::UIObject& obj, QWidget* parent) : QWidget(parent) { refresh(obj); }

void BoxWidget::refresh(const rt::UIObject& obj) {
  transparent_ = obj.fill.transparent;
  fill_ = qtColor(obj.fill);
  framed_ = !obj.children().empty();
  update();
}

void BoxWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!transparent_) p.fillRect(rect(), fill_);
  if (framed_) {
    p.setPen(QColor(128, 128, 128));
    // A one-pixel pen draws the right and bottom lines just outside the given width and height.
    // For a box 100 wide the rectangle is 99 wide, so its right line falls on x 99, the last
    // visible pixel.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

TextWidget::TextWidget(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setTextFormat(Qt::PlainText);
}

void TextWidget::setUnderlay(QWidget* bar, const QColor& ground) {
  bar_ = bar;
  ground_ = ground;
  update();
}

void TextWidget::paintEvent(QPaintEvent* e) {
  // Bar and text share a parent, so the bar's position can be mapped straight into the text. With
  // the bar at x 0, 30 wide, and the text at x 10, 40 wide, the overlap is the text's first 20
  // pixels.
  const QRect over =
      bar_ == nullptr || !bar_->isVisible()
          ? QRect()
          : QRect(mapFromParent(bar_->pos()), bar_->size()).intersected(rect());
  if (over.isEmpty()) {
    QLabel::paintEvent(e);
    return;
  }
  // Both passes draw the whole text in the same rectangle and differ only in clip and colour, so
  // letters cut by the bar's edge still join up.
  QPainter p(this);
  const QRect r = contentsRect();
  QRegion beside(rect());
  beside -= over;
  p.setClipRegion(beside);
  style()->drawItemText(&p, r, alignment(), palette(), isEnabled(), text(),
                        QPalette::WindowText);
  QPalette onBar = palette();
  onBar.setColor(QPalette::WindowText, ground_);
  p.setClipRect(over);
  style()->drawItemText(&p, r, alignment(), onBar, isEnabled(), text(), QPalette::WindowText);
}

FieldEdit::FieldEdit(QWidget* parent) : QLineEdit(parent) {}

// The modifiers must match exactly: Ctrl+End is a form command, while Ctrl+Shift+End stays with
// the line edit for selecting.
bool FieldEdit::isFormCommandKey(const QKeyEvent& e) {
  const int key = e.key();
  const auto mods = e.modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
  if (mods == Qt::ControlModifier &&
      (key == Qt::Key_Delete || key == Qt::Key_Home || key == Qt::Key_End || key == Qt::Key_S))
    return true;
  if (mods == Qt::NoModifier && (key == Qt::Key_Insert || key == Qt::Key_Escape)) return true;
  return false;
}

bool FieldEdit::event(QEvent* e) {
  // A line edit claims Ctrl+Del, Ctrl+Home, Insert and the like for itself;
  // here they are the form's record commands.
  if (e->type() == QEvent::ShortcutOverride && isFormCommandKey(*static_cast<QKeyEvent*>(e))) {
    // An accepted override would make Qt deliver the key to the edit as ordinary typing. Left
    // ignored, it goes on to the shortcuts.
    e->ignore();
    return true;
  }
  return QLineEdit::event(e);
}

FieldWidget::FieldWidget(const rt::UIObject& obj, QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)), edit_(new FieldEdit(this)) {
  label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setLabel(QString::fromStdString(obj.label));
  setFocusProxy(edit_);
}

void FieldWidget::setLabel(const QString& label) {
  label_->setText(label);
  label_->setVisible(!label.isEmpty());
  layoutParts();
}

void FieldWidget::resizeEvent(QResizeEvent*) { layoutParts(); }

// The edit keeps at least 16 pixels where the widget has them. At width 40 a label needing 62 is
// cut to 24; below 16 the label gets nothing and the edit takes the full width.
void FieldWidget::layoutParts() {
  int labelWidth = 0;
  if (!label_->text().isEmpty())
    labelWidth = std::min(std::max(0, width() - 16),
                          label_->fontMetrics().horizontalAdvance(label_->text()) + 2);
  label_->setGeometry(0, 0, labelWidth, height());
  edit_->setGeometry(labelWidth, 0, width() - labelWidth, height());
}

ButtonWidget::ButtonWidget(QWidget* parent, std::function<void(bool)> onCross)
    : QPushButton(parent), onCross_(std::move(onCross)) {
  // Since a click leaves the focus in the field, the field's editingFinished does not fire;
  // FormView::pressButton therefore stores pending text itself before dispatching.
  setFocusPolicy(Qt::NoFocus);
  setAutoDefault(false);
}

void ButtonWidget::enterEvent(QEnterEvent* e) {
  QPushButton::enterEvent(e);
  // The callback can run the form's own code, so it comes last, after Qt's hover handling. It must
  // not be empty.
  onCross_(true);
}

void ButtonWidget::leaveEvent(QEvent* e) {
  QPushButton::leaveEvent(e);
  onCross_(false);
}

}  // namespace desktop
