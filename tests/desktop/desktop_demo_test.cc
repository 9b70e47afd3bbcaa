// The desktop front end over the demo: the Cascora form, the purge's boxes and
// the Progrelle dialog drawn by the real widgets.
#include "desktop_fixture.h"
#include "dialogs/progrelle.h"

namespace {

class DemoDesktopTest : public DesktopTest {
 protected:
  // The demo's modules and its five tables with their sample data.
  void makeDemo() {
    for (const char* f :
         {"Cascora.form", "Cascora.library", "Progrelle.form", "Notelle.form", "Notelle.bmp"})
      fs::copy_file(kRun / "demo" / f, dir_ / f);
    tablectl("create " + quoted(kSource / "demo/farm.tables"));
    ASSERT_EQ(sh(quoted(kSource / "demo/reload.sh") + " " + quoted(kRun / "bin/tablectl") + " " +
                 quoted(dir_) + " >/dev/null"),
              0);
  }
};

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
    QWidget* w = widget(*f, c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), px(c.twips.x(), c.twips.y(), c.twips.width(), c.twips.height()));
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
  rt::Form* f = open("Cascora");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->find("FARM")->locate({{"Name", "Tamsel's Farm"}}));
  settle();
  QLineEdit* name = editOf(widget(*f, "Name"));
  name->setFocus();
  settle();
  QTest::keyClick(name, Qt::Key_F9);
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

}  // namespace
