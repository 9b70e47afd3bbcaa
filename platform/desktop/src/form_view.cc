// Drawing a form: one widget per object, nested as the objects are, each at
// its twip geometry converted to pixels.  Table frames draw their headings,
// rows and columns themselves (records_model.h).  Every piece of input goes
// back to the run time through the host, which keeps it from arriving while
// the run time is busy.
#include "form_view.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QShortcut>

#include "engine/errors.h"
#include "object_widgets.h"
#include "records_model.h"
#include "rt/events.h"
#include "rt/runtime.h"
#include "values_text.h"
#include "view_host.h"

namespace desktop {

namespace {

// Letters the desktop window's menus use with Alt; buttons get other letters.
const QString kMenuLetters = QStringLiteral("frw");

// Field objects below `obj`, depth first, with their x relative to `frame`.
void collectColumns(rt::UIObject& obj, rt::longInt xOffset, std::vector<rt::UIObject*>& fields,
                    std::vector<rt::longInt>& xs) {
  for (const auto& child : obj.children()) {
    const rt::longInt x = xOffset + child->geometry().x;
    if (child->kind() == rt::ObjectKind::Field) {
      fields.push_back(child.get());
      xs.push_back(x);
    } else {
      collectColumns(*child, x, fields, xs);
    }
  }
}

// Heading texts of a frame: its texts outside the record area.
void collectHeadings(rt::UIObject& obj, rt::longInt xOffset,
                     std::vector<std::pair<rt::longInt, rt::UIObject*>>& out) {
  for (const auto& child : obj.children()) {
    if (child->kind() == rt::ObjectKind::Text)
      out.emplace_back(xOffset + child->geometry().x, child.get());
    else if (child->kind() != rt::ObjectKind::Record && child->kind() != rt::ObjectKind::Field)
      collectHeadings(*child, xOffset + child->geometry().x, out);
  }
}

// True when what a failed move left on the error stack above `depth` says
// only that there is no record further on.
bool atAnEnd(std::size_t depth) {
  const std::vector<engine::ErrorEntry> stack = engine::errorStack();
  if (stack.size() <= depth) return false;
  bool atEnd = false;
  for (std::size_t i = 0; i < stack.size() - depth; ++i) {
    const int code = stack[i].code;
    if (code == engine::peEndOfTable || code == engine::peOutOfRange)
      atEnd = true;
    else if (code != engine::peTCursorErr)
      return false;
  }
  return atEnd;
}

}  // namespace

FormView::FormView(rt::Form& form, ViewHost& host, QWidget* parent)
    : QWidget(parent), form_(&form), host_(host) {
  rt::UIObject& page = form.page();
  applyColors(*this, page);
  if (page.fill.transparent) setAutoFillBackground(true);  // the window's own ground
  {
    QuietReads quiet;
    for (const auto& child : page.children()) build(*child, this);
  }
  // The page takes the focus only when nothing in it can, so that the button
  // keys still reach a form of buttons alone.
  bool focusable = false;
  for (const Drawn& d : drawn_)
    focusable |=
        d.obj->kind() == rt::ObjectKind::Field || d.obj->kind() == rt::ObjectKind::TableFrame;
  setFocusPolicy(focusable ? Qt::NoFocus : Qt::StrongFocus);
  const rt::Geometry& g = page.geometry();
  setFixedSize(host_.toPixels(g.w), host_.toPixels(g.h));
  refresh();
}

FormView::~FormView() = default;

void FormView::detach() {
  form_ = nullptr;
  drawn_.clear();
  byObject_.clear();
  dataObjects_.clear();
  for (QShortcut* s : buttonKeys_) s->setEnabled(false);
  // The widgets stay until the window goes; they must not reach the objects.
  for (QWidget* w : findChildren<QWidget*>()) w->setEnabled(false);
}

void FormView::place(const rt::UIObject& obj, QWidget& w) {
  const rt::Geometry& g = obj.geometry();
  QRect r(host_.toPixels(g.x), host_.toPixels(g.y), host_.toPixels(g.w), host_.toPixels(g.h));
  // A transparent text wider than its box (a percent label in a narrow slot)
  // runs on to the right, as far as its parent allows, rather than be cut.
  if (obj.kind() == rt::ObjectKind::Text && obj.fill.transparent) {
    if (auto* label = qobject_cast<QLabel*>(&w); label != nullptr && w.parentWidget() != nullptr) {
      const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 2;
      if (needed > r.width())
        r.setWidth(std::max(r.width(), std::min(needed, w.parentWidget()->width() - r.x())));
    }
  }
  if (obj.kind() == rt::ObjectKind::TableFrame)
    r.setHeight(static_cast<const TableFrameView&>(w).wholeRowsHeight(r.height()));
  w.setGeometry(r);
}

void FormView::build(rt::UIObject& obj, QWidget* parentWidget) {
  QWidget* w = nullptr;
  bool buildChildren = true;
  switch (obj.kind()) {
    case rt::ObjectKind::Page:
    case rt::ObjectKind::Group:
    case rt::ObjectKind::Record:
      w = new QWidget(parentWidget);
      break;
    case rt::ObjectKind::Box:
      w = new BoxWidget(obj, parentWidget);
      break;
    case rt::ObjectKind::Text:
      w = new TextWidget(parentWidget);
      break;
    case rt::ObjectKind::Bitmap: {
      auto* label = new QLabel(parentWidget);
      const QFileInfo formFile(QString::fromStdString(form_->filePath()));
      QPixmap picture(formFile.absoluteDir().filePath(QString::fromStdString(obj.imagePath)));
      label->setPixmap(picture);
      label->setScaledContents(true);
      w = label;
      break;
    }
    case rt::ObjectKind::Button: {
      auto* b =
          new ButtonWidget(parentWidget, [this, &obj](bool entered) { crossButton(obj, entered); });
      connect(b, &QPushButton::clicked, this, [this, &obj] { pressButton(obj); });
      addButtonKey(obj, *b);
      w = b;
      buildChildren = false;
      break;
    }
    case rt::ObjectKind::MultiRecord: {
      auto* frame = new QFrame(parentWidget);
      frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      w = frame;
      dataObjects_.push_back(&obj);
      break;
    }
    case rt::ObjectKind::TableFrame:
      w = buildTableFrame(obj, parentWidget);
      dataObjects_.push_back(&obj);
      buildChildren = false;
      break;
    case rt::ObjectKind::Field: {
      auto* fw = new FieldWidget(obj, parentWidget);
      fw->edit()->installEventFilter(this);
      connect(fw->edit(), &QLineEdit::editingFinished, this,
              [this, &obj, fw] { commitField(obj, *fw); });
      w = fw;
      buildChildren = false;
      break;
    }
  }
  w->setObjectName(QString::fromStdString(obj.name()));
  w->setFont(qtFont(obj.font));
  // Parts made by Qt (a field's edit area, a frame's headings) do not always
  // take their object's font by themselves: under some platform themes they
  // keep the desktop's own font.  They are given it.
  if (obj.kind() == rt::ObjectKind::Field || obj.kind() == rt::ObjectKind::TableFrame)
    for (QWidget* part : w->findChildren<QWidget*>()) part->setFont(w->font());
  if (obj.kind() != rt::ObjectKind::Button && obj.kind() != rt::ObjectKind::Field &&
      obj.kind() != rt::ObjectKind::TableFrame)
    applyColors(*w, obj);
  drawn_.push_back({&obj, w});
  byObject_[&obj] = w;
  if (buildChildren)
    for (const auto& child : obj.children()) build(*child, w);
  if (obj.kind() == rt::ObjectKind::Box && !obj.fill.transparent) underlayTexts(obj);
}

// A transparent text in a box, after a filled box beside it (a bar in its
// container), reads in the container's colour where it lies over the bar.
void FormView::underlayTexts(const rt::UIObject& box) {
  QWidget* bar = nullptr;
  for (const auto& child : box.children()) {
    if (child->kind() == rt::ObjectKind::Box && !child->fill.transparent)
      bar = widgetFor(*child);
    else if (child->kind() == rt::ObjectKind::Text && child->fill.transparent && bar != nullptr)
      static_cast<TextWidget*>(widgetFor(*child))->setUnderlay(bar, qtColor(box.fill));
  }
}

TableFrameView* FormView::buildTableFrame(rt::UIObject& frame, QWidget* parentWidget) {
  std::vector<rt::UIObject*> fields;
  std::vector<rt::longInt> xs;
  collectColumns(frame, 0, fields, xs);
  std::vector<std::pair<rt::longInt, rt::UIObject*>> headings;
  collectHeadings(frame, 0, headings);
  std::vector<Column> columns;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Column c;
    c.field = fields[i];
    c.x = host_.toPixels(xs[i]);
    c.width = host_.toPixels(fields[i]->geometry().w);
    // The heading is the text at the column's x; else the field's label or name.
    c.heading =
        QString::fromStdString(fields[i]->label.empty() ? fields[i]->name() : fields[i]->label);
    for (const auto& [x, text] : headings)
      if (x == xs[i]) c.heading = labelText(text->text());
    columns.push_back(c);
  }
  const rt::Geometry& g = frame.geometry();
  const int rows = std::max(1, frame.rows);
  rt::longInt rowHeight = frame.rowHeight;
  if (rowHeight <= 0) rowHeight = (g.h - frame.headingHeight) / rows;
  auto* view = new TableFrameView(frame, std::move(columns), host_.toPixels(frame.headingHeight),
                                  host_.toPixels(rowHeight), host_, parentWidget);
  view->installEventFilter(this);
  return view;
}

void FormView::addButtonKey(rt::UIObject& obj, ButtonWidget& b) {
  // Alt and the first letter of the label not yet taken in this form.
  const QString label = labelText(obj.label.empty() ? obj.text() : obj.label).toLower();
  for (QChar c : label) {
    if (!c.isLetterOrNumber() || usedKeys_.contains(c) || kMenuLetters.contains(c)) continue;
    usedKeys_.append(c);
    auto* key = new QShortcut(QKeySequence(Qt::ALT | QKeySequence(QString(c))[0].key()), this);
    key->setContext(Qt::WidgetWithChildrenShortcut);
    connect(key, &QShortcut::activated, this, [this, &obj] { pressButton(obj); });
    buttonKeys_.push_back(key);
    b.setToolTip(QStringLiteral("Alt+%1").arg(c.toUpper()));
    return;
  }
}

bool FormView::showsOnly() const {
  for (const Drawn& d : drawn_)
    switch (d.obj->kind()) {
      case rt::ObjectKind::Field:
      case rt::ObjectKind::TableFrame:
      case rt::ObjectKind::MultiRecord:
      case rt::ObjectKind::Button:
        return false;
      default:
        break;
    }
  return true;
}

QWidget* FormView::widgetFor(const rt::UIObject& obj) const {
  auto it = byObject_.find(&obj);
  return it == byObject_.end() ? nullptr : it->second;
}

void FormView::refreshLook(const rt::UIObject& obj) {
  QWidget* w = widgetFor(obj);
  if (w == nullptr) return;
  QuietReads quiet;
  switch (obj.kind()) {
    case rt::ObjectKind::Text:
      static_cast<QLabel*>(w)->setText(labelText(obj.text()));
      break;
    case rt::ObjectKind::Button:
      static_cast<QPushButton*>(w)->setText(labelText(obj.label.empty() ? obj.text() : obj.label));
      break;
    case rt::ObjectKind::Box:
      static_cast<BoxWidget*>(w)->refresh(obj);
      break;
    case rt::ObjectKind::Field:
      static_cast<FieldWidget*>(w)->setLabel(QString::fromStdString(obj.label));
      break;
    default:
      break;
  }
  place(obj, *w);
  w->setVisible(obj.visible());
}

void FormView::refreshValue(rt::UIObject& obj, QWidget& w) {
  if (obj.kind() == rt::ObjectKind::TableFrame) {
    static_cast<TableFrameView&>(w).refresh();
    return;
  }
  if (obj.kind() != rt::ObjectKind::Field) return;
  FieldEdit* edit = static_cast<FieldWidget&>(w).edit();
  edit->setReadOnly(!form_->isEdit());
  // What the user typed stays until it is stored or thrown away.
  if (edit->isModified()) return;
  edit->setText(displayText(obj.value()));
  edit->setModified(false);
  edit->setCursorPosition(0);
}

void FormView::refresh() {
  if (form_ == nullptr) return;
  QuietReads quiet;
  const bool lookOnly = host_.busy();
  for (const Drawn& d : drawn_) {
    refreshLook(*d.obj);
    if (!lookOnly || !d.obj->isDataBound()) refreshValue(*d.obj, *d.widget);
  }
  update();
}

void FormView::commitField(rt::UIObject& obj, FieldWidget& fw) {
  FieldEdit* edit = fw.edit();
  if (form_ == nullptr || !edit->isModified() || host_.busy()) return;
  const QString typed = edit->text();
  bool stored = false;
  // Not modified while it is being stored: the error box's focus change must
  // not store it a second time.
  edit->setModified(false);
  host_.runForUser([&] { return stored = storeTyped(obj, typed); });
  // A refused value stays in the field for the user to put right.
  if (!stored && form_ != nullptr) {
    edit->setText(typed);
    edit->setModified(true);
  }
}

void FormView::flushPendingEdit() {
  if (form_ == nullptr) return;
  for (const Drawn& d : drawn_) {
    if (d.obj->kind() == rt::ObjectKind::Field) {
      auto* fw = static_cast<FieldWidget*>(d.widget);
      if (fw->edit()->isModified()) commitField(*d.obj, *fw);
    } else if (d.obj->kind() == rt::ObjectKind::TableFrame) {
      static_cast<TableFrameView*>(d.widget)->commitPendingEdit();
    }
  }
}

void FormView::pressButton(rt::UIObject& obj) {
  if (form_ == nullptr || host_.busy() || !obj.visible()) return;
  flushPendingEdit();
  host_.runForUser([&obj] {
    rt::Event ev(rt::EventKind::PushButton, &obj);
    rt::Runtime::instance().dispatch(obj, ev);
    return true;
  });
}

void FormView::crossButton(rt::UIObject& obj, bool entered) {
  if (form_ == nullptr || host_.busy()) return;
  host_.runForUser([&obj, entered] {
    rt::Event ev(entered ? rt::EventKind::MouseEnter : rt::EventKind::MouseExit, &obj);
    rt::Runtime::instance().dispatch(obj, ev);
    return true;
  });
}

rt::UIObject* FormView::commandTarget() const {
  if (form_ == nullptr) return nullptr;
  if (rt::UIObject* f = form_->focus(); f != nullptr && f->isDataBound()) return f;
  return dataObjects_.empty() ? nullptr : dataObjects_.front();
}

void FormView::run(Command c) {
  if (form_ == nullptr || host_.busy()) return;
  if (c == Command::Cancel) {
    // Esc throws away what is being typed too.
    for (const Drawn& d : drawn_)
      if (d.obj->kind() == rt::ObjectKind::TableFrame)
        static_cast<TableFrameView*>(d.widget)->discardPendingEdit();
      else if (d.obj->kind() == rt::ObjectKind::Field)
        static_cast<FieldWidget*>(d.widget)->edit()->setModified(false);
  } else {
    flushPendingEdit();
  }
  if (c == Command::NextTable || c == Command::PriorTable) {
    moveToDataObject(c == Command::NextTable ? 1 : -1);
    return;
  }
  rt::Form& form = *form_;
  rt::UIObject* target = commandTarget();
  if (c != Command::ToggleEdit && target == nullptr) {
    QApplication::beep();
    return;
  }
  host_.runForUser([&]() -> bool {
    const std::size_t before = engine::errorStack().size();
    bool ok = true;
    switch (c) {
      case Command::ToggleEdit:
        ok = form.setEdit(!form.isEdit());
        break;
      case Command::Insert:
        ok = target->insertRecord();
        break;
      case Command::Delete:
        ok = target->deleteRecord();
        break;
      case Command::Post:
        ok = target->postRecord();
        break;
      case Command::Cancel:
        ok = target->cancelRecord();
        break;
      case Command::NextRecord:
        ok = target->nextRecord();
        break;
      case Command::PriorRecord:
        ok = target->priorRecord();
        break;
      case Command::FirstRecord:
        ok = target->home();
        break;
      case Command::LastRecord:
        ok = target->end();
        break;
      default:
        break;
    }
    // Moving past the first or last record is no error to stop the user
    // with: the reason goes to the status line, and the host beeps.
    if (!ok && atAnEnd(before)) {
      std::string why;
      for (const engine::ErrorEntry& e : engine::errorStack())
        if (e.code != engine::peTCursorErr && why.empty()) why = e.message;
      while (engine::errorStack().size() > before) engine::errorPop();
      rt::message(why);
    }
    return ok;
  });
}

void FormView::moveToDataObject(int step) {
  if (dataObjects_.empty()) return;
  rt::UIObject* target = commandTarget();
  rt::UIObject* current = target != nullptr ? target->dataObject() : nullptr;
  int at = 0;
  for (std::size_t i = 0; i < dataObjects_.size(); ++i)
    if (dataObjects_[i] == current) at = static_cast<int>(i);
  const int n = static_cast<int>(dataObjects_.size());
  rt::UIObject* next = dataObjects_[static_cast<std::size_t>(((at + step) % n + n) % n)];
  QWidget* w = widgetFor(*next);
  if (next->kind() == rt::ObjectKind::MultiRecord) {
    // By the Qt class: a widget class without its own meta-object would match any widget.
    if (auto* edit = w->findChild<QLineEdit*>()) {
      edit->setFocus(Qt::TabFocusReason);
      return;
    }
  }
  w->setFocus(Qt::TabFocusReason);
}

void FormView::focusFirst() {
  if (form_ == nullptr) return;
  if (rt::UIObject* f = form_->focus(); f != nullptr) {
    if (QWidget* w = widgetFor(*f); w != nullptr && w->focusPolicy() != Qt::NoFocus) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
    if (rt::UIObject* data = f->dataObject(); data != nullptr)
      if (QWidget* w = widgetFor(*data);
          w != nullptr && data->kind() == rt::ObjectKind::TableFrame) {
        w->setFocus(Qt::OtherFocusReason);
        return;
      }
  }
  for (const Drawn& d : drawn_) {
    if (d.obj->kind() == rt::ObjectKind::Field || d.obj->kind() == rt::ObjectKind::TableFrame) {
      (d.obj->kind() == rt::ObjectKind::Field ? static_cast<FieldWidget*>(d.widget)->edit()
                                              : d.widget)
          ->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  setFocus(Qt::OtherFocusReason);
}

bool FormView::eventFilter(QObject* watched, QEvent* e) {
  // A field that takes the Qt focus becomes the form's focus: `active`.
  if (e->type() == QEvent::FocusIn && form_ != nullptr) {
    for (const Drawn& d : drawn_) {
      if (d.obj->kind() == rt::ObjectKind::Field &&
          static_cast<FieldWidget*>(d.widget)->edit() == watched) {
        form_->setFocus(d.obj);
        for (TableFrameView* t : findChildren<TableFrameView*>()) t->syncFocusLook();
        break;
      }
    }
  }
  return QWidget::eventFilter(watched, e);
}

}  // namespace desktop
