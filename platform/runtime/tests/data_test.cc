// Data-bound objects over real linked tables: a master's moves restrict its
// details; edit mode, record locks, posting, cancelling, inserting and
// discarding; deletions raising dataDeleteRecord; a cursor attached to an
// object.  Another user is a formrun child process.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/engine.h"
#include "rt/headless.h"
#include "rt/rt.h"
#include "rt/scenario.h"
#include "tables.h"

namespace {

using rt_test::Formrun;
using rt_test::kModules;
using rt_test::LinkedTables;

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tables_.ok()) << engine::errorMessage();
    fe_.setTranscript(&seen_);
    rt::Runtime::instance().setFrontEnd(&fe_);
    engine::errorClear();
    rt::writeEnvironmentString("actions", "");
    rt::writeEnvironmentString("refuse", "");
    ASSERT_TRUE(fm_.open((kModules / "Data").string())) << engine::errorMessage();
    form_ = fm_.get();
    master_ = form_->find("MASTER");
    detail_ = form_->find("DETAIL");
    seen_.str("");
  }
  void TearDown() override {
    rt::Runtime::instance().closeAll();
    rt::Runtime::instance().setFrontEnd(nullptr);
    engine::errorClear();
  }

  // What the form shows: "Master: item item ... " through a cursor attached
  // to the detail frame, so the attach is checked along the way.
  std::string shown() {
    std::string out = form_->find("Name")->text() + ":";
    engine::tCursor tc;
    if (!tc.attach(*detail_)) return out + " (no details)";
    tc.scan([&](engine::tCursor& c) {
      out += " " + c.field("Item").asString();
      return engine::ScanStep::Loop;
    });
    return out;
  }
  std::string seen() {
    std::string s = seen_.str();
    seen_.str("");
    return s;
  }
  bool play(const std::string& lines) {
    rt::ScenarioPlayer player(fe_);
    std::istringstream in(lines);
    const bool ok = player.play(in, "scenario");
    EXPECT_TRUE(ok) << player.error();
    seen_.str(seen_.str().substr(0, seen_.str().size() - 4));  // drop "end\n"
    return ok;
  }

  LinkedTables tables_{"data"};
  rt::HeadlessFrontEnd fe_;
  std::ostringstream seen_;
  rt::form fm_;
  rt::Form* form_ = nullptr;
  rt::UIObject* master_ = nullptr;
  rt::UIObject* detail_ = nullptr;
};

TEST_F(DataTest, MovingTheMasterRestrictsItsDetails) {
  EXPECT_EQ(shown(), "Alpha: a1 a2");
  EXPECT_EQ(form_->find("Item1")->text(), "a1");
  ASSERT_TRUE(master_->nextRecord());
  EXPECT_EQ(shown(), "Beta: b1");
  ASSERT_TRUE(master_->nextRecord());
  EXPECT_EQ(shown(), "Gamma:");
  EXPECT_EQ(form_->find("Item1")->value(), rt::Value());  // blank: no detail record
  EXPECT_FALSE(master_->nextRecord());                    // at the last master
  EXPECT_EQ(shown(), "Gamma:");
  engine::errorClear();
  ASSERT_TRUE(form_->find("Size")->isDataBound());
  ASSERT_TRUE(form_->find("Size")->locate({{"Name", "Alpha"}}));
  EXPECT_EQ(shown(), "Alpha: a1 a2");
  ASSERT_TRUE(detail_->nextRecord());
  EXPECT_EQ(form_->find("Qty")->value(), rt::Value(20));

  // The attached cursor stands where the frame stands, on the same table.
  engine::tCursor tc;
  ASSERT_TRUE(tc.attach(*form_->find("Qty")));
  EXPECT_EQ(tc.field("Item").asString(), "a2");
  EXPECT_EQ(tc.tableName(), detail_->tableName());
  EXPECT_EQ(tc.nRecords(), 2);
}

TEST_F(DataTest, EditLocksOnTheFirstChangeAndPostOrCancelReleases) {
  rt::UIObject* qty = form_->find("Qty");
  qty->setValue(99);  // not in edit mode: refused, nothing changes
  EXPECT_EQ(engine::errorCode(), engine::peNotInEditMode);
  engine::errorClear();
  EXPECT_FALSE(detail_->isEdit());
  ASSERT_TRUE(detail_->edit());
  EXPECT_TRUE(master_->isEdit());  // edit mode is the form's
  EXPECT_FALSE(detail_->recordStatus("Locked"));

  qty->setValue(11);
  EXPECT_TRUE(detail_->recordStatus("Modified"));
  EXPECT_TRUE(qty->touched());
  EXPECT_TRUE(detail_->recordStatus("Locked"));
  engine::tCursor other;  // another cursor cannot lock the record now
  ASSERT_TRUE(other.open("Detail"));
  EXPECT_FALSE(other.edit() && other.lockRecord());
  engine::errorClear();
  ASSERT_TRUE(detail_->postRecord());
  EXPECT_FALSE(detail_->recordStatus("Modified"));
  EXPECT_FALSE(detail_->recordStatus("Locked"));
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=11 Alpha/a2=20 Beta/b1=30");
  EXPECT_TRUE(other.lockRecord()) << engine::errorMessage();
  other.close();

  qty->setValue("12");  // typed text becomes a number
  ASSERT_TRUE(detail_->cancelRecord());
  EXPECT_EQ(qty->value(), rt::Value(11));
  EXPECT_FALSE(detail_->recordStatus("Locked"));
  EXPECT_EQ(rt::readEnvironmentString("actions"), "dataPostRecord;dataCancelRecord;");

  // Moving off a changed record stores it first; leaving edit mode too.
  qty->setValue("x");  // does not fit a number field
  EXPECT_EQ(engine::errorCode(), engine::peFieldValue);
  engine::errorClear();
  qty->setValue(13);
  ASSERT_TRUE(detail_->nextRecord());
  form_->find("Qty")->setValue(23);
  ASSERT_TRUE(master_->endEdit());
  EXPECT_FALSE(form_->isEdit());
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=13 Alpha/a2=23 Beta/b1=30");
  EXPECT_EQ(rt::readEnvironmentString("actions"),
            "dataPostRecord;dataCancelRecord;dataUnlockRecord;dataUnlockRecord;");
}

TEST_F(DataTest, InsertTakesTheLinkAndANewRecordIsDiscardedByDelete) {
  ASSERT_TRUE(play("edit\nlocate MASTER Name=Beta\ninsert DETAIL\n"));
  EXPECT_TRUE(detail_->recordStatus("New"));
  EXPECT_TRUE(detail_->inserting());
  EXPECT_FALSE(detail_->recordStatus("Modified"));
  ASSERT_TRUE(play("set DETAIL Item b2\nset DETAIL Qty 5\n"));
  EXPECT_TRUE(detail_->recordStatus("Modified"));
  EXPECT_EQ(&rt::active(), form_->find("Qty"));  // set works where the user types
  ASSERT_TRUE(play("post DETAIL\n"));
  EXPECT_FALSE(detail_->recordStatus("New"));
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=10 Alpha/a2=20 Beta/b1=30 Beta/b2=5");
  EXPECT_EQ(shown(), "Beta: b1 b2");

  // A new record that the user deletes is only discarded.
  ASSERT_TRUE(play("insert DETAIL\nset DETAIL Item b3\ndelete Item1\n"));
  EXPECT_FALSE(detail_->recordStatus("New"));
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=10 Alpha/a2=20 Beta/b1=30 Beta/b2=5");
  // An untouched new one is dropped when the user moves on.
  ASSERT_TRUE(play("insert DETAIL\nprior DETAIL\ncancel DETAIL\n"));
  EXPECT_EQ(shown(), "Beta: b1 b2");
  EXPECT_EQ(rt::readEnvironmentString("actions"),
            "dataInsertRecord;dataPostRecord;dataInsertRecord;dataDeleteRecord;dataInsertRecord;"
            "dataCancelRecord;");
  EXPECT_EQ(seen(), "");
}

// A module that raises a move or an insert itself leaves the record as a user
// does: through dataUnlockRecord, and the object no longer calls it changed.
TEST_F(DataTest, MoveAndInsertActionsStoreTheChangedRecordFirst) {
  ASSERT_TRUE(form_->setEdit(true));
  form_->find("Qty")->setValue(11);
  ASSERT_TRUE(detail_->action(rt::dataNextRecord));
  EXPECT_FALSE(detail_->touched());
  EXPECT_EQ(form_->find("Item1")->text(), "a2");
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=11 Alpha/a2=20 Beta/b1=30");

  ASSERT_TRUE(detail_->action(rt::dataInsertRecord));
  form_->find("Item1")->setValue("a3");
  ASSERT_TRUE(detail_->action(rt::dataPriorRecord));
  EXPECT_FALSE(detail_->inserting());
  EXPECT_FALSE(detail_->touched());
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=11 Alpha/a2=20 Alpha/a3= Beta/b1=30");
  EXPECT_EQ(rt::readEnvironmentString("actions"),
            "dataNextRecord;dataUnlockRecord;dataInsertRecord;dataPriorRecord;dataUnlockRecord;");
  EXPECT_EQ(seen(), "");
}

TEST_F(DataTest, DeletionsRaiseDataDeleteRecordAndARefusalKeepsTheRecord) {
  ASSERT_TRUE(form_->setEdit(true));
  struct Case {
    const char* refuse;
    bool result;
    std::string details;
  };
  const Case cases[] = {
      {"yes", false, "Alpha/a1=10 Alpha/a2=20 Beta/b1=30"},
      {"", true, "Alpha/a2=20 Beta/b1=30"},
  };
  for (const Case& c : cases) {
    rt::writeEnvironmentString("refuse", c.refuse);
    rt::writeEnvironmentString("actions", "");
    // From the field inside the frame: the request reaches the frame's action.
    EXPECT_EQ(form_->find("Item1")->deleteRecord(), c.result);
    EXPECT_EQ(rt::readEnvironmentString("actions"), "dataDeleteRecord;");
    EXPECT_EQ(LinkedTables::details(), c.details);
  }
  EXPECT_EQ(shown(), "Alpha: a2");
  EXPECT_EQ(seen(), "");

  // The engine refuses a master with details: its message on the status line,
  // the code on the event, and nothing deleted.
  EXPECT_FALSE(master_->deleteRecord());
  EXPECT_EQ(engine::errorCode(), engine::peOK);
  EXPECT_EQ(seen().rfind("status \"", 0), 0u);
  EXPECT_EQ(LinkedTables::masters(), "Alpha Beta Gamma");
  ASSERT_TRUE(play("locate MASTER Name=Gamma\ndelete MASTER\n"));
  EXPECT_EQ(LinkedTables::masters(), "Alpha Beta");
  EXPECT_EQ(shown(), "Beta: b1");

  // Out of edit mode the delete command deletes nothing.
  ASSERT_TRUE(form_->setEdit(false));
  ASSERT_TRUE(play("delete DETAIL\n"));
  EXPECT_EQ(seen(), "status \"Cannot delete a record: the form is not in edit mode\"\n");
  EXPECT_EQ(LinkedTables::details(), "Alpha/a2=20 Beta/b1=30");
}

TEST_F(DataTest, ARecordAnotherUserHoldsCannotBeChanged) {
  const std::string scenario = (tables_.dir() / "hold.scenario").string();
  std::ofstream(scenario) << "edit\nlocate DETAIL Item=a2\nset DETAIL Qty 21\nhold\n";
  Formrun bob({"--headless", "--user", "bob", "--workdir", tables_.dir().string(), "--play",
               scenario, (kModules / "Data").string()});
  ASSERT_TRUE(bob.waitFor("hold"));

  ASSERT_TRUE(play("edit\nlocate DETAIL Item=a2\nset DETAIL Qty 22\n"));
  const std::string status = seen();
  EXPECT_NE(status.find("bob"), std::string::npos) << status;
  EXPECT_FALSE(detail_->recordStatus("Modified"));
  // a1 is free; moving back to a2 stores it.
  ASSERT_TRUE(play("locate DETAIL Item=a1\nset DETAIL Qty 12\nlocate DETAIL Item=a2\n"));
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=12 Alpha/a2=20 Beta/b1=30");

  EXPECT_EQ(bob.wait(), 0);  // bob's hold ends: his change is posted as formrun closes
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=12 Alpha/a2=21 Beta/b1=30");
  ASSERT_TRUE(play("set DETAIL Qty 24\nview\n"));
  EXPECT_EQ(seen(), "");
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=12 Alpha/a2=24 Beta/b1=30");
}

// The object's record goes through another cursor: between the user's actions
// the object is left on no record, refuses a change and attaches no cursor;
// a move takes it on.  Gone during the user's own event, it moves on at once.
TEST_F(DataTest, AnObjectWhoseRecordVanishedStandsOnNone) {
  ASSERT_TRUE(play("edit\nlocate DETAIL Item=a1\n"));
  auto deleteThrough = [&] {
    engine::tCursor other;
    ASSERT_TRUE(other.attach(*detail_) && other.deleteRecord()) << engine::errorMessage();
  };
  deleteThrough();
  EXPECT_EQ(form_->find("Qty")->value().asString(), "");
  engine::tCursor attached;
  EXPECT_FALSE(attached.attach(*detail_));
  EXPECT_NE(engine::errorStack().back().message.find("has been deleted"), std::string::npos);
  ASSERT_TRUE(play("set DETAIL Qty 99\n"));
  EXPECT_EQ(seen(), "status \"The record shown in DETAIL has been deleted\"\n");
  EXPECT_EQ(LinkedTables::details(), "Alpha/a2=20 Beta/b1=30");
  ASSERT_TRUE(play("next DETAIL\nset DETAIL Qty 23\npost DETAIL\n"));
  EXPECT_EQ(LinkedTables::details(), "Alpha/a2=23 Beta/b1=30");

  // During an event of the user's: the object follows at its end.
  ASSERT_TRUE(play("insert DETAIL\nset DETAIL Item a3\nset DETAIL Qty 3\npost DETAIL\n"
                   "locate DETAIL Item=a2\n"));
  detail_->onAction = [&](rt::actionEvent& ev) {
    if (ev.id() == rt::dataRefresh + 1000) deleteThrough();
  };
  detail_->action(rt::dataRefresh + 1000);
  ASSERT_TRUE(play("set DETAIL Qty 33\npost DETAIL\n"));
  EXPECT_EQ(seen(), "");
  EXPECT_EQ(LinkedTables::details(), "Alpha/a3=33 Beta/b1=30");
}

// A table the form cannot open: the box keeps the engine's reason and holder,
// with the engine's own entries below the form's.
TEST_F(DataTest, AFormThatCannotOpenItsTableSaysWhy) {
  fm_.close();
  engine::session other;
  engine::database db;
  ASSERT_TRUE(other.open("other") && db.open(other));
  engine::tCursor holder;
  ASSERT_TRUE(holder.open("Detail", db) && holder.lock("Exclusive")) << engine::errorMessage();
  rt::form again;
  EXPECT_FALSE(again.open((kModules / "Data").string()));
  const auto stack = engine::errorStack();
  ASSERT_GE(stack.size(), 2u);
  EXPECT_EQ(stack[0].code, engine::peForm);
  EXPECT_NE(stack[0].message.find("cannot open its table"), std::string::npos) << stack[0].message;
  EXPECT_NE(stack[0].message.find("is locked by another session of this user"), std::string::npos)
      << stack[0].message;
  bool engineEntry = false;
  for (const auto& e : stack) engineEntry = engineEntry || e.code == engine::peFileLocked;
  EXPECT_TRUE(engineEntry);
}

}  // namespace
