// The desktop front end over the real run time, engine and form modules, on
// Qt's offscreen screen.  Each test works in a directory of its own: the
// modules it needs copied from the run tree, the tables made by tablectl.
#include "desktop/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QEnterEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dialogs/progrelle.h"
#include "rt/rt.h"

namespace fs = std::filesystem;

namespace {

const fs::path kRun = DBKIT_RUN_DIR;
const fs::path kSource = DBKIT_SOURCE_DIR;

QApplication& app() {
  static int argc = 1;
  static char name[] = "desktop_test";
  static char* argv[] = {name, nullptr};
  static QApplication* a = new QApplication(argc, argv);
  return *a;
}

int sh(const std::string& command) { return std::system(command.c_str()); }
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Answers every box that comes up with `answer`, through its button, and
// keeps each box's title and text.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(QMessageBox::StandardButton answer) : answer_(answer) {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || box == last_) return;
      last_ = box;
      seen.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
      QAbstractButton* b = box->button(answer_);
      if (b == nullptr) b = box->buttons().value(0);
      QTest::mouseClick(b, Qt::LeftButton);
    });
    timer_.start();
  }
  std::vector<std::string> seen;

 private:
  QMessageBox::StandardButton answer_;
  QTimer timer_;
  QPointer<QMessageBox> last_;
};

// A box that no test answers would wait for ever: after many turns of the
// event loop it is closed with its escape button and counted as unexpected.
class StrayBoxCloser {
 public:
  StrayBoxCloser() {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      turns_ = box != nullptr && box == box_ ? turns_ + 1 : 0;
      box_ = box;
      if (box == nullptr || turns_ < 500) return;
      unexpected.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
      box->reject();
    });
    timer_.start();
  }
  std::vector<std::string> unexpected;

 private:
  QTimer timer_;
  QPointer<QMessageBox> box_;
  int turns_ = 0;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    stray_ = std::make_unique<StrayBoxCloser>();
    char tmpl[] = "/tmp/desktop_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    engine::settings::setWorkingDirectory(dir_.string());
    engine::errorClear();
    desk_ = std::make_unique<desktop::Desktop>();
    rt::Runtime::instance().setFrontEnd(desk_.get());
    desk_->show();
    desk_->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(desk_->window()));
  }

  void TearDown() override {
    EXPECT_TRUE(stray_->unexpected.empty()) << stray_->unexpected.front();
    rt::Runtime::instance().closeAll();
    rt::Runtime::instance().setFrontEnd(nullptr);
    desk_.reset();
    QCoreApplication::processEvents();
    engine::errorClear();
    fs::remove_all(dir_);
  }

  void tablectl(const std::string& args) {
    ASSERT_EQ(
        sh(quoted(kRun / "bin/tablectl") + " --dir " + quoted(dir_) + " " + args + " >/dev/null"),
        0)
        << args;
  }

  // Deskprobe's herds: Alpine (3 calves), Brook (1 calf), Cedar (none).
  void makeHerds() {
    fs::copy_file(fs::path(DESKPROBE_DIR) / "Deskprobe.form", dir_ / "Deskprobe.form");
    tablectl("create " + quoted(fs::path(DESKTOP_TEST_DIR) / "herd.tables"));
    std::ofstream(dir_ / "herd.csv") << "Name,Count\nAlpine,30\nBrook,12\nCedar,7\n";
    std::ofstream(dir_ / "calf.csv") << "Herd,Name\nAlpine,Ada\nAlpine,Bea\nAlpine,Cleo\n"
                                        "Brook,Dot\n";
    tablectl("load Herd " + quoted(dir_ / "herd.csv"));
    tablectl("load Calf " + quoted(dir_ / "calf.csv"));
  }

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

  rt::Form* open(const std::string& name, int style = rt::winStyleDefault) {
    rt::form fm;
    EXPECT_TRUE(fm.open((dir_ / name).string(), style)) << engine::errorMessage();
    settle();
    return fm.get();
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  QWidget* widget(rt::Form& f, const std::string& name) {
    rt::UIObject* o = f.find(name);
    EXPECT_NE(o, nullptr) << name;
    return o == nullptr ? nullptr : desk_->widgetFor(*o);
  }

  QRect px(rt::longInt x, rt::longInt y, rt::longInt w, rt::longInt h) const {
    return QRect(desk_->toPixels(x), desk_->toPixels(y), desk_->toPixels(w), desk_->toPixels(h));
  }

  static QLineEdit* editOf(QWidget* field) { return field->findChild<QLineEdit*>(); }

  static void hover(QWidget* w, bool enter) {
    if (enter) {
      QEnterEvent e(QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)), w->mapToGlobal(QPointF(2, 2)));
      QCoreApplication::sendEvent(w, &e);
    } else {
      QEvent e(QEvent::Leave);
      QCoreApplication::sendEvent(w, &e);
    }
  }

  // The rows a table frame shows, one string a row, columns joined by " | ".
  static std::vector<std::string> rowsOf(QWidget* frame) {
    auto* view = qobject_cast<QAbstractItemView*>(frame);
    std::vector<std::string> rows;
    if (view == nullptr) return rows;
    QAbstractItemModel* m = view->model();
    for (int r = 0; r < m->rowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < m->columnCount(); ++c) cells << m->index(r, c).data().toString();
      rows.push_back(cells.join(" | ").toStdString());
    }
    return rows;
  }

  fs::path dir_;
  std::unique_ptr<desktop::Desktop> desk_;
  std::unique_ptr<StrayBoxCloser> stray_;
};

TEST_F(DesktopTest, DeskprobeOpensWithItsObjectsWhereTheLayoutPutsThem) {
  makeHerds();
  rt::Form* f = open("Deskprobe");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(desk_->windowFor(*f)->windowTitle(), "Deskprobe");
  EXPECT_EQ(desk_->widgetFor(f->page())->size(), px(0, 0, 6000, 3300).size());

  struct Case {
    const char* name;
    QRect twips;  // relative to the parent, as the form gives it
  };
  const Case cases[] = {
      {"btnHello", {105, 42, 915, 465}},     {"HERD", {105, 570, 5700, 900}},
      {"HerdRecord", {150, 120, 5400, 600}}, {"Count", {2900, 90, 2300, 405}},
      {"CALF", {1200, 1600, 3300, 1108}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = widget(*f, c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), px(c.twips.x(), c.twips.y(), c.twips.width(), c.twips.height()));
    EXPECT_TRUE(w->isVisible());
  }
  // The button's two-line label, the field's label and value, the frame's
  // heading and the linked records of the first herd.
  EXPECT_EQ(static_cast<QPushButton*>(widget(*f, "btnHello"))->text(), "Say\nHello");
  EXPECT_EQ(widget(*f, "Name")->findChild<QLabel*>()->text(), "Herd : ");
  EXPECT_EQ(editOf(widget(*f, "Name"))->text(), "Alpine");
  auto* calves = qobject_cast<QAbstractItemView*>(widget(*f, "CALF"));
  ASSERT_NE(calves, nullptr);
  EXPECT_EQ(calves->model()->headerData(0, Qt::Horizontal).toString(), "Calf's Name");
  EXPECT_EQ(rowsOf(calves), (std::vector<std::string>{"Ada", "Bea", "Cleo"}));
  // Heading row and three record rows, at their twip heights.
  auto* table = static_cast<QTableView*>(calves);
  EXPECT_EQ(table->horizontalHeader()->height(), desk_->toPixels(390));
  EXPECT_EQ(table->rowHeight(0), desk_->toPixels(210));
}

TEST_F(DesktopTest, CascoraOpensWithItsFramesAndButtonsInPlace) {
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

TEST_F(DesktopTest, ProgrelleBarIsThreeQuartersWideAtThreeOfFour) {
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

TEST_F(DesktopTest, ButtonHintOnHoverAndPressKeepsTheFocus) {
  makeHerds();
  rt::Form* f = open("Deskprobe");
  ASSERT_NE(f, nullptr);
  QLineEdit* count = editOf(widget(*f, "Count"));
  count->setFocus();
  settle();
  ASSERT_EQ(f->focus(), f->find("Count"));
  QWidget* button = widget(*f, "btnHello");

  hover(button, true);
  EXPECT_EQ(desk_->statusText(), "Say hello to the herd");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(desk_->statusText(), "Hello from Count");  // `active` is still the field
  EXPECT_EQ(QApplication::focusWidget(), count);
  hover(button, false);
  EXPECT_EQ(desk_->statusText(), "");
  // Alt and the label's first letter press it too, the focus staying put.
  QTest::keyClick(count, Qt::Key_S, Qt::AltModifier);
  EXPECT_EQ(desk_->statusText(), "Hello from Count");
  EXPECT_EQ(QApplication::focusWidget(), count);
}

TEST_F(DesktopTest, CascoraHintNamesTheTableOfTheFocusedFrame) {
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

TEST_F(DesktopTest, KeysBecomeRunTimeCalls) {
  makeHerds();
  rt::Form* f = open("Deskprobe");
  ASSERT_NE(f, nullptr);
  QLineEdit* name = editOf(widget(*f, "Name"));
  QLineEdit* count = editOf(widget(*f, "Count"));
  auto* calves = widget(*f, "CALF");
  count->setFocus();
  settle();

  // View mode: the field does not take typing; F9 turns edit mode on.
  EXPECT_TRUE(count->isReadOnly());
  QTest::keyClick(count, Qt::Key_F9);
  settle();
  EXPECT_TRUE(f->isEdit());
  EXPECT_FALSE(count->isReadOnly());

  // Typing and Return store the value in the record; Esc throws a change away.
  count->selectAll();
  QTest::keyClicks(count, "31");
  QTest::keyClick(count, Qt::Key_Return);
  EXPECT_EQ(f->find("Count")->value().asInteger(), 31);
  QTest::keyClick(count, Qt::Key_S, Qt::ControlModifier);  // post
  settle();
  EXPECT_FALSE(f->find("HERD")->recordStatus("Modified"));
  count->selectAll();
  QTest::keyClicks(count, "99");
  QTest::keyClick(count, Qt::Key_Return);
  QTest::keyClick(count, Qt::Key_Escape);
  settle();
  EXPECT_EQ(f->find("Count")->value().asInteger(), 31);
  EXPECT_EQ(count->text(), "31");

  // Page Down and Page Up move through the herds, the calves following.
  QTest::keyClick(count, Qt::Key_PageDown);
  settle();
  EXPECT_EQ(name->text(), "Brook");
  EXPECT_EQ(rowsOf(calves), (std::vector<std::string>{"Dot"}));
  QTest::keyClick(count, Qt::Key_PageUp);
  settle();
  EXPECT_EQ(name->text(), "Alpine");
  EXPECT_EQ(count->text(), "31");  // it was posted
  // Before the first record: no box, the reason on the status line.
  QTest::keyClick(count, Qt::Key_PageUp);
  settle();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_NE(desk_->statusText().find("beginning"), std::string::npos) << desk_->statusText();
  EXPECT_EQ(engine::errorCode(), engine::peOK);

  // Text that is no whole number is refused with a clear error, and stays
  // in the field to be put right; the record keeps its value.
  {
    BoxAnswerer ok(QMessageBox::Ok);
    count->selectAll();
    QTest::keyClicks(count, "many");
    QTest::keyClick(count, Qt::Key_Return);
    settle();
    ASSERT_EQ(ok.seen.size(), 1u);
    EXPECT_NE(ok.seen[0].find("peFieldValue"), std::string::npos) << ok.seen[0];
    EXPECT_NE(ok.seen[0].find("many"), std::string::npos) << ok.seen[0];
  }
  EXPECT_EQ(count->text(), "many");
  EXPECT_EQ(f->find("Count")->value().asInteger(), 31);
  QTest::keyClick(count, Qt::Key_Escape);
  settle();
  EXPECT_EQ(count->text(), "31");

  // F4 moves to the calves; Down moves their record; Ctrl+Del deletes one.
  QTest::keyClick(count, Qt::Key_F4);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), calves);
  EXPECT_EQ(f->focus()->dataObject(), f->find("CALF"));
  QTest::keyClick(calves, Qt::Key_Down);
  settle();
  EXPECT_EQ(f->find("CalfName")->value().asString(), "Bea");
  QTest::keyClick(calves, Qt::Key_Delete, Qt::ControlModifier);
  settle();
  EXPECT_EQ(rowsOf(calves), (std::vector<std::string>{"Ada", "Cleo"}));
}

// The engine's refusal replaces the error stack, so what an earlier, finished
// operation left there must neither hide the refusal nor show up beside it.
TEST_F(DesktopTest, ValueTheEngineRefusesIsReportedWhateverTheStackHeldBefore) {
  makeHerds();
  rt::Form* f = open("Deskprobe");
  ASSERT_NE(f, nullptr);
  QLineEdit* name = editOf(widget(*f, "Name"));
  name->setFocus();
  settle();
  QTest::keyClick(name, Qt::Key_F9);
  settle();
  ASSERT_TRUE(f->isEdit());
  for (int leftOver : {0, 1, 2, 3}) {
    SCOPED_TRACE(leftOver);
    engine::errorClear();
    for (int i = 0; i < leftOver; ++i) engine::pushError(engine::peStorage, "left over");
    BoxAnswerer ok(QMessageBox::Ok);
    name->selectAll();
    QTest::keyClicks(name, "A name longer than twenty letters");  // Name is alpha 20
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    ASSERT_EQ(ok.seen.size(), 1u);
    EXPECT_NE(ok.seen[0].find("peFieldValue"), std::string::npos) << ok.seen[0];
    EXPECT_EQ(ok.seen[0].find("left over"), std::string::npos) << ok.seen[0];
    EXPECT_EQ(name->text(), "A name longer than twenty letters");
    EXPECT_EQ(f->find("Name")->value().asString(), "Alpine");
    QTest::keyClick(name, Qt::Key_Escape);
    settle();
  }
}

TEST_F(DesktopTest, TableFrameCellsAreEditedAndRecordsInsertedThere) {
  makeHerds();
  rt::Form* f = open("Deskprobe");
  ASSERT_NE(f, nullptr);
  auto* calves = static_cast<QTableView*>(widget(*f, "CALF"));
  calves->setFocus();
  settle();
  QTest::keyClick(calves, Qt::Key_F9);
  ASSERT_TRUE(f->isEdit());
  auto storedCalves = [] {
    engine::tCursor tc;
    std::vector<std::string> names;
    if (!tc.open("CALF.DB")) return names;
    for (bool more = tc.home(); more && !tc.eot(); more = tc.nextRecord())
      names.push_back(tc.field("Herd").asString() + "/" + tc.field("Name").asString());
    return names;
  };
  // A key typed in a cell opens its editor, which takes the keys after it
  // (as the focus does on a real screen); Return hands the text to the record.
  auto typeInCell = [&](const std::string& text) {
    QTest::keyClicks(calves, QString::fromStdString(text.substr(0, 1)));
    QWidget* editor = QApplication::focusWidget();
    ASSERT_NE(editor, calves);
    QTest::keyClicks(editor, QString::fromStdString(text.substr(1)));
    QTest::keyClick(editor, Qt::Key_Return);
    settle();
  };

  QTest::keyClick(calves, Qt::Key_Down);
  settle();
  ASSERT_EQ(f->find("CalfName")->value().asString(), "Bea");
  typeInCell("Bella");
  EXPECT_EQ(f->find("CalfName")->value().asString(), "Bella");
  EXPECT_TRUE(f->find("CALF")->recordStatus("Modified"));
  EXPECT_EQ(rowsOf(calves)[1], "Bella");
  QTest::keyClick(calves, Qt::Key_S, Qt::ControlModifier);  // post
  settle();
  EXPECT_FALSE(f->find("CALF")->recordStatus("Modified"));
  EXPECT_EQ(storedCalves(),
            (std::vector<std::string>{"Alpine/Ada", "Alpine/Bella", "Alpine/Cleo", "Brook/Dot"}));

  // Insert: a new row, shown as the current one, takes the herd from the
  // master; posted, it is stored and the frame shows it in key order.
  QTest::keyClick(calves, Qt::Key_Insert);
  settle();
  EXPECT_TRUE(f->find("CALF")->recordStatus("New"));
  EXPECT_EQ(rowsOf(calves).size(), 4u);
  typeInCell("Abe");
  QTest::keyClick(calves, Qt::Key_S, Qt::ControlModifier);
  settle();
  EXPECT_FALSE(f->find("CALF")->recordStatus("New"));
  EXPECT_EQ(rowsOf(calves), (std::vector<std::string>{"Abe", "Ada", "Bella", "Cleo"}));
  EXPECT_EQ(storedCalves(), (std::vector<std::string>{"Alpine/Abe", "Alpine/Ada", "Alpine/Bella",
                                                      "Alpine/Cleo", "Brook/Dot"}));

  // Esc in an open cell editor throws the typing away; the record is as it was.
  QTest::keyClicks(calves, "Z");
  QTest::keyClicks(QApplication::focusWidget(), "ed");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(f->find("CALF")->recordStatus("Modified"));
  EXPECT_EQ(rowsOf(calves), (std::vector<std::string>{"Abe", "Ada", "Bella", "Cleo"}));
}

// A value the run time refuses in a cell goes back into the cell's editor,
// the focus stays there, and the record keeps its value and holds no lock.
TEST_F(DesktopTest, ARefusedCellValueStaysInItsEditorWithTheFocus) {
  makeHerds();
  rt::Form* f = open("Deskprobe");
  ASSERT_NE(f, nullptr);
  auto* calves = static_cast<QTableView*>(widget(*f, "CALF"));
  calves->setFocus();
  settle();
  QTest::keyClick(calves, Qt::Key_F9);
  settle();
  ASSERT_TRUE(f->isEdit());
  const QString tooLong = QStringLiteral("A calf name over twenty letters");  // Name is alpha 20
  {
    BoxAnswerer ok(QMessageBox::Ok);
    QTest::keyClicks(calves, tooLong.left(1));
    QWidget* editor = QApplication::focusWidget();
    ASSERT_NE(editor, calves);
    QTest::keyClicks(editor, tooLong.mid(1));
    QTest::keyClick(editor, Qt::Key_Return);
    settle();
    ASSERT_EQ(ok.seen.size(), 1u);
    EXPECT_NE(ok.seen[0].find("peFieldValue"), std::string::npos) << ok.seen[0];
  }
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(calves->isAncestorOf(editor));
  EXPECT_EQ(editor->text(), tooLong);
  EXPECT_EQ(f->focus(), f->find("CalfName"));
  EXPECT_EQ(f->find("CalfName")->value().asString(), "Ada");
  EXPECT_FALSE(f->find("CALF")->recordStatus("Locked"));
  QTest::keyClick(editor, Qt::Key_Escape);
  settle();
  EXPECT_EQ(rowsOf(calves)[0], "Ada");
}

// The record shown goes (deleted through another cursor): what is typed next
// stays in the field and is refused, and no other record takes it.
TEST_F(DesktopTest, TextTypedIntoAVanishedRecordStaysAndIsStoredNowhere) {
  makeHerds();
  rt::Form* f = open("Deskprobe");
  ASSERT_NE(f, nullptr);
  QLineEdit* name = editOf(widget(*f, "Name"));
  QLineEdit* count = editOf(widget(*f, "Count"));
  count->setFocus();
  settle();
  QTest::keyClick(count, Qt::Key_F9);
  QTest::keyClick(count, Qt::Key_PageDown);
  QTest::keyClick(count, Qt::Key_PageDown);
  settle();
  ASSERT_EQ(name->text(), "Cedar");
  {
    engine::tCursor other;
    ASSERT_TRUE(other.attach(*f->find("HERD")) && other.deleteRecord()) << engine::errorMessage();
  }
  for (int attempt : {1, 2}) {
    SCOPED_TRACE(attempt);
    BoxAnswerer ok(QMessageBox::Ok);
    if (attempt == 1) {
      count->selectAll();
      QTest::keyClicks(count, "44");
      QTest::keyClick(count, Qt::Key_Return);
    } else {
      QTest::keyClick(count, Qt::Key_S, Qt::ControlModifier);  // post: refused again
    }
    settle();
    ASSERT_EQ(ok.seen.size(), 1u);
    EXPECT_NE(ok.seen[0].find("has been deleted"), std::string::npos) << ok.seen[0];
    EXPECT_EQ(count->text(), "44");
    EXPECT_EQ(name->text(), "");
    EXPECT_EQ(QApplication::focusWidget(), count);
  }
  engine::tCursor herds;
  ASSERT_TRUE(herds.open("HERD.DB"));
  std::vector<std::string> stored;
  herds.scan([&](engine::tCursor& c) {
    stored.push_back(c.field("Name").asString() + "=" + c.field("Count").asString());
    return engine::ScanStep::Loop;
  });
  EXPECT_EQ(stored, (std::vector<std::string>{"Alpine=30", "Brook=12"}));
  QTest::keyClick(count, Qt::Key_Escape);
  settle();
  EXPECT_EQ(count->text(), "");
}

TEST_F(DesktopTest, PurgeQuestionsAreAnsweredThroughTheBoxesAndThePurgeGoesOn) {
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

TEST_F(DesktopTest, ScreenshotOfCascoraWithTheProgressDialog) {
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
