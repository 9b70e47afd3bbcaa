// The desktop tests' fixture: the desktop front end over the real run time and
// engine, on Qt's offscreen screen.  Each test works in a directory of its own:
// the modules it needs copied there, the tables made by tablectl.  Included by
// the platform's own desktop tests and by the end-to-end ones over the demo.
#pragma once

#include "desktop/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QEnterEvent>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rt/rt.h"
#include "testsupport/process.h"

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

  rt::Form* open(const std::string& name, int style = rt::winStyleDefault) {
    rt::form fm;
    EXPECT_TRUE(fm.open((dir_ / name).string(), style)) << engine::errorMessage();
    settle();
    return fm.get();
  }

  // A demo form standing on one farm.
  rt::Form* openOnFarm(const std::string& name, const std::string& farm) {
    rt::Form* f = open(name);
    if (f == nullptr) return nullptr;
    EXPECT_TRUE(f->find("FARM")->locate({{"Name", farm}})) << farm;
    settle();
    return f;
  }

  // The focus in `field`, and F9 there: edit mode on.
  QLineEdit* editIn(rt::Form& f, const std::string& field) {
    QLineEdit* edit = editOf(widget(f, field));
    edit->setFocus();
    settle();
    QTest::keyClick(edit, Qt::Key_F9);
    settle();
    EXPECT_TRUE(f.isEdit());
    return edit;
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

  // Where `obj` is drawn: its twip place and size; a table frame ends below
  // its last whole row, and a transparent text may run on to the right.
  void expectAtTwips(const rt::UIObject& obj) {
    SCOPED_TRACE(obj.name());
    QWidget* w = desk_->widgetFor(obj);
    ASSERT_NE(w, nullptr);
    const rt::Geometry& g = obj.geometry();
    const QRect want = px(g.x, g.y, g.w, g.h);
    if (obj.kind() == rt::ObjectKind::Page) {
      EXPECT_EQ(w->size(), want.size());
    } else if (obj.kind() == rt::ObjectKind::TableFrame) {
      EXPECT_EQ(w->pos(), want.topLeft());
      EXPECT_EQ(w->width(), want.width());
      EXPECT_LE(w->height(), want.height());
      EXPECT_GT(w->height(), want.height() - desk_->toPixels(obj.rowHeight));
    } else if (obj.kind() == rt::ObjectKind::Text && obj.fill.transparent) {
      EXPECT_EQ(w->pos(), want.topLeft());
      EXPECT_EQ(w->height(), want.height());
      EXPECT_GE(w->width(), want.width());
    } else {
      EXPECT_EQ(w->geometry(), want);
    }
  }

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

}  // namespace
