// The desktop front end over the real run time and engine, with a form of its own
// (Deskprobe): drawing, hints, keys and edits, with no deliverable present.
#include "desktop_fixture.h"

#include <QCursor>
#include <sstream>

#include "desktop/player.h"

namespace {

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
    rt::UIObject* o = f->find(c.name);
    ASSERT_NE(o, nullptr);
    const rt::Geometry& g = o->geometry();
    EXPECT_EQ(QRect(g.x, g.y, g.w, g.h), c.twips);
    expectAtTwips(*o);
    EXPECT_TRUE(widget(*f, c.name)->isVisible());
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

// The real pointer resting on a button must not add a hint of its own to a
// played hover.
TEST_F(DesktopTest, PlayedHoverIsTheOnlyCrossingWhereverTheRealPointerRests) {
  makeHerds();
  rt::Form* f = open("Deskprobe");
  ASSERT_NE(f, nullptr);
  std::ostringstream transcript;
  desk_->setTranscript(&transcript);
  {
    desktop::DesktopPlayer player(*desk_);
    QWidget* button = widget(*f, "btnHello");
    QCursor::setPos(button->mapToGlobal(button->rect().center()));
    settle();
    ASSERT_TRUE(player.button(*f->find("btnHello"), rt::EventKind::MouseEnter));
    settle();
    QCursor::setPos(0, 0);
    settle();
    QCursor::setPos(button->mapToGlobal(button->rect().center()));
    settle();
  }
  desk_->setTranscript(nullptr);
  EXPECT_EQ(transcript.str(), "status \"Say hello to the herd\"\n");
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

}  // namespace
