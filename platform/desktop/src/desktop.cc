// The desktop window and the front end's answers to the run time.
//
// Repainting during a long operation (a purge runs inside one event, on the
// one thread):
//  1. The run time calls idle() often, and status() at every count.
//  2. Either one repaints only when the screen's interval (16 ms) has passed
//     since the last repaint; otherwise it returns at once, so a purge of
//     thousands of records pays a clock read per record, not a repaint.
//  3. A repaint first redraws the forms whose objects changed, then lets Qt
//     process its events except user input (keys, mouse, window closing),
//     which wait in the window system's queue until the operation is over.
//  4. Input that arrives anyway while an operation runs (the run time is busy)
//     is dropped by the views, so nothing reaches a form in mid-purge.
#include "desktop/desktop.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "engine/errors.h"
#include "engine/settings.h"
#include "form_view.h"
#include "object_widgets.h"
#include "rt/headless.h"
#include "rt/runtime.h"
#include "view_host.h"

namespace desktop {

namespace {

class DesktopWindow : public QMainWindow {
 public:
  std::function<bool()> mayClose;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (mayClose && !mayClose())
      e->ignore();
    else
      e->accept();
  }
};

class FormWindow : public QMdiSubWindow {
 public:
  std::function<bool()> mayClose;

 protected:
  void closeEvent(QCloseEvent* e) override {
    if (mayClose && !mayClose())
      e->ignore();
    else
      QMdiSubWindow::closeEvent(e);
  }
};

QStringList errorLines(const std::vector<engine::ErrorEntry>& topFirst) {
  // What went wrong comes first: the cursor's general "operation failed"
  // entries, which a failure puts on top of its reason, go after the rest.
  std::vector<const engine::ErrorEntry*> ordered;
  for (const engine::ErrorEntry& e : topFirst)
    if (e.code != engine::peTCursorErr) ordered.push_back(&e);
  for (const engine::ErrorEntry& e : topFirst)
    if (e.code == engine::peTCursorErr) ordered.push_back(&e);
  // A table is named as the form names it, not by the whole path of its store.
  static const QRegularExpression tablePath(QStringLiteral("/(?:[^\\s/]+/)*([^\\s/]+\\.db)\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
  QStringList lines;
  for (const engine::ErrorEntry* e : ordered) {
    std::string name;
    if (!engine::constantValuetoName("Errors", e->code, name))
      name = "error " + std::to_string(e->code);
    QString message = QString::fromStdString(e->message);
    message.replace(tablePath, QStringLiteral("\\1"));
    lines << message + QStringLiteral(" (") + QString::fromStdString(name) + QLatin1Char(')');
  }
  return lines;
}

}  // namespace

struct Desktop::Impl : ViewHost {
  struct Shown {
    FormWindow* window = nullptr;
    FormView* view = nullptr;
    bool dialog = false;  // opened hidden: shown above the forms, without the focus
  };

  DesktopWindow* window = nullptr;
  QMdiArea* area = nullptr;
  QLabel* statusLine = nullptr;
  QLabel* modeLabel = nullptr;
  QAction* editAction = nullptr;
  std::map<const rt::Form*, Shown> shown;
  std::set<const rt::Form*> dirty;
  bool refreshQueued = false;
  int busyDepth = 0;
  bool inRepaint = false;
  int repaintIntervalMs = 16;
  QElapsedTimer sinceRepaint;
  double dpi = 96;
  int formsPlaced = 0;
  bool sized = false;
  std::ostream* transcript = nullptr;  // playing a scenario
  std::deque<std::string> answers;     // queued for the next boxes

  Impl() {
    substituteMissingFonts();
    window = new DesktopWindow;
    window->mayClose = [this] { return closeAllForUser(); };
    area = new QMdiArea(window);
    area->setBackground(QColor(128, 128, 128));
    window->setCentralWidget(area);
    QObject::connect(area, &QMdiArea::subWindowActivated, window, [this] { updateFront(); });
    statusLine = new QLabel(window);
    statusLine->setTextFormat(Qt::PlainText);
    window->statusBar()->addWidget(statusLine, 1);
    modeLabel = new QLabel(window);
    window->statusBar()->addPermanentWidget(modeLabel);
    if (QScreen* s = QGuiApplication::primaryScreen()) dpi = s->logicalDotsPerInchY();
    buildMenus();
    updateFront();
  }

  ~Impl() override {
    for (auto& [form, s] : shown) s.view->detach();
    delete window;
  }

  // ViewHost.
  bool busy() const override { return busyDepth > 0; }
  int toPixels(rt::longInt twips) const override {
    return static_cast<int>(std::lround(static_cast<double>(twips) * dpi / 1440.0));
  }
  void refreshSoon() override {
    for (auto& [form, s] : shown) dirty.insert(form);
    queueRefresh();
  }
  void runForUser(const std::function<bool()>& call) override {
    if (busyDepth > 0) return;
    ++busyDepth;
    QPointer<QWidget> had = QApplication::focusWidget();
    QPointer<QMdiSubWindow> was = area->activeSubWindow();
    // The user's action starts from an empty stack: a failure replaces the
    // stack, so entries left by an earlier, finished operation would make
    // the new failure's entries uncountable (or be shown beside them).
    engine::errorClear();
    bool ok = false;
    // Nothing may be thrown through Qt's event handling: a trapped failure
    // that no module caught is shown like any other.
    try {
      ok = call();
    } catch (const engine::Trap&) {
      ok = false;
    } catch (const std::exception& e) {
      engine::pushError(engine::peTCursorErr, std::string("unexpected failure: ") + e.what());
    }
    --busyDepth;
    // Dialogs shown and hidden on the way must not leave the user without
    // the focus.
    if (QApplication::focusWidget() == nullptr) restoreFocus(was, had);
    if (engine::errorCode() != engine::peOK) {
      // As for any front end: the reason on the status line; here also the
      // stack in an error box, so that the user cannot miss it.
      const std::vector<engine::ErrorEntry> stack = engine::errorStack();
      engine::errorClear();
      for (const engine::ErrorEntry& e : stack)
        if (e.code != engine::peTCursorErr) {
          rt::message(e.message);
          break;
        }
      errorBox(stack);
    } else if (!ok) {
      QApplication::beep();
    }
    refreshSoon();
  }

  // The error stack in a box, as errorLines() writes it.
  void errorBox(const std::vector<engine::ErrorEntry>& topFirst) {
    if (topFirst.empty()) return;
    const QStringList lines = errorLines(topFirst);
    flushRefreshes();
    QMessageBox mb(window);
    mb.setWindowTitle(QStringLiteral("Error"));
    mb.setIcon(QMessageBox::Critical);
    mb.setTextFormat(Qt::PlainText);
    mb.setText(lines.join('\n'));
    mb.setStandardButtons(QMessageBox::Ok);
    pressWhenPlaying(mb, QMessageBox::Ok);
    exec(mb);
  }

  // Playing: the box is answered by pressing its button once it is up.
  void pressWhenPlaying(QMessageBox& mb, QMessageBox::StandardButton button) {
    if (transcript == nullptr) return;
    QTimer::singleShot(0, &mb, [&mb, button] {
      if (QAbstractButton* b = mb.button(button)) b->click();
    });
  }

  void note(const std::string& line) {
    if (transcript == nullptr) return;
    *transcript << line << '\n';
    transcript->flush();
  }

  // A box waits for its answer; then the focus is where the user left it, so
  // that `active` and the keys go on where they were.
  int exec(QMessageBox& mb) {
    QPointer<QWidget> had = QApplication::focusWidget();
    QPointer<QMdiSubWindow> was = area->activeSubWindow();
    const int answer = mb.exec();
    restoreFocus(was, had);
    return answer;
  }

  void restoreFocus(QMdiSubWindow* was, QWidget* had) {
    if (was != nullptr && was->isVisible() && area->activeSubWindow() != was)
      area->setActiveSubWindow(was);
    if (had != nullptr && had->isVisible()) {
      if (!window->isActiveWindow()) window->activateWindow();
      had->setFocus(Qt::OtherFocusReason);
    }
  }

  void queueRefresh() {
    if (refreshQueued) return;
    refreshQueued = true;
    QTimer::singleShot(0, window, [this] { flushRefreshes(); });
  }

  void flushRefreshes() {
    refreshQueued = false;
    const std::set<const rt::Form*> now = std::move(dirty);
    dirty.clear();
    for (const rt::Form* f : now)
      if (auto it = shown.find(f); it != shown.end()) it->second.view->refresh();
    // What shows records is read again once the operation is over.
    if (busy())
      for (const rt::Form* f : now)
        if (shown.count(f) != 0 && shown.at(f).view->hasDataObjects()) dirty.insert(f);
    updateFront();
  }

  void repaintIfDue() {
    if (inRepaint) return;
    if (sinceRepaint.isValid() && sinceRepaint.elapsed() < repaintIntervalMs) return;
    inRepaint = true;
    flushRefreshes();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    sinceRepaint.restart();
    inRepaint = false;
  }

  // The form the record commands act on: the active window, or else the
  // form (not a dialog) used last.
  FormView* currentView() const {
    if (QMdiSubWindow* active = area->activeSubWindow())
      for (auto& [form, s] : shown)
        if (s.window == active && s.view->hasDataObjects()) return s.view;
    const auto order = area->subWindowList(QMdiArea::ActivationHistoryOrder);
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      for (auto& [form, s] : shown)
        if (s.window == *it && !s.dialog && s.window->isVisible()) return s.view;
    return nullptr;
  }

  void command(Command c) {
    if (FormView* v = currentView())
      v->run(c);
    else
      QApplication::beep();
  }

  // The mode indicator and the window's title follow the form the user
  // works in, never a dialog lying over it.  The title names the network
  // user, so that two users' windows on one screen can be told apart.
  void updateFront() {
    FormView* v = currentView();
    const rt::Form* f = v != nullptr ? v->form() : nullptr;
    const bool edit = f != nullptr && f->isEdit();
    modeLabel->setText(f == nullptr ? QString()
                       : edit       ? QStringLiteral("Edit")
                                    : QStringLiteral("View"));
    editAction->setChecked(edit);
    const QString user = QString::fromStdString(engine::settings::networkUserName());
    const QString front = f == nullptr ? QStringLiteral("Forms") : QString::fromStdString(f->title());
    const QString title = front + QStringLiteral(" - ") + user;
    if (window->windowTitle() != title) window->setWindowTitle(title);
  }

  void addCommand(QMenu* menu, const QString& text, QList<QKeySequence> keys, Command c) {
    QAction* a = menu->addAction(text);
    a->setShortcuts(keys);
    QObject::connect(a, &QAction::triggered, window, [this, c] { command(c); });
    if (c == Command::ToggleEdit) {
      a->setCheckable(true);
      editAction = a;
    }
  }

  void buildMenus() {
    QMenu* formMenu = window->menuBar()->addMenu(QStringLiteral("&Form"));
    QAction* closeForm = formMenu->addAction(QStringLiteral("&Close Form"));
    closeForm->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F4));
    QObject::connect(closeForm, &QAction::triggered, window, [this] {
      if (QMdiSubWindow* w = area->activeSubWindow()) w->close();
    });
    formMenu->addSeparator();
    QAction* quit = formMenu->addAction(QStringLiteral("E&xit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, window, [this] { window->close(); });

    QMenu* rec = window->menuBar()->addMenu(QStringLiteral("&Record"));
    addCommand(rec, QStringLiteral("&Edit Data"), {QKeySequence(Qt::Key_F9)}, Command::ToggleEdit);
    rec->addSeparator();
    addCommand(rec, QStringLiteral("&Insert Record"), {QKeySequence(Qt::Key_Insert)},
               Command::Insert);
    addCommand(rec, QStringLiteral("&Delete Record"), {QKeySequence(Qt::CTRL | Qt::Key_Delete)},
               Command::Delete);
    addCommand(rec, QStringLiteral("&Post Record"),
               {QKeySequence(Qt::CTRL | Qt::Key_S), QKeySequence(Qt::SHIFT | Qt::Key_Return)},
               Command::Post);
    addCommand(rec, QStringLiteral("&Cancel Changes"), {QKeySequence(Qt::Key_Escape)},
               Command::Cancel);
    rec->addSeparator();
    addCommand(rec, QStringLiteral("&Next Record"),
               {QKeySequence(Qt::Key_PageDown), QKeySequence(Qt::Key_F12)}, Command::NextRecord);
    addCommand(rec, QStringLiteral("P&rior Record"),
               {QKeySequence(Qt::Key_PageUp), QKeySequence(Qt::Key_F11)}, Command::PriorRecord);
    addCommand(rec, QStringLiteral("&First Record"), {QKeySequence(Qt::CTRL | Qt::Key_Home)},
               Command::FirstRecord);
    addCommand(rec, QStringLiteral("&Last Record"), {QKeySequence(Qt::CTRL | Qt::Key_End)},
               Command::LastRecord);
    rec->addSeparator();
    addCommand(rec, QStringLiteral("Next &Table"), {QKeySequence(Qt::Key_F4)}, Command::NextTable);
    addCommand(rec, QStringLiteral("Prior T&able"), {QKeySequence(Qt::Key_F3)},
               Command::PriorTable);

    QMenu* win = window->menuBar()->addMenu(QStringLiteral("&Window"));
    QObject::connect(win->addAction(QStringLiteral("&Cascade")), &QAction::triggered, area,
                     &QMdiArea::cascadeSubWindows);
    QObject::connect(win->addAction(QStringLiteral("&Tile")), &QAction::triggered, area,
                     &QMdiArea::tileSubWindows);
  }

  bool closeAllForUser() {
    if (busy()) return false;
    if (QWidget* w = QApplication::focusWidget())
      for (auto& [form, s] : shown)
        if (s.view->isAncestorOf(w)) s.view->flushPendingEdit();
    rt::Runtime::instance().closeAll();
    return true;
  }

  void open(rt::Form& form) {
    Shown s;
    s.window = new FormWindow;
    s.view = new FormView(form, *this, nullptr);
    // A form opened hidden, or one with nothing to work in (a wait message),
    // is a dialog of the form in front.
    s.dialog = !form.isVisible() || s.view->showsOnly();
    s.window->setWindowTitle(QString::fromStdString(form.title()));
    s.window->setAttribute(Qt::WA_DeleteOnClose, false);
    if (s.dialog) {
      // No title bar and no buttons: a raised panel around the page, so that
      // it stands out from the form it lies on.
      auto* panel = new QFrame;
      panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
      panel->setLineWidth(2);
      auto* layout = new QVBoxLayout(panel);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSizeConstraint(QLayout::SetFixedSize);
      layout->addWidget(s.view);
      s.window->setWidget(panel);
      s.window->setWindowFlags(Qt::SubWindow | Qt::FramelessWindowHint |
                               Qt::WindowStaysOnTopHint);
      s.window->setAttribute(Qt::WA_ShowWithoutActivating);
    } else {
      s.window->setWidget(s.view);
    }
    rt::Form* f = &form;
    s.window->mayClose = [this, f] {
      if (busy()) return false;
      auto it = shown.find(f);
      if (it == shown.end()) return true;
      it->second.view->flushPendingEdit();
      // The run time closes the form; formChanged(Close) takes the window away.
      rt::Runtime::instance().closeForm(*f);
      return shown.find(f) == shown.end();
    };
    area->addSubWindow(s.window);
    s.window->adjustSize();
    s.window->hide();
    shown[&form] = s;
    if (form.isVisible()) showForm(form);
  }

  void showForm(rt::Form& form) {
    auto it = shown.find(&form);
    if (it == shown.end()) return;
    Shown& s = it->second;
    s.view->refresh();
    if (s.dialog) {
      // Centred over the form the user works in.
      QRect over = area->viewport()->rect();
      if (FormView* v = currentView(); v != nullptr && shown.count(v->form()) != 0)
        over = shown.at(v->form()).window->geometry();
      else
        for (auto& [f, other] : shown)
          if (!other.dialog && other.window->isVisible()) {
            over = other.window->geometry();
            break;
          }
      QRect r = s.window->frameGeometry();
      r.moveCenter(over.center());
      r.moveTop(std::max(0, r.top()));
      r.moveLeft(std::max(0, r.left()));
      s.window->move(r.topLeft());
      // Above the form, which keeps the focus: `active` stays the user's.
      QPointer<QWidget> had = QApplication::focusWidget();
      QPointer<QMdiSubWindow> was = area->activeSubWindow();
      s.window->show();
      s.window->raise();
      restoreFocus(was, had);
    } else {
      if (!s.window->property("placed").toBool()) {
        s.window->move(24 * formsPlaced, 24 * formsPlaced);
        ++formsPlaced;
        s.window->setProperty("placed", true);
      }
      s.window->show();
      area->setActiveSubWindow(s.window);
      fitWindowTo(*s.window);
      s.view->focusFirst();
    }
  }

  // The desktop window grows to show the first form whole.
  void fitWindowTo(QMdiSubWindow& w) {
    if (sized) return;
    sized = true;
    const QSize chrome = window->size() - area->viewport()->size();
    QSize want = w.frameGeometry().size() + chrome + QSize(32, 32);
    if (QScreen* s = window->screen()) want = want.boundedTo(s->availableSize());
    window->resize(want.expandedTo(QSize(640, 480)));
  }

  void close(rt::Form& form) {
    auto it = shown.find(&form);
    if (it == shown.end()) return;
    Shown s = it->second;
    shown.erase(it);
    dirty.erase(&form);
    s.view->detach();
    s.window->mayClose = nullptr;
    s.window->hide();
    area->removeSubWindow(s.window);
    s.window->deleteLater();
    updateFront();
  }
};

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}
Desktop::~Desktop() = default;

QMainWindow* Desktop::window() const { return impl_->window; }
void Desktop::show() { impl_->window->show(); }

QWidget* Desktop::widgetFor(const rt::UIObject& obj) const {
  auto it = impl_->shown.find(&obj.form());
  if (it == impl_->shown.end()) return nullptr;
  if (&obj == &obj.form().page()) return it->second.view;
  return it->second.view->widgetFor(obj);
}

QWidget* Desktop::windowFor(const rt::Form& form) const {
  auto it = impl_->shown.find(&form);
  return it == impl_->shown.end() ? nullptr : it->second.window;
}

std::string Desktop::statusText() const { return impl_->statusLine->text().toStdString(); }
void Desktop::setRepaintInterval(int ms) { impl_->repaintIntervalMs = std::max(0, ms); }
int Desktop::toPixels(rt::longInt twips) const { return impl_->toPixels(twips); }

void Desktop::setTranscript(std::ostream* out) { impl_->transcript = out; }
void Desktop::queueAnswer(const std::string& answer) { impl_->answers.push_back(answer); }
void Desktop::note(const std::string& line) { impl_->note(line); }
void Desktop::runForUser(const std::function<bool()>& call) { impl_->runForUser(call); }

void Desktop::settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

namespace {
QMessageBox::StandardButton buttonFor(const std::string& answer) {
  if (answer == "Yes") return QMessageBox::Yes;
  if (answer == "No") return QMessageBox::No;
  if (answer == "Cancel") return QMessageBox::Cancel;
  return QMessageBox::Ok;
}
}  // namespace

std::string Desktop::box(rt::BoxKind kind, const std::string& title, const std::string& text) {
  impl_->flushRefreshes();
  // Playing: the answer queued for this box, as the headless front end takes it.
  std::string planned, remark;
  if (impl_->transcript != nullptr) {
    if (!impl_->answers.empty()) {
      const std::string queued = impl_->answers.front();
      impl_->answers.pop_front();
      planned = rt::HeadlessFrontEnd::fits(kind, queued) ? queued : "";
      if (planned.empty()) remark = " (default, queued " + queued + " does not fit)";
    } else {
      remark = " (default)";
    }
    if (planned.empty()) planned = rt::HeadlessFrontEnd::safeAnswer(kind);
  }
  QMessageBox mb(impl_->window);
  mb.setWindowTitle(QString::fromStdString(title));
  // Texts carry names from the tables: shown as they are, never as markup.
  mb.setTextFormat(Qt::PlainText);
  mb.setText(QString::fromStdString(text));
  switch (kind) {
    case rt::BoxKind::Question:
      mb.setIcon(QMessageBox::Question);
      mb.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      mb.setDefaultButton(QMessageBox::Yes);
      mb.setEscapeButton(QMessageBox::No);
      break;
    case rt::BoxKind::YesNoCancel:
      mb.setIcon(QMessageBox::Question);
      mb.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      mb.setDefaultButton(QMessageBox::Yes);
      mb.setEscapeButton(QMessageBox::Cancel);
      break;
    case rt::BoxKind::Stop:
      mb.setIcon(QMessageBox::Critical);
      mb.setStandardButtons(QMessageBox::Ok);
      break;
    case rt::BoxKind::Info:
      mb.setIcon(QMessageBox::Information);
      mb.setStandardButtons(QMessageBox::Ok);
      break;
  }
  if (!planned.empty()) impl_->pressWhenPlaying(mb, buttonFor(planned));
  const int pressed = impl_->exec(mb);
  std::string answer;
  switch (kind) {
    case rt::BoxKind::Question:
      answer = pressed == QMessageBox::Yes ? "Yes" : "No";
      break;
    case rt::BoxKind::YesNoCancel:
      answer = pressed == QMessageBox::Yes ? "Yes" : pressed == QMessageBox::No ? "No" : "Cancel";
      break;
    default:
      answer = "OK";
  }
  impl_->note(rt::HeadlessFrontEnd::boxLine(kind, title, text, answer + remark));
  return answer;
}

void Desktop::showErrors(const std::vector<engine::ErrorEntry>& topFirst) {
  for (const engine::ErrorEntry& e : topFirst) impl_->note(rt::HeadlessFrontEnd::errorLine(e));
  impl_->errorBox(topFirst);
}

void Desktop::status(const std::string& text) {
  impl_->note("status " + rt::HeadlessFrontEnd::quote(text));
  impl_->statusLine->setText(QString::fromStdString(text));
  impl_->repaintIfDue();
}

void Desktop::formChanged(rt::Form& form, rt::FormChange change) {
  impl_->note(rt::HeadlessFrontEnd::formLine(form, change));
  switch (change) {
    case rt::FormChange::Open:
      if (impl_->shown.count(&form) == 0) impl_->open(form);
      break;
    case rt::FormChange::Show:
      if (impl_->shown.count(&form) == 0) impl_->open(form);
      impl_->showForm(form);
      break;
    case rt::FormChange::Hide:
      if (auto it = impl_->shown.find(&form); it != impl_->shown.end()) it->second.window->hide();
      break;
    case rt::FormChange::Close:
      impl_->close(form);
      break;
  }
  impl_->updateFront();
}

void Desktop::redraw(rt::Form& form, rt::UIObject* obj) {
  auto it = impl_->shown.find(&form);
  if (it == impl_->shown.end()) return;
  // A text, box or button is redrawn at once (the progress bar); anything
  // that shows records waits for the next refresh, which reads them once.
  if (obj != nullptr && !obj->isDataBound()) {
    it->second.view->refreshLook(*obj);
    return;
  }
  impl_->dirty.insert(&form);
  impl_->queueRefresh();
}

void Desktop::idle() { impl_->repaintIfDue(); }

}  // namespace desktop
