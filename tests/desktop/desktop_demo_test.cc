// The desktop front end over the demo: the Cascora and Lonefold forms, the purge's
// boxes and the Progrelle and Notelle dialogs drawn by the real widgets.
#include "desktop_fixture.h"
#include "dialogs/progrelle.h"

namespace {

class DemoDesktopTest : public DesktopTest {
 protected:
  // The demo's modules and its five tables with their sample data.
  void makeDemo() {
    for (const char* f :
         {"Cascora.form", "Cascora.library", "Lonefold.form", "Progrelle.form", "Notelle.form",
          "Notelle.bmp"})
      fs::copy_file(kRun / "demo" / f, dir_ / f);
    tablectl("create " + quoted(kSource / "demo/farm.tables"));
    ASSERT_EQ(sh(quoted(kSource / "demo/reload.sh") + " " + quoted(kRun / "bin/tablectl") + " " +
                 quoted(dir_) + " >/dev/null"),
              0);
  }
};

// What the screen showed at a moment of a purge: taken at a turn of the
// event loop (the purge lets timers run as it repaints) while a dialog shows,
// the first time `ready` says the dialog shows what is wanted.
struct Moment {
  QImage shot;
  QRect dialog, form;  // in the desktop's form area
  Qt::WindowFlags flags;
  std::string mode;
  rt::UIObject* focus = nullptr;  // the form's focus: `active`
  QWidget* active = nullptr;
};

class DialogWatcher {
 public:
  DialogWatcher(desktop::Desktop& desk, rt::Form& form,
                std::function<bool(const std::string& title)> ready)
      : desk_(desk), form_(*desk.windowFor(form)), formObj_(form), ready_(std::move(ready)) {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start();
  }
  std::map<std::string, Moment> seen;

 private:
  void look() {
    auto* area = static_cast<QMdiArea*>(desk_.window()->centralWidget());
    for (QMdiSubWindow* w : area->subWindowList()) {
      const std::string title = w->windowTitle().toStdString();
      if (w == &form_ || !w->isVisible() || seen.count(title) != 0 || !ready_(title)) continue;
      Moment& m = seen[title];
      m.shot = desk_.window()->grab().toImage();
      m.dialog = w->geometry();
      m.form = form_.geometry();
      m.flags = w->windowFlags();
      const auto labels = desk_.window()->statusBar()->findChildren<QLabel*>();
      m.mode = labels.isEmpty() ? "" : labels.back()->text().toStdString();
      m.focus = formObj_.focus();
      m.active = area->activeSubWindow();
    }
  }

  desktop::Desktop& desk_;
  QWidget& form_;
  rt::Form& formObj_;
  std::function<bool(const std::string&)> ready_;
  QTimer timer_;
};

void saveShot(const QImage& image, const std::string& name) {
  fs::create_directories(SCREENSHOT_DIR);
  EXPECT_TRUE(image.save(QString::fromStdString((fs::path(SCREENSHOT_DIR) / name).string()), "PNG"))
      << name;
}

// Every object of the shipped forms as a fresh machine draws it: at its twip
// geometry, in a face with the widths of the forms' fonts, and with no text
// wider than the object that shows it.
class LayoutChecker {
 public:
  LayoutChecker(desktop::Desktop& desk, std::function<void(const rt::UIObject&)> atTwips)
      : desk_(desk), atTwips_(std::move(atTwips)) {}

  void check(rt::Form& f) {
    SCOPED_TRACE(f.title());
    atTwips_(f.page());
    walk(f.page());
  }

 private:
  static int advance(const QWidget& w, const QString& text) {
    return w.fontMetrics().horizontalAdvance(text);
  }

  static void expectStandIn(const QWidget& w) {
    const QString family = QFontInfo(w.font()).family();
    EXPECT_TRUE(family == "Liberation Sans" || family.startsWith("Nimbus Sans"))
        << family.toStdString() << " stands in for " << w.font().family().toStdString();
  }

  void walk(const rt::UIObject& parent) {
    const auto& children = parent.children();
    for (std::size_t i = 0; i < children.size(); ++i) {
      const rt::UIObject& obj = *children[i];
      QWidget* w = desk_.widgetFor(obj);
      if (w == nullptr) continue;
      SCOPED_TRACE(obj.name());
      atTwips_(obj);
      switch (obj.kind()) {
        case rt::ObjectKind::Text: {
          expectStandIn(*w);
          auto* label = static_cast<QLabel*>(w);
          const int ink = advance(*w, label->text());
          EXPECT_LE(ink, label->contentsRect().width()) << label->text().toStdString();
          EXPECT_LE(w->geometry().right(), w->parentWidget()->width());
          // Nor under an object drawn after it (Notelle's bolt).
          const int inkHeight = w->fontMetrics().height();
          const QRect inked(w->x(), w->y() + (w->height() - inkHeight) / 2, ink, inkHeight);
          for (std::size_t j = i + 1; j < children.size(); ++j) {
            if (QWidget* above = desk_.widgetFor(*children[j]); above != nullptr) {
              EXPECT_FALSE(above->geometry().intersects(inked)) << children[j]->name();
            }
          }
          break;
        }
        case rt::ObjectKind::Button: {
          expectStandIn(*w);
          auto* b = static_cast<QPushButton*>(w);
          QStyleOptionButton option;
          option.initFrom(b);
          option.text = b->text();
          const QRect room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
          const QStringList lines = b->text().split('\n');
          for (const QString& line : lines)
            EXPECT_LE(advance(*b, line), room.width()) << line.toStdString();
          EXPECT_LE(lines.size() * b->fontMetrics().lineSpacing(), room.height());
          break;
        }
        case rt::ObjectKind::Field: {
          auto* label = w->findChild<QLabel*>();
          auto* edit = w->findChild<QLineEdit*>();
          expectStandIn(*label);
          expectStandIn(*edit);
          if (!label->text().isEmpty()) {
            EXPECT_LE(advance(*label, label->text()), label->width()) << label->text().toStdString();
          }
          EXPECT_LE(label->width() + edit->width(), w->width());
          const int frame = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
          EXPECT_LE(advance(*edit, edit->text()), edit->width() - 2 * frame - 4)
              << edit->text().toStdString();
          break;
        }
        case rt::ObjectKind::TableFrame: {
          auto* view = static_cast<QTableView*>(w);
          QHeaderView* top = view->horizontalHeader();
          expectStandIn(*top);
          const int margin = top->style()->pixelMetric(QStyle::PM_HeaderMargin);
          for (int c = 0; c < top->count(); ++c) {
            const QString heading = view->model()->headerData(c, Qt::Horizontal).toString();
            EXPECT_LE(advance(*top, heading) + 2 * margin, top->sectionSize(c))
                << heading.toStdString();
          }
          break;
        }
        default:
          walk(obj);
          break;
      }
    }
  }

  desktop::Desktop& desk_;
  std::function<void(const rt::UIObject&)> atTwips_;
};

// The desktop with a box over it, as the user sees them: the box is a window
// of its own, drawn here over the middle of the desktop window.
QImage withBox(QWidget& desktop, QWidget& box) {
  QImage shot = desktop.grab().toImage();
  QPainter p(&shot);
  const QImage boxShot = box.grab().toImage();
  QRect r(QPoint(0, 0), boxShot.size() / boxShot.devicePixelRatio());
  r.moveCenter(QRect(QPoint(0, 0), desktop.size()).center());
  p.drawImage(r, boxShot);
  p.setPen(QColor(64, 64, 64));
  p.drawRect(r.adjusted(-1, -1, 0, 0));
  return shot;
}

TEST_F(DemoDesktopTest, CascoraOpensWithItsFramesAndButtonsInPlace) {
  makeDemo();
  rt::Form* f = open("Cascora");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(desk_->windowFor(*f)->windowTitle(), "Cascora Demo (Tamsel's Data)");
  struct Case {
    const char* name;
    QRect twips;
  };
  const Case cases[] = {
      {"FARM", {105, 570, 7008, 1516}},      {"ANIMAL", {1259, 2097, 4695, 1108}},
      {"FEED", {2257, 3201, 2700, 1109}},    {"PORTION", {15, 4306, 4665, 1109}},
      {"FEEDING", {4680, 4306, 2490, 1109}}, {"Acres", {4221, 114, 2379, 405}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::UIObject* o = f->find(c.name);
    ASSERT_NE(o, nullptr);
    const rt::Geometry& g = o->geometry();
    EXPECT_EQ(QRect(g.x, g.y, g.w, g.h), c.twips);
    expectAtTwips(*o);
  }
  // The four buttons along the top, each 915 by 465 twips.
  std::vector<QPushButton*> buttons;
  for (QPushButton* b : desk_->widgetFor(f->page())->findChildren<QPushButton*>())
    if (b->parentWidget() == desk_->widgetFor(f->page())) buttons.push_back(b);
  ASSERT_EQ(buttons.size(), 4u);
  for (QPushButton* b : buttons) {
    EXPECT_EQ(b->size(), px(0, 0, 915, 465).size());
    EXPECT_EQ(b->y(), desk_->toPixels(42));
    EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
  }
  auto* animals = qobject_cast<QAbstractItemView*>(widget(*f, "ANIMAL"));
  ASSERT_NE(animals, nullptr);
  EXPECT_EQ(animals->model()->headerData(0, Qt::Horizontal).toString(), "Animal's Name");
  EXPECT_EQ(animals->model()->headerData(1, Qt::Horizontal).toString(), "Type");
  // The animals of the farm shown, and no others.
  const std::string farm = editOf(widget(*f, "Name"))->text().toStdString();
  engine::tCursor tc;
  ASSERT_TRUE(tc.open("ANIMAL.DB"));
  ASSERT_TRUE(tc.setGenFilter({{"Farm", "\"" + farm + "\""}}));
  EXPECT_EQ(animals->model()->rowCount(), tc.nRecords());
}

TEST_F(DemoDesktopTest, ProgrelleBarIsThreeQuartersWideAtThreeOfFour) {
  makeDemo();
  rt::writeEnvironmentString("pcMsg", "Percentage of Deletions Remaining");
  rt::form fm;
  ASSERT_TRUE(fm.open((dir_ / "Progrelle").string(), rt::winStyleHidden));
  rt::Form& f = *fm.get();
  EXPECT_FALSE(desk_->windowFor(f)->isVisible());
  ASSERT_TRUE(fm.show());
  fm.call<dialogs::GrowSig>("grow", std::string("Purging"), std::string("deletion"),
                            std::string("remaining"), 1, 3, 4);
  settle();
  EXPECT_TRUE(desk_->windowFor(f)->isVisible());
  QWidget* bar = widget(f, "bxProgress");
  QWidget* container = widget(f, "bxContainer");
  EXPECT_EQ(bar->width(), desk_->toPixels(3000));
  EXPECT_NEAR(bar->width(), 0.75 * desk_->toPixels(4000), 1.0);
  EXPECT_EQ(bar->x(), desk_->toPixels(15));
  EXPECT_EQ(container->width(), desk_->toPixels(4030));
  EXPECT_EQ(static_cast<QLabel*>(widget(f, "txPercent"))->text(), "75%");
  EXPECT_EQ(static_cast<QLabel*>(widget(f, "txtTitle"))->text(), "Purging");
  EXPECT_EQ(desk_->statusText(), "3 of 4 deletions remaining");
}

TEST_F(DemoDesktopTest, CascoraHintNamesTheTableOfTheFocusedFrame) {
  makeDemo();
  rt::Form* f = open("Cascora");
  ASSERT_NE(f, nullptr);
  widget(*f, "FEEDING")->setFocus();
  settle();
  QPushButton* deleteCurrent = nullptr;
  for (QPushButton* b : desk_->widgetFor(f->page())->findChildren<QPushButton*>())
    if (b->text() == "Delete\nCurrent") deleteCurrent = b;
  ASSERT_NE(deleteCurrent, nullptr);
  hover(deleteCurrent, true);
  EXPECT_EQ(desk_->statusText(), "Delete the current feedtime record");
  hover(deleteCurrent, false);
  EXPECT_EQ(desk_->statusText(), "");
}

TEST_F(DemoDesktopTest, PurgeQuestionsAreAnsweredThroughTheBoxesAndThePurgeGoesOn) {
  makeDemo();
  rt::Form* f = openOnFarm("Cascora", "Tamsel's Farm");
  ASSERT_NE(f, nullptr);
  QLineEdit* name = editIn(*f, "Name");
  ASSERT_TRUE(f->isEdit());

  // Every repaint of the status line during the purge is kept: with an
  // interval of 0 each count is drawn, which shows that the screen repaints
  // while the purge runs on the one thread.
  desk_->setRepaintInterval(0);
  QLabel* statusLine = nullptr;
  for (QLabel* l : desk_->window()->statusBar()->findChildren<QLabel*>())
    if (statusLine == nullptr) statusLine = l;
  ASSERT_NE(statusLine, nullptr);
  std::vector<std::string> painted;
  struct PaintSpy : QObject {
    std::function<void()> onPaint;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) onPaint();
      return false;
    }
  } spy;
  spy.onPaint = [&] { painted.push_back(statusLine->text().toStdString()); };
  statusLine->installEventFilter(&spy);

  BoxAnswerer yes(QMessageBox::Yes);
  QTest::keyClick(name, Qt::Key_Delete, Qt::ControlModifier);
  settle();
  statusLine->removeEventFilter(&spy);

  ASSERT_GE(yes.seen.size(), 2u);
  EXPECT_EQ(yes.seen[0].rfind("Delete?: ", 0), 0u) << yes.seen[0];
  EXPECT_EQ(yes.seen[1].rfind("Details...details...", 0), 0u) << yes.seen[1];
  std::string boxes;
  for (const std::string& b : yes.seen) boxes += b + "\n";
  for (const std::string& p : painted) boxes += "painted: " + p + "\n";
  for (const auto& e : engine::errorStack()) boxes += "error: " + e.message + "\n";
  EXPECT_EQ(desk_->statusText(), "Purge of farm record and details completed") << boxes;
  bool countsPainted = false;
  for (const std::string& p : painted)
    countsPainted |= p.find("deletions remaining") != std::string::npos;
  EXPECT_TRUE(countsPainted);

  engine::tCursor tc;
  ASSERT_TRUE(tc.open("ANIMAL.DB"));
  ASSERT_TRUE(tc.setGenFilter({{"Farm", "\"Tamsel's Farm\""}}));
  EXPECT_EQ(tc.nRecords(), 0);
  EXPECT_NE(name->text(), "Tamsel's Farm");
  // The dialogs are hidden again, and the form keeps the focus.
  for (const char* dialog : {"Progrelle", "Notelle"})
    if (auto d = rt::Runtime::instance().findForm(dialog)) {
      EXPECT_FALSE(desk_->windowFor(*d)->isVisible()) << dialog;
    }
  EXPECT_EQ(QApplication::focusWidget(), name);
}

TEST_F(DemoDesktopTest, ScreenshotOfCascoraWithTheProgressDialog) {
  makeDemo();
  rt::Form* f = open("Cascora");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->find("FARM")->locate({{"Name", "Tamsel's Farm"}}));
  rt::writeEnvironmentString("pcMsg", "Percentage of Deletions Remaining");
  rt::form fm;
  ASSERT_TRUE(fm.open((dir_ / "Progrelle").string(), rt::winStyleHidden));
  ASSERT_TRUE(fm.show());
  fm.call<dialogs::GrowSig>("grow", std::string("Percentage of Deletions Remaining"),
                            std::string("deletion"), std::string("remaining"), 1, 3, 4);
  settle();
  // The dialog lies over the form, which keeps the focus.
  const QRect form = desk_->windowFor(*f)->geometry();
  const QRect dialog = desk_->windowFor(*fm.get())->geometry();
  EXPECT_TRUE(form.intersects(dialog));
  EXPECT_EQ(desk_->windowFor(*f),
            static_cast<QWidget*>(
                static_cast<QMdiArea*>(desk_->window()->centralWidget())->activeSubWindow()));

  fs::create_directories(SCREENSHOT_DIR);
  const fs::path png = fs::path(SCREENSHOT_DIR) / "cascora_progress.png";
  const QImage shot = desk_->window()->grab().toImage();
  ASSERT_TRUE(shot.save(QString::fromStdString(png.string()), "PNG"));
  QImage back(QString::fromStdString(png.string()));
  EXPECT_EQ(back.size(), desk_->window()->size());
  // The bar is red where the dialog draws it.
  QWidget* bar = widget(*fm.get(), "bxProgress");
  const QPoint inBar = bar->mapTo(desk_->window(), QPoint(bar->width() / 4, bar->height() / 2));
  EXPECT_EQ(back.pixelColor(inBar * back.devicePixelRatio()), QColor(255, 0, 0));
}

TEST_F(DemoDesktopTest, PurgeShowsItsDialogsCentredOverTheFormWhichKeepsItsFocusAndMode) {
  makeDemo();
  rt::Form* f = openOnFarm("Cascora", "Tamsel's Farm");
  ASSERT_NE(f, nullptr);
  QLineEdit* name = editIn(*f, "Name");
  ASSERT_TRUE(f->isEdit());
  desk_->setRepaintInterval(0);
  QWidget* formWindow = desk_->windowFor(*f);
  // Progrelle is taken with its bar about half way, the percent over its edge.
  DialogWatcher watcher(*desk_, *f, [this](const std::string& title) {
    if (title != "Progrelle") return true;
    auto progrelle = rt::Runtime::instance().findForm("Progrelle");
    const QString label = static_cast<QLabel*>(widget(*progrelle, "txPercent"))->text();
    const int percent = label.left(label.size() - 1).toInt();  // "46%"
    return percent >= 40 && percent <= 60;
  });
  {
    BoxAnswerer yes(QMessageBox::Yes);
    QTest::keyClick(name, Qt::Key_Delete, Qt::ControlModifier);
    settle();
  }
  ASSERT_EQ(desk_->statusText(), "Purge of farm record and details completed");

  for (const char* dialog : {"Notelle", "Progrelle"}) {
    SCOPED_TRACE(dialog);
    ASSERT_EQ(watcher.seen.count(dialog), 1u);
    const Moment& m = watcher.seen[dialog];
    ASSERT_FALSE(m.shot.isNull());
    // A panel without a title bar or buttons, in the middle of the form.
    EXPECT_TRUE(m.flags & Qt::FramelessWindowHint);
    EXPECT_FALSE(m.flags & (Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint));
    // (Notelle is wider than the form: it is kept inside the desktop's left edge.)
    QRect centred = m.dialog;
    centred.moveCenter(m.form.center());
    centred.moveLeft(std::max(0, centred.left()));
    EXPECT_LE((m.dialog.topLeft() - centred.topLeft()).manhattanLength(), 1) << m.dialog.x();
    // The user's form stays the one in front, in edit mode, with the focus.
    EXPECT_EQ(m.mode, "Edit");
    EXPECT_EQ(m.active, formWindow);
    EXPECT_EQ(m.focus, f->find("Name"));
    saveShot(m.shot, std::string("purge_") + (dialog[0] == 'N' ? "notelle" : "progrelle") + ".png");
  }
  std::shared_ptr<rt::Form> notelle = rt::Runtime::instance().findForm("Notelle");
  ASSERT_NE(notelle, nullptr);
  EXPECT_EQ(static_cast<QLabel*>(widget(*notelle, "txtMsg"))->text(),
            "Searching for detail records...Please wait");
  // Afterwards the form is the active window again, with the focus.
  EXPECT_EQ(static_cast<QMdiArea*>(desk_->window()->centralWidget())->activeSubWindow(),
            formWindow);
  EXPECT_EQ(QApplication::focusWidget(), name);
  EXPECT_EQ(desk_->window()->windowTitle().toStdString(),
            "Cascora Demo (Tamsel's Data) - " + engine::settings::networkUserName());
}

TEST_F(DemoDesktopTest, TableFrameShowsWholeRowsOnly) {
  makeDemo();
  rt::Form* f = openOnFarm("Cascora", "Big Valley Ranch");
  ASSERT_NE(f, nullptr);
  auto* animals = static_cast<QTableView*>(widget(*f, "ANIMAL"));
  ASSERT_GT(animals->model()->rowCount(), 3);
  // The frame keeps its twip place and width; it ends below its third row.
  const QRect twips = px(1259, 2097, 4695, 1108);
  EXPECT_EQ(animals->geometry().topLeft(), twips.topLeft());
  EXPECT_EQ(animals->width(), twips.width());
  EXPECT_LE(animals->height(), twips.height());
  EXPECT_EQ(animals->viewport()->height(), 3 * desk_->toPixels(210));
  EXPECT_EQ(animals->rowAt(animals->viewport()->height() - 1), 2);
  EXPECT_TRUE(animals->verticalScrollBar()->isVisible());
}

TEST_F(DemoDesktopTest, ShippedFormsAreDrawnAtTheirTwipsWithNoTextCut) {
  EXPECT_EQ(desk_->toPixels(1440), 96);  // the forms are checked at the usual resolution
  makeDemo();
  LayoutChecker checker(*desk_, [this](const rt::UIObject& o) { expectAtTwips(o); });
  for (const char* name : {"Cascora", "Lonefold"}) {
    rt::Form* f = open(name);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->find("FARM")->locate({{"Name", "Big Valley Ranch"}}));
    settle();
    checker.check(*f);
  }
  // The dialogs, with the texts the purge gives them, the percent at its widest.
  rt::writeEnvironmentString("msg", "Searching for detail records...Please wait");
  rt::writeEnvironmentString("pcMsg", "Percentage of Deletions Remaining");
  rt::form notelle, progrelle;
  ASSERT_TRUE(notelle.open((dir_ / "Notelle").string()));
  ASSERT_TRUE(progrelle.open((dir_ / "Progrelle").string(), rt::winStyleHidden));
  ASSERT_TRUE(progrelle.show());
  progrelle.call<dialogs::GrowSig>("grow", std::string("Percentage of Deletions Remaining"),
                                   std::string("deletion"), std::string("remaining"), 1, 9, 9);
  settle();
  checker.check(*notelle.get());
  checker.check(*progrelle.get());
}

TEST_F(DemoDesktopTest, ErrorBoxSaysWhatWentWrongFirstThenTheCodeAndTheTable) {
  makeDemo();
  // Bob, another process, holds Tamsel's Farm: he has changed it, not posted.
  fs::path scenario = dir_ / "bob.scenario";
  std::ofstream(scenario) << "edit\nlocate FARM Name=\"Tamsel's Farm\"\nset FARM Acres 300\nhold\n";
  testsupport::Child bob({(kRun / "bin/formrun").string(), "--headless", "--user", "bob",
                          "--workdir", dir_.string(), "--play", scenario.string(), "--transcript",
                          "-", (kRun / "demo/Cascora.form").string()});
  ASSERT_TRUE(bob.waitFor("hold")) << bob.transcript();

  rt::Form* f = openOnFarm("Cascora", "Tamsel's Farm");
  ASSERT_NE(f, nullptr);
  QLineEdit* acres = editIn(*f, "Acres");
  ASSERT_TRUE(f->isEdit());

  std::string text;
  QTimer answer;
  answer.setInterval(0);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !text.empty()) return;
    text = box->text().toStdString();
    saveShot(withBox(*desk_->window(), *box), "lock_box.png");
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  answer.start();
  acres->selectAll();
  QTest::keyClicks(acres, "261");
  QTest::keyClick(acres, Qt::Key_Return);
  settle();
  answer.stop();
  bob.closeInput();

  // What went wrong, naming the user; then the cursor's failure, naming the
  // table as the form does, not by the path of its store.
  const QStringList lines = QString::fromStdString(text).split('\n');
  ASSERT_EQ(lines.size(), 2) << text;
  EXPECT_EQ(lines[0].toStdString(), "Record locked by bob (peLocked)");
  EXPECT_TRUE(lines[1].endsWith(" on FARM.DB (peTCursorErr)")) << text;
  EXPECT_EQ(text.find(dir_.string()), std::string::npos) << text;
  EXPECT_EQ(f->find("Acres")->value().asInteger(), 260);
}

TEST_F(DemoDesktopTest, FocusedFrameDrawsItsCurrentRowAndFieldApartFromTheOtherFrames) {
  makeDemo();
  rt::Form* f = openOnFarm("Cascora", "Tamsel's Farm");
  ASSERT_NE(f, nullptr);
  auto* feeds = static_cast<QTableView*>(widget(*f, "FEED"));
  auto* portions = static_cast<QTableView*>(widget(*f, "PORTION"));
  feeds->setFocus();
  settle();
  ASSERT_EQ(f->focus()->dataObject(), f->find("FEED"));
  // The colour at the right end of a cell of the current row, clear of its text.
  auto colourIn = [](QTableView* view, int column) {
    const QRect cell = view->visualRect(view->model()->index(view->currentIndex().row(), column));
    const QImage shot = view->viewport()->grab().toImage();
    return shot.pixelColor(QPoint(cell.right() - 5, cell.center().y()) * shot.devicePixelRatio());
  };
  const QColor highlight = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
  const QColor ground = QApplication::palette().color(QPalette::Active, QPalette::Base);
  ASSERT_EQ(feeds->currentIndex().column(), 0);
  EXPECT_EQ(colourIn(feeds, 0), ground);     // the current field
  EXPECT_EQ(colourIn(feeds, 1), highlight);  // the rest of the current row
  const QColor quiet = colourIn(portions, 0);
  EXPECT_NE(quiet, highlight);
  EXPECT_NE(quiet, ground);
  EXPECT_EQ(colourIn(portions, 1), quiet);

  // The focus moves on: the colours follow it.
  portions->setFocus();
  settle();
  EXPECT_EQ(colourIn(portions, 1), highlight);
  EXPECT_EQ(colourIn(feeds, 1), quiet);
  saveShot(desk_->window()->grab().toImage(), "cascora.png");

  // A field keeps the focus through F9, so its focus frame stays.
  QLineEdit* name = editOf(widget(*f, "Name"));
  name->setFocus();
  settle();
  QTest::keyClick(name, Qt::Key_F9);
  settle();
  ASSERT_TRUE(f->isEdit());
  EXPECT_EQ(QApplication::focusWidget(), name);
  EXPECT_EQ(colourIn(portions, 1), quiet);
  // Typing in a cell opens its editor, which takes Qt's focus: the user is
  // still in the frame, and its row stays the focused one.
  portions->setFocus();
  settle();
  QTest::keyClicks(portions, "O");
  ASSERT_NE(QApplication::focusWidget(), portions);
  EXPECT_TRUE(portions->isAncestorOf(QApplication::focusWidget()));
  EXPECT_EQ(colourIn(portions, 1), highlight);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
}

TEST_F(DemoDesktopTest, ScreenshotOfLonefold) {
  makeDemo();
  rt::Form* f = openOnFarm("Lonefold", "Big Valley Ranch");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(desk_->window()->windowTitle().toStdString(),
            "Tamsel's Farm Animal Tracking System - " + engine::settings::networkUserName());
  saveShot(desk_->window()->grab().toImage(), "lonefold.png");
}

// Black on pure red is hard to read: over the bar the percent is drawn in the
// container's white, beside it in its own black.
TEST_F(DemoDesktopTest, ProgrellePercentReadsOverTheBarAndBesideIt) {
  makeDemo();
  rt::writeEnvironmentString("pcMsg", "Percentage of Deletions Remaining");
  rt::form fm;
  ASSERT_TRUE(fm.open((dir_ / "Progrelle").string(), rt::winStyleHidden));
  ASSERT_TRUE(fm.show());
  QWidget* container = widget(*fm.get(), "bxContainer");
  QWidget* percent = widget(*fm.get(), "txPercent");
  // How many of the label's pixels are near black, white and red.
  struct Inks {
    int black = 0, white = 0, red = 0;
  };
  auto inksAt = [&](int ofTotal) {
    fm.call<dialogs::GrowSig>("grow", std::string("Purging"), std::string("deletion"),
                              std::string("remaining"), 1, ofTotal, 4);
    settle();
    const QImage shot = container->grab().toImage();
    Inks inks;
    const QRect r(percent->geometry().topLeft() * shot.devicePixelRatio(),
                  percent->size() * shot.devicePixelRatio());
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        inks.black += c.red() < 64 && c.green() < 64;
        inks.white += c.red() > 230 && c.green() > 230;
        inks.red += c.red() > 230 && c.green() < 32;
      }
    return inks;
  };
  const Inks beside = inksAt(1);  // 25%: the bar ends before the label
  EXPECT_GT(beside.black, 0);
  EXPECT_EQ(beside.red, 0);
  const Inks over = inksAt(3);  // 75%: the bar runs under the whole label
  EXPECT_EQ(over.black, 0);
  EXPECT_GT(over.red, 0);
  EXPECT_GT(over.white, 0);
}

}  // namespace
