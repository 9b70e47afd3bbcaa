// The Cascora library through its module, as a form calls it: small farm tables made in a
// temporary directory, a test form whose frame hands deletions to cascoraUI, the run time's
// front end recording what the user would have seen, and other users as real child
// processes (this binary re-run with --hold).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/admin.h"
#include "enginefaults/faults.h"
#include "other_user.h"
#include "purge/cascora.h"
#include "rt/headless.h"
#include "rt/rt.h"
#include "testsupport/process.h"
#include "testsupport/server.h"
#include "testsupport/temp_dir.h"


namespace {

namespace fs = std::filesystem;
using purgetest::holdLock;
using purgetest::OtherUser;

const std::string kRunDir = DBKIT_RUN_DIR;
const std::string kModules = PURGE_TEST_MODULES;
std::string gSelfPath;

// Our tables: the farm chain, a self-referencing table, and a hub whose leaves may also hang
// from one another.
const char* kDefinitions = R"(
table Farm
  field Name alpha 25
  key Name
table Animal
  field Farm alpha 25
  field Name alpha 25
  key Farm, Name
  refint AnimalFarm (Farm) references Farm (Name)
table Feed
  field Farm alpha 25
  field Name alpha 25
  field Frequency alpha 8
  field No_Per_Freq short
  key Farm, Name, Frequency, No_Per_Freq
  refint FeedAnimal (Farm, Name) references Animal (Farm, Name)
table Portion
  field Farm alpha 25
  field Name alpha 25
  field Frequency alpha 8
  field No_Per_Freq short
  field Food alpha 25
  refint PortionFeed (Farm, Name, No_Per_Freq, Frequency) references Feed (Farm, Name, No_Per_Freq, Frequency)
table FeedTime
  field Farm alpha 25
  field Name alpha 25
  field Frequency alpha 8
  field No_Per_Freq short
  field When timestamp
  refint TimeFeed (Farm, Name, No_Per_Freq, Frequency) references Feed (Farm, Name, No_Per_Freq, Frequency)
table Node
  field Id alpha 10
  field Parent alpha 10
  key Id
  refint NodeParent (Parent) references Node (Id)
table Hub
  field Id alpha 10
  key Id
table Leaf
  field Id alpha 10
  field Hub alpha 10
  field Parent alpha 10
  key Id
  refint LeafHub (Hub) references Hub (Id)
  refint LeafParent (Parent) references Leaf (Id)
table Twig
  field Id alpha 10
  field Leaf alpha 10
  key Id
  refint TwigLeaf (Leaf) references Leaf (Id)
)";

const std::vector<std::string> kFarmTables = {"Farm", "Animal", "Feed", "Portion", "FeedTime"};

// The run time's headless front end, keeping its transcript at hand: boxes take queued
// answers (a box without one gets the answer that changes nothing).
class Transcript : public rt::HeadlessFrontEnd {
 public:
  Transcript() { setTranscript(&out_); }
  void answer(std::initializer_list<const char*> answers) {
    for (const char* a : answers) queueAnswer(a);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) {
      const std::string suffix = " (default)";
      if (l.size() > suffix.size() && l.ends_with(suffix)) l.resize(l.size() - suffix.size());
      out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::vector<std::string> boxes() const { return starting("box "); }
  std::vector<std::string> errors() const { return starting("error "); }
  // The status-line texts, in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (auto& l : starting("status ")) out.push_back(unquote(l.substr(7)));
    return out;
  }
  int count(const std::string& line) const {
    const auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  void clear() { out_.str(""); }
  // Runs before each box is answered, with its title.
  std::function<void(const std::string&)> onBox;
  std::string box(rt::BoxKind kind, const std::string& title, const std::string& text) override {
    if (onBox) onBox(title);
    return rt::HeadlessFrontEnd::box(kind, title, text);
  }

  static std::string unquote(const std::string& q) {
    std::string out;
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
      char c = q[i];
      if (c == '\\' && i + 2 < q.size()) {
        c = q[++i];
        c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
      }
      out += c;
    }
    return out;
  }

 private:
  std::ostringstream out_;
};

// A front end that runs `act` once, when the status line first says `at`.
class ActingTranscript : public Transcript {
 public:
  std::string at;
  std::function<void()> act;
  void status(const std::string& text) override {
    if (text == at && act) std::exchange(act, nullptr)();
    Transcript::status(text);
  }
};

std::string question(const std::string& title, const std::string& text, const std::string& a) {
  return "box question " + rt::HeadlessFrontEnd::quote(title) + " " +
         rt::HeadlessFrontEnd::quote(text) + " -> " + a;
}
std::string stop(const std::string& title, const std::string& text) {
  return "box stop " + rt::HeadlessFrontEnd::quote(title) + " " +
         rt::HeadlessFrontEnd::quote(text) + " -> OK";
}
std::string status(const std::string& text) {
  return "status " + rt::HeadlessFrontEnd::quote(text);
}

// The child's side of the crash test: purge the farm through cascoraTC and die at once when
// the progress reaches "4 of 8 deletions remaining".
constexpr int kCrashed = 42;
class CrashingFrontEnd : public rt::FrontEnd {
 public:
  std::string box(rt::BoxKind kind, const std::string&, const std::string&) override {
    return kind == rt::BoxKind::Question || kind == rt::BoxKind::YesNoCancel ? "Yes" : "OK";
  }
  void showErrors(const std::vector<engine::ErrorEntry>&) override {}
  void status(const std::string& text) override {
    if (text == "4 of 8 deletions remaining") _exit(kCrashed);
  }
  void formChanged(rt::Form&, rt::FormChange) override {}
};
int crashPurge(char** argv) {
  engine::settings::setWorkingDirectory(argv[2]);
  CrashingFrontEnd fe;
  rt::Runtime::instance().setFrontEnd(&fe);
  rt::library lb;
  engine::tCursor tc;
  if (!lb.open(kRunDir + "/demo/Cascora") || !tc.open("Farm") ||
      !tc.setGenFilter({{"Name", "\"" + std::string(argv[3]) + "\""}}) || !tc.home()) {
    return 1;
  }
  lb.call<purge::CascoraTCSig>("cascoraTC", tc, true, true);
  return 2;  // the purge ran to its end without the crash
}

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("purge_test");
    testsupport::useTestBackend(dir_);
    ASSERT_TRUE(engine::admin::createTablesFromText(dir_, kDefinitions, "tables", false))
        << engine::errorMessage();
    engine::settings::setWorkingDirectory(dir_);
    engine::settings::setRecordLockLimit(255);
    engine::setRetryPeriod(2);
    engine::errorTrapOnWarnings(false);
    engine::errorClear();
    rt::Runtime::instance().setFrontEnd(&ui_);
    rt::writeEnvironmentString("purgeTestLib", kRunDir + "/demo/Cascora");
    rt::writeEnvironmentString("purgeTestFlags", "11");
    rt::writeEnvironmentString("purgeTestHandler", "");
    rt::writeEnvironmentString("purgeTestResult", "");
    useMaster("Farm", "Name");
  }
  void TearDown() override {
    rt::Runtime::instance().closeAll();
    blocker_.close();
    rt::Runtime::instance().setFrontEnd(nullptr);
    fs::remove_all(dir_);
  }

  void useMaster(const std::string& table, const std::string& field) {
    rt::writeEnvironmentString("purgeTestTable", table);
    rt::writeEnvironmentString("purgeTestField", field);
  }

  void insert(const std::string& table, const std::vector<engine::Value>& values) {
    engine::tCursor tc;
    ASSERT_TRUE(tc.open(table)) << engine::errorMessage();
    ASSERT_TRUE(tc.insertRecord());
    for (std::size_t i = 0; i < values.size(); ++i)
      ASSERT_TRUE(tc.setField(tc.fields()[i].name, values[i])) << engine::errorMessage();
    ASSERT_TRUE(tc.postRecord()) << table << ": " << engine::errorMessage();
    tc.close();
  }

  // A farm with two animals, each with one feed that has one portion and one feeding time.
  void addFarm(const std::string& farm) {
    insert("Farm", {farm});
    for (const char* animal : {"Bessie", "Daisy"}) {
      insert("Animal", {farm, animal});
      insert("Feed", {farm, animal, "Daily", 2});
      insert("Portion", {farm, animal, "Daily", 2, "Hay"});
      insert("FeedTime", {farm, animal, "Daily", 2, engine::Value("2026-01-01 06:00:00")});
    }
  }

  // Every record of a table, one "a|b|c" line each, sorted.
  std::vector<std::string> rows(const std::string& table) {
    std::vector<std::string> out;
    engine::tCursor tc;
    EXPECT_TRUE(tc.open(table));
    tc.scan([&](engine::tCursor& c) {
      std::string line;
      for (int i = 1; i <= static_cast<int>(c.fields().size()); ++i)
        line += (i > 1 ? "|" : "") + c.field(i).asString();
      out.push_back(line);
      return engine::ScanStep::Loop;
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  int countWhere(const std::string& table, const std::string& farm) {
    int n = 0;
    for (auto& r : rows(table))
      if (r.rfind(farm + "|", 0) == 0 || r == farm) ++n;
    return n;
  }

  // Nobody holds a record or table lock on our tables any more (and, with `noCursors`, no
  // cursor is open on them either), as the engine lists the locks of live sessions.
  void expectNothingHeld(bool noCursors = false) {
    std::vector<engine::admin::LockInfo> locks;
    ASSERT_TRUE(engine::admin::listLocks(dir_, locks)) << engine::errorMessage();
    for (const auto& l : locks) {
      if (l.kind == "open" && !noCursors) continue;
      ADD_FAILURE() << l.kind << " " << l.table << " " << l.record << " held by " << l.user
                    << " session " << l.session;
    }
  }

  // Keeps every detail table from being table-locked by the purge: another session of this
  // user holds a record of an unrelated farm in each.
  void blockTableLocks() {
    addFarm("Other");
    ASSERT_TRUE(blocker_.open("blocker"));
    ASSERT_TRUE(blockerDb_.open(blocker_));
    for (const char* t : {"Animal", "Feed", "Portion", "FeedTime"}) {
      engine::tCursor& tc = blockers_[t];
      ASSERT_TRUE(tc.open(t, blockerDb_));
      ASSERT_TRUE(tc.setGenFilter({{"Farm", "\"Other\""}}));
      ASSERT_TRUE(tc.home() && tc.edit() && tc.lockRecord()) << engine::errorMessage();
    }
  }
  void unblock() {
    blockers_.clear();
    blocker_.close();
  }

  // Opens the test form and deletes the master record whose field holds `key` through it.
  bool purgeThroughForm(const std::string& key, const std::string& field = "Name") {
    if (!form_.attach("PurgeTest") && !form_.open(kModules + "/PurgeTest")) {
      ADD_FAILURE() << "test form: " << engine::errorMessage();
      return false;
    }
    rt::UIObject* frame = form_.get()->find("MASTER");
    if (!frame->locate({{field, key}})) {
      ADD_FAILURE() << "no record " << key;
      return false;
    }
    frame->deleteRecord();
    return rt::readEnvironmentString("purgeTestResult") == "true";
  }

  // Purges the `table` record whose `field` holds `key` through cascoraTC, in a session of
  // its own made after the fault seam is in place; the blocker's session is another user
  // who runs `move` once the purge, gathering, has read a set of table `file`
  // through a filter holding every one of `values`, before the purge locks what it read.
  // The purge gathers in a transaction that keeps every other writer out when it can begin
  // one: here it cannot (the next write call, its begin, fails), so it gathers without.
  // True when the purge succeeded with no error shown, and `move` ran and succeeded.
  bool purgeWhileMoved(const std::string& table, const std::string& field, const std::string& key,
                       const std::string& file, const std::vector<std::string>& values,
                       const std::function<bool()>& move) {
    engine::faults::install();
    engine::session purger;
    engine::database db;
    if (!purger.open("purger") || !db.open(purger)) return false;
    bool gathering = false;
    bool moved = false;
    engine::faults::afterSetRead([&](const std::string& read, const std::vector<std::string>& v) {
      if (!gathering || rt::lower(read).find(file) == std::string::npos) return false;
      for (const auto& value : values)
        if (std::find(v.begin(), v.end(), value) == v.end()) return false;
      moved = move();
      return true;
    });
    ui_.onBox = [&](const std::string& title) {
      if (title.rfind("Details", 0) != 0) return;
      gathering = true;
      engine::faults::arm(engine::faults::Fault::DiskFull, 1);
    };
    useMaster(table, field);
    rt::library lb;
    engine::tCursor tc;
    ui_.answer({"Yes", "Yes"});
    const bool purged = lb.open(kRunDir + "/demo/Cascora") && tc.open(table, db) &&
                        tc.setGenFilter({{field, "\"" + key + "\""}}) && tc.home() &&
                        lb.call<purge::CascoraTCSig>("cascoraTC", tc, true, true);
    ui_.onBox = nullptr;
    engine::faults::afterSetRead(nullptr);
    engine::faults::disarm();
    EXPECT_TRUE(engine::faults::fired());
    EXPECT_TRUE(moved) << engine::errorMessage();
    EXPECT_EQ(ui_.errors(), std::vector<std::string>{});
    tc.close();
    lb.close();
    purger.close();
    return purged && moved;
  }

  // Nodes r1 (with a, which has a1, and b under it) and other, which the blocker holds
  // locked so that Node cannot be table-locked; every session opened from now on is seen
  // through the fault seam.
  void nodesWithOneToMove() {
    engine::faults::install();
    for (const auto& [id, parent] : std::vector<std::pair<const char*, const char*>>{
             {"r1", ""}, {"a", "r1"}, {"a1", "a"}, {"b", "r1"}, {"other", ""}}) {
      insert("Node", {id, parent});
    }
    ASSERT_TRUE(blocker_.open("blocker") && blockerDb_.open(blocker_));
    engine::tCursor& held = blockers_["Node"];
    ASSERT_TRUE(held.open("Node", blockerDb_) && held.setGenFilter({{"Id", "\"other\""}}) &&
                held.home() && held.edit() && held.lockRecord());
  }
  // The next read of r1's set in a session opened since is followed by the blocker, another
  // user, moving a under other, before anything is locked; `moved` tells it happened.
  void moveAOnceItsSetIsRead(bool& moved) {
    engine::faults::afterSetRead([&](const std::string& read, const std::vector<std::string>& v) {
      if (rt::lower(read).find("node") == std::string::npos || v != std::vector<std::string>{"r1"})
        return false;
      engine::tCursor tc;
      moved = tc.open("Node", blockerDb_) && tc.setGenFilter({{"Id", "\"a\""}}) && tc.home() &&
              tc.edit() && tc.setField("Parent", engine::Value("other")) && tc.postRecord();
      return true;
    });
  }

  std::vector<std::string> statusesFrom(const std::string& first) {
    const auto all = ui_.statuses();
    return std::vector<std::string>(std::find(all.begin(), all.end(), first), all.end());
  }

  // The farm Green in fresh tables of `tables` (a directory whose tables.server is written
  // here, for `url` and `schema`), purged through cascoraTC while `ui` does its harm to the
  // server: the purge fails, the user is told something holding `told`, and every record
  // stays.  `check` then looks at what is left; a second purge takes the whole farm.
  void purgeOnAFailingServer(ActingTranscript& ui, const testsupport::TempDir& tables,
                             const std::string& url, const std::string& schema,
                             const std::string& told, const std::function<void()>& check) {
    std::ofstream(tables / "tables.server") << "url = " << url << "\nschema = " << schema << "\n";
    ASSERT_TRUE(engine::admin::createTablesFromText(tables.path(), kDefinitions, "tables", true))
        << engine::errorMessage();
    engine::settings::setWorkingDirectory(tables.path());
    addFarm("Green");
    std::map<std::string, std::vector<std::string>> before;
    for (const auto& t : kFarmTables) before[t] = rows(t);

    rt::Runtime::instance().setFrontEnd(&ui);
    rt::library lb;
    ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora"));
    engine::tCursor tc;
    ASSERT_TRUE(tc.open("Farm") && tc.setGenFilter({{"Name", "\"Green\""}}) && tc.home());
    ui.answer({"Yes", "Yes"});
    EXPECT_FALSE(lb.call<purge::CascoraTCSig>("cascoraTC", tc, true, true));
    EXPECT_FALSE(ui.act) << "the purge never said \"" << ui.at << "\"";
    std::string shown;
    for (const auto& l : ui.lines()) shown += l + "\n";
    EXPECT_NE(shown.find(told), std::string::npos) << shown;
    for (const auto& [t, r] : before) EXPECT_EQ(rows(t), r) << t;
    check();

    ui.answer({"Yes", "Yes"});
    ASSERT_TRUE(tc.home());
    EXPECT_TRUE(lb.call<purge::CascoraTCSig>("cascoraTC", tc, true, true)) << shown;
    for (const auto& t : kFarmTables) EXPECT_EQ(rows(t), std::vector<std::string>{}) << t;
    tc.close();
    lb.close();
    rt::Runtime::instance().setFrontEnd(&ui_);
  }

  std::string dir_;
  Transcript ui_;
  rt::form form_;
  engine::session blocker_;
  engine::database blockerDb_;
  std::map<std::string, engine::tCursor> blockers_;
};

const std::string kDeleteFarm =
    "Are you really, absolutely sure you want to delete this farm record?"
    "\n\n\tYes - Delete\n\n\tNo - Cancel";
const std::string kDetails =
    "This farm record has detail data.\n\nTo delete this record, "
    "all of its details must be deleted also.  Depending on the number of records, this "
    "process can be time consuming.\n\n\t        Continue?\n\n\tYes - Delete everything\n\n\t"
    "No - Cancel";
const std::string kSaveText =
    "This record is about to be saved.  Continue?\n\n\tYes - Save\n\tNo - Do "
    "NOT save and restore old record\n\tCancel - Continue making changes";
const std::string kAborted = "\n\n                     Delete aborted.";

// A master without details goes with the first delete; the flags decide what is asked and
// counted, never whether the completion is reported.
TEST_F(PurgeTest, MasterWithoutDetailsIsDeletedAtOnce) {
  struct Case {
    const char* flags;
    bool asked;
  };
  for (const Case c : {Case{"11", true}, Case{"10", false}, Case{"01", true}, Case{"00", false}}) {
    SCOPED_TRACE(c.flags);
    ui_.clear();
    insert("Farm", {"Lone"});
    insert("Farm", {"Keep"});
    rt::writeEnvironmentString("purgeTestFlags", c.flags);
    std::vector<std::string> expectedBoxes;
    if (c.asked) {
      ui_.answer({"Yes"});
      expectedBoxes.push_back(question("Delete?", kDeleteFarm, "Yes"));
    }
    EXPECT_TRUE(purgeThroughForm("Lone"));
    EXPECT_EQ(rows("Farm"), std::vector<std::string>{"Keep"});
    EXPECT_EQ(ui_.boxes(), expectedBoxes);
    EXPECT_EQ(ui_.count(status("Purge of farm record completed")), 1);
    EXPECT_TRUE(ui_.errors().empty());
    EXPECT_EQ(engine::retryPeriod(), 2);
    EXPECT_FALSE(engine::errorTrapping());
    rt::Runtime::instance().closeAll();
    expectNothingHeld(true);
    engine::tCursor tc;
    tc.open("Farm");
    tc.empty();
  }
}

TEST_F(PurgeTest, NewRecordNeverModifiedIsLeftToTheDefault) {
  insert("Farm", {"Keep"});
  ASSERT_TRUE(form_.open(kModules + "/PurgeTest"));
  rt::UIObject* frame = form_.get()->find("MASTER");
  ASSERT_TRUE(frame->edit());
  ASSERT_TRUE(frame->insertRecord());
  frame->deleteRecord();
  EXPECT_EQ(rt::readEnvironmentString("purgeTestResult"), "true");
  EXPECT_TRUE(ui_.boxes().empty());
  EXPECT_EQ(rows("Farm"), std::vector<std::string>{"Keep"});
}

TEST_F(PurgeTest, CascoraTCLeavesTheCallersCursorOpen) {
  insert("Farm", {"Lone"});
  insert("Farm", {"Keep"});
  rt::library lb;
  ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora"));
  engine::tCursor tc;
  ASSERT_TRUE(tc.open("Farm"));
  ASSERT_TRUE(tc.setGenFilter({{"Name", "\"Lone\""}}));
  ASSERT_TRUE(tc.home());
  EXPECT_TRUE(lb.call<purge::CascoraTCSig>("cascoraTC", tc, true, false));
  EXPECT_TRUE(tc.isAssigned());
  EXPECT_FALSE(tc.hasRecordLock());
  EXPECT_EQ(rows("Farm"), std::vector<std::string>{"Keep"});
  EXPECT_EQ(ui_.count(status("Purge of farm record completed")), 1);
  tc.close();
  expectNothingHeld(true);
}

// The moment a purge under table locks returns, another user can lock records of the tables
// it locked: what the purge let go of waits for no later statement of its session.
TEST_F(PurgeTest, AnotherUserCanLockTheDetailTablesTheMomentThePurgeReturns) {
  addFarm("Green");
  addFarm("Other");
  rt::library lb;
  ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora"));
  engine::tCursor tc;
  ASSERT_TRUE(tc.open("Farm") && tc.setGenFilter({{"Name", "\"Green\""}}) && tc.home());
  ui_.answer({"Yes", "Yes"});
  ASSERT_TRUE(lb.call<purge::CascoraTCSig>("cascoraTC", tc, true, true));
  // Before this process asks anything more of its tables.
  for (const char* t : {"Animal", "Feed", "Portion", "FeedTime"}) {
    OtherUser other(dir_, "bob", t, {"Farm", "Other", "Name", "Daisy"});
    EXPECT_TRUE(other.locked()) << t;
    other.release();
  }
  EXPECT_EQ(countWhere("Portion", "Green"), 0);
  tc.close();
  expectNothingHeld(true);
}

// The abort path called by name: every listed cursor closed with its lock, the event
// refused, the retry period put back, the master cursor left alone.
TEST_F(PurgeTest, PurgeFailsReleasesTheListAndRefusesTheEvent) {
  insert("Farm", {"Lone"});
  insert("Farm", {"Keep"});
  rt::library lb;
  ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora"));
  engine::tCursor master;
  ASSERT_TRUE(master.open("Farm") && master.home());
  rt::array<engine::tCursor> aryLockedDetails;
  for (int i = 1; i <= 2; ++i) {
    aryLockedDetails.grow();
    engine::tCursor& c = aryLockedDetails[aryLockedDetails.size()];
    ASSERT_TRUE(c.open("Farm") && c.moveToRecord(i) && c.edit() && c.lockRecord());
  }
  engine::setRetryPeriod(0);
  rt::actionEvent ev;
  EXPECT_FALSE(lb.call<purge::PurgeFailsSig>("purgeFails", ev, master, aryLockedDetails,
                                             rt::smallInt{3}, true));
  EXPECT_EQ(ev.errorCode(), rt::userError);
  EXPECT_EQ(engine::retryPeriod(), 3);
  EXPECT_FALSE(aryLockedDetails[1].isAssigned() || aryLockedDetails[2].isAssigned());
  EXPECT_TRUE(master.isAssigned());
  EXPECT_EQ(ui_.count(status("Purge of farm record aborted")), 1);
  master.close();
  expectNothingHeld(true);
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Keep", "Lone"}));
}

// The farm of two animals, each with a feed that has a portion and a feeding time, with no
// table lock to be had: eight record-locked cursors, deepest first.
TEST_F(PurgeTest, FarmWithRecordLocksDeletesEverythingBelowIt) {
  addFarm("Green");
  blockTableLocks();
  ui_.answer({"Yes", "Yes"});
  EXPECT_TRUE(purgeThroughForm("Green"));
  const std::vector<std::string> expected = {
      "1 table to complete the purge",     "2 tables to complete the purge",
      "3 tables to complete the purge",    "4 tables to complete the purge",
      "2 deletions to complete the purge", "3 deletions to complete the purge",
      "5 deletions to complete the purge", "6 deletions to complete the purge",
      "7 deletions to complete the purge", "8 deletions to complete the purge",
      "9 of 9 deletions remaining",        "8 of 9 deletions remaining",
      "7 of 9 deletions remaining",        "6 of 9 deletions remaining",
      "5 of 9 deletions remaining",        "4 of 9 deletions remaining",
      "3 of 9 deletions remaining",        "2 of 9 deletions remaining",
      "1 of 9 deletion remaining",         "1 of 9 deletion remaining",
      "0 of 9 deletions remaining",        "Purge of farm record and details completed",
  };
  EXPECT_EQ(statusesFrom("1 table to complete the purge"), expected);
  EXPECT_EQ(ui_.boxes(),
            (std::vector<std::string>{question("Delete?", kDeleteFarm, "Yes"),
                                      question("Details...details...", kDetails, "Yes")}));
  EXPECT_TRUE(ui_.errors().empty());
  for (const auto& t : kFarmTables) {
    EXPECT_EQ(countWhere(t, "Green"), 0) << t;
    EXPECT_EQ(countWhere(t, "Other"), t == "Farm" ? 1 : 2) << t;
  }
  unblock();
  expectNothingHeld();
  EXPECT_EQ(engine::retryPeriod(), 2);
  EXPECT_FALSE(engine::errorTrapping());
}

// With table locks every linked set has one cursor, on its last record, and is emptied once:
// seven sets for the same eight records.
TEST_F(PurgeTest, FarmWithTableLocksTakesOneCursorPerLinkedSet) {
  addFarm("Green");
  addFarm("Other");
  ui_.answer({"Yes", "Yes"});
  EXPECT_TRUE(purgeThroughForm("Green"));
  const std::vector<std::string> expected = {
      "1 table to complete the purge",
      "2 tables to complete the purge",
      "3 tables to complete the purge",
      "4 tables to complete the purge",
      "2 deletions to complete the purge",
      "3 deletions to complete the purge",
      "5 deletions to complete the purge",
      "5 deletions to complete the purge",
      "6 deletions to complete the purge",
      "7 deletions to complete the purge",
      "8 of 8 deletions remaining",
      "7 of 8 deletions remaining",
      "6 of 8 deletions remaining",
      "5 of 8 deletions remaining",
      "4 of 8 deletions remaining",
      "3 of 8 deletions remaining",
      "2 of 8 deletions remaining",
      "1 of 8 deletion remaining",
      "1 of 8 deletion remaining",
      "0 of 8 deletions remaining",
      "Purge of farm record and details completed",
  };
  EXPECT_EQ(statusesFrom("1 table to complete the purge"), expected);
  for (const auto& t : kFarmTables) {
    EXPECT_EQ(countWhere(t, "Green"), 0) << t;
    EXPECT_EQ(countWhere(t, "Other"), t == "Farm" ? 1 : 2) << t;
  }
  rt::Runtime::instance().closeAll();
  expectNothingHeld(true);
}

// When a detail table cannot be locked, deep in the walk or first of all while the others can,
// the purge secures that table's records one by one, and the status line tells each table
// once, as when none can be locked: a walk of levels that met the other kind of table lets go
// of what it placed, shows nothing, and the record walk tries each table again.
TEST_F(PurgeTest, OneTableWithoutATableLockIsSecuredRecordByRecord) {
  // Portion, FeedTime, Feed per animal, then the animals' set: the feeding times each alone;
  // or the three sets per animal, then the animal on its own.
  addFarm("Other");
  for (const auto& [blocked, last] :
       std::vector<std::pair<const char*, const char*>>{{"FeedTime", "0 of 8 deletions remaining"},
                                                        {"Animal", "0 of 9 deletions remaining"}}) {
    SCOPED_TRACE(blocked);
    ui_.clear();
    addFarm("Green");
    ASSERT_TRUE(blocker_.open("blocker") && blockerDb_.open(blocker_));
    engine::tCursor& held = blockers_[blocked];
    ASSERT_TRUE(held.open(blocked, blockerDb_) && held.setGenFilter({{"Farm", "\"Other\""}}));
    ASSERT_TRUE(held.home() && held.edit() && held.lockRecord()) << engine::errorMessage();
    ui_.answer({"Yes", "Yes"});
    EXPECT_TRUE(purgeThroughForm("Green"));
    for (const char* n : {"1 table", "2 tables", "3 tables", "4 tables"})
      EXPECT_EQ(ui_.count(status(std::string(n) + " to complete the purge")), 1) << n;
    EXPECT_EQ(ui_.count(status(last)), 1);
    EXPECT_TRUE(ui_.errors().empty());
    for (const auto& t : kFarmTables) {
      EXPECT_EQ(countWhere(t, "Green"), 0) << t;
      EXPECT_EQ(countWhere(t, "Other"), t == "Farm" ? 1 : 2) << t;
    }
    unblock();
    rt::Runtime::instance().closeAll();
    expectNothingHeld(true);
  }
}

// A feed whose key has a blank field can have no portions or feeding times: their tables are
// never met, so never locked or counted.
TEST_F(PurgeTest, ARecordWithABlankKeyFieldLeadsNowhere) {
  insert("Farm", {"Green"});
  insert("Animal", {"Green", "Bessie"});
  insert("Feed", {"Green", "Bessie", engine::Value(), 2});
  ui_.answer({"Yes", "Yes"});
  EXPECT_TRUE(purgeThroughForm("Green"));
  EXPECT_EQ(ui_.count(status("2 tables to complete the purge")), 1);
  EXPECT_EQ(ui_.count(status("3 tables to complete the purge")), 0);
  for (const auto& t : kFarmTables) EXPECT_EQ(rows(t), std::vector<std::string>{}) << t;
  rt::Runtime::instance().closeAll();
  expectNothingHeld(true);
}

// A leaf reached straight from its hub and again as another leaf's detail is listed in both
// sets and deleted once: after its own twig, which its first walk listed.
TEST_F(PurgeTest, ARecordReachedTwoWaysGoesOnceAfterItsDetails) {
  for (const char* hub : {"h", "other"}) insert("Hub", {hub});
  insert("Leaf", {"b", "h"});
  insert("Leaf", {"a", "h", "b"});  // walked first (key order), then met again under b
  insert("Twig", {"t", "a"});
  insert("Leaf", {"c", "other"});
  useMaster("Hub", "Id");
  ui_.answer({"Yes", "Yes"});
  EXPECT_TRUE(purgeThroughForm("h", "Id"));
  // a's twig, b's leaves, h's leaves, then the hub.
  EXPECT_EQ(ui_.count(status("0 of 4 deletions remaining")), 1);
  EXPECT_TRUE(ui_.errors().empty());
  EXPECT_EQ(rows("Hub"), std::vector<std::string>{"other"});
  EXPECT_EQ(rows("Leaf"), std::vector<std::string>{"c|other|"});
  EXPECT_TRUE(rows("Twig").empty());
  rt::Runtime::instance().closeAll();
  expectNothingHeld(true);
}

// A direct call of getDetailLocks still gives its caller a cursor per list entry: under table
// locks one per linked set, standing on the set's last record, deepest first.
TEST_F(PurgeTest, DirectGetDetailLocksGivesACursorPerLinkedSet) {
  addFarm("Green");
  addFarm("Other");
  const auto before = rows("Portion");
  {
    rt::library lb;
    ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora"));
    engine::tCursor master;
    ASSERT_TRUE(master.open("Farm") && master.home());
    ASSERT_EQ(master.field(1).asString(), "Green");
    rt::dynArray<bool> dyTableLocks;
    rt::array<engine::tCursor> aryLockDetails;
    rt::longInt liDetailRecs = 0;
    ASSERT_TRUE(lb.call<purge::GetDetailLocksSig>("getDetailLocks", master, dyTableLocks,
                                                  aryLockDetails, liDetailRecs, false, false));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/PORTION.DB", "Bessie"}, {"/FEEDTIME.DB", "Bessie"}, {"/FEED.DB", "Bessie"},
        {"/PORTION.DB", "Daisy"},  {"/FEEDTIME.DB", "Daisy"},  {"/FEED.DB", "Daisy"},
        {"/ANIMAL.DB", "Daisy"}};
    ASSERT_EQ(liDetailRecs, static_cast<rt::longInt>(expected.size()));
    ASSERT_EQ(aryLockDetails.size(), liDetailRecs);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      engine::tCursor& c = aryLockDetails[static_cast<rt::longInt>(i + 1)];
      ASSERT_TRUE(c.isAssigned()) << i;
      const std::string name = c.tableName();
      EXPECT_EQ(name.substr(name.size() - expected[i].first.size()), expected[i].first) << name;
      EXPECT_EQ(c.field(1).asString(), "Green") << i;
      EXPECT_EQ(c.field(2).asString(), expected[i].second) << i;
    }
    for (rt::longInt i = 1; i <= aryLockDetails.size(); ++i) aryLockDetails[i].close();
    master.close();
  }
  rt::Runtime::instance().closeAll();
  expectNothingHeld(true);
  EXPECT_EQ(rows("Portion"), before);
}

// Records alike in every field (a table without a key allows them) are each a record of
// their own: under record locks every one gets its cursor, its lock and its deletion.
TEST_F(PurgeTest, IdenticalDetailRecordsAreEachDeleted) {
  addFarm("Green");
  insert("Portion", {"Green", "Bessie", "Daily", 2, "Hay"});  // a second helping of hay
  blockTableLocks();
  ui_.answer({"Yes", "Yes"});
  EXPECT_TRUE(purgeThroughForm("Green"));
  EXPECT_EQ(ui_.count(status("0 of 10 deletions remaining")), 1);
  EXPECT_TRUE(ui_.errors().empty());
  for (const auto& t : kFarmTables) {
    EXPECT_EQ(countWhere(t, "Green"), 0) << t;
    EXPECT_EQ(countWhere(t, "Other"), t == "Farm" ? 1 : 2) << t;
  }
  unblock();
  expectNothingHeld();
}

// "No" to either question deletes nothing and leaves nothing held.
TEST_F(PurgeTest, NoToEitherQuestionDeletesNothing) {
  addFarm("Green");
  const auto before = rows("Animal");
  struct Case {
    std::vector<const char*> answers;
    bool aborted;  // "aborted" on the status line
  };
  for (const Case& c : {Case{{"No"}, false}, Case{{"Yes", "No"}, true}}) {
    SCOPED_TRACE(c.answers.size());
    ui_.clear();
    for (const char* a : c.answers) ui_.queueAnswer(a);
    EXPECT_FALSE(purgeThroughForm("Green"));
    EXPECT_EQ(countWhere("Farm", "Green"), 1);
    EXPECT_EQ(rows("Animal"), before);
    EXPECT_EQ(countWhere("Portion", "Green"), 2);
    EXPECT_EQ(ui_.count(status("Purge of farm record aborted")), c.aborted ? 1 : 0);
    EXPECT_EQ(engine::retryPeriod(), 2);
    EXPECT_FALSE(engine::errorTrapping());
    expectNothingHeld();
  }
}

// A detail record held by another user: the box names the whole holder, nothing is deleted.
// A user named "session" is another user all the same.
TEST_F(PurgeTest, DetailLockedByAnotherUserAbortsWithNothingDeleted) {
  addFarm("Green");
  blockTableLocks();
  for (const std::string user : {"j. o'neil: barn 2", "session"}) {
    SCOPED_TRACE(user);
    const size_t before = ui_.boxes().size();
    OtherUser other(dir_, user, "Feed", {"Farm", "Green", "Name", "Daisy"});
    ASSERT_TRUE(other.locked());
    ui_.answer({"Yes", "Yes"});
    EXPECT_FALSE(purgeThroughForm("Green"));
    const auto boxes = ui_.boxes();
    ASSERT_EQ(boxes.size(), before + 3);
    EXPECT_EQ(boxes[before + 2],
              stop("Detail Record Locked!",
                   "Network user " + user +
                       " has a detail record locked in the Feed table.  This prohibits "
                       "deleting all of the details for this farm record.  Try again after "
                       "the record is unlocked." +
                       kAborted));
    EXPECT_EQ(ui_.statuses().back(), "Purge of farm record aborted");
    for (const auto& t : kFarmTables) EXPECT_EQ(countWhere(t, "Green"), t == "Farm" ? 1 : 2) << t;
    other.release();
  }
  unblock();
  expectNothingHeld();
}

// While the purge gathers, other users stay free to write; a box that stops the purge keeps
// nobody waiting either, however long it stays open.
TEST_F(PurgeTest, OthersWriteWhileAConflictBoxIsOpen) {
  addFarm("Green");
  blockTableLocks();
  OtherUser other(dir_, "bob", "Portion", {"Farm", "Green", "Name", "Daisy"});
  ASSERT_TRUE(other.locked());
  engine::settings::setBusyTimeoutMs(50);
  bool wrote = false;
  ui_.onBox = [&](const std::string& title) {
    if (title != "Detail Record Locked!") return;
    engine::tCursor tc;
    wrote = tc.open("Farm", blockerDb_) && tc.insertRecord() &&
            tc.setField("Name", engine::Value("Elsewhere")) && tc.postRecord();
  };
  ui_.answer({"Yes", "Yes"});
  EXPECT_FALSE(purgeThroughForm("Green"));
  ui_.onBox = nullptr;
  engine::settings::setBusyTimeoutMs(30000);
  EXPECT_TRUE(wrote) << engine::errorMessage();
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Elsewhere", "Green", "Other"}));
  other.release();
  unblock();
  expectNothingHeld();
}

TEST_F(PurgeTest, MasterLockedInAnotherSessionOfTheSameUser) {
  addFarm("Green");
  engine::setRetryPeriod(0);  // the master is locked before the purge holds the period at 0
  engine::session mine;
  ASSERT_TRUE(mine.open("mine"));
  engine::database db;
  ASSERT_TRUE(db.open(mine));
  engine::tCursor held;
  ASSERT_TRUE(held.open("Farm", db));
  ASSERT_TRUE(held.setGenFilter({{"Name", "\"Green\""}}));
  ASSERT_TRUE(held.home() && held.edit() && held.lockRecord());
  EXPECT_FALSE(purgeThroughForm("Green"));
  const auto boxes = ui_.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], stop("Master Record Locked!",
                           "You! have this master record locked in the Farm "
                           "table.  Try again after the record is unlocked." +
                               kAborted));
  EXPECT_EQ(countWhere("Animal", "Green"), 2);
  held.close();
  mine.close();
  expectNothingHeld();
}

// A record refused in the middle of a linked set under record locks: the status line counts
// the list up to and including that record, the abort counts every entry unlocked, and
// nothing is deleted or left held.
TEST_F(PurgeTest, ARefusalInsideARecordLockedSetCountsTheListUpToIt) {
  blockTableLocks();
  insert("Farm", {"Green"});
  for (const char* animal : {"A1", "A2", "A3"}) {
    insert("Animal", {"Green", animal});
    insert("Feed", {"Green", animal, "Daily", 2});
    for (const char* food : {"Hay", "Oats", "Corn"}) {
      insert("Portion", {"Green", animal, "Daily", 2, food});
    }
    for (const char* when : {"2026-01-01 06:00:00", "2026-01-01 18:00:00"}) {
      insert("FeedTime", {"Green", animal, "Daily", 2, engine::Value(when)});
    }
  }
  OtherUser bob(dir_, "bob", "Portion", {"Farm", "Green", "Name", "A3", "Food", "Oats"});
  ASSERT_TRUE(bob.locked());
  ui_.answer({"Yes", "Yes"});
  EXPECT_FALSE(purgeThroughForm("Green"));
  EXPECT_EQ(ui_.boxes().back(),
            stop("Detail Record Locked!",
                 "Network user bob has a detail record locked in the Portion table.  This "
                 "prohibits deleting all of the details for this farm record.  Try again after "
                 "the record is unlocked." +
                     kAborted));
  EXPECT_EQ(statusesFrom("1 table to complete the purge"),
            (std::vector<std::string>{
                "1 table to complete the purge", "2 tables to complete the purge",
                "3 tables to complete the purge", "4 tables to complete the purge",
                "5 deletions to complete the purge", "5 deletions to complete the purge",
                "6 deletions to complete the purge", "10 deletions to complete the purge",
                "12 deletions to complete the purge", "13 deletions to complete the purge",
                "15 deletions to complete the purge", "11 of 16 records left to unlock",
                "6 of 16 records left to unlock", "1 of 16 record left to unlock",
                "Purge of farm record aborted"}));
  for (const auto& t : kFarmTables) EXPECT_GT(countWhere(t, "Green"), 0) << t;
  bob.release();
  unblock();
  expectNothingHeld();
}

// A detail that another user adds after the walk, under a record-locked feed: the deletions
// meet it where they always did, with the progress up to it, and nothing is deleted.
TEST_F(PurgeTest, ADetailAddedAfterTheWalkStopsTheDeletionsAtItsMaster) {
  addFarm("Green");
  blockTableLocks();
  ActingTranscript ui;
  ui.at = "9 of 9 deletions remaining";
  ui.act = [&] {
    engine::tCursor tc;
    const std::vector<std::pair<const char*, engine::Value>> portion = {
        {"Farm", engine::Value("Green")}, {"Name", engine::Value("Daisy")},
        {"Frequency", engine::Value("Daily")}, {"No_Per_Freq", engine::Value(2)},
        {"Food", engine::Value("Oats")}};
    bool ok = tc.open("Portion", blockerDb_) && tc.insertRecord();
    for (const auto& [field, v] : portion) ok = ok && tc.setField(field, v);
    EXPECT_TRUE(ok && tc.postRecord()) << engine::errorMessage();
  };
  rt::Runtime::instance().setFrontEnd(&ui);
  rt::library lb;
  engine::tCursor tc;
  ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora"));
  ASSERT_TRUE(tc.open("Farm") && tc.setGenFilter({{"Name", "\"Green\""}}) && tc.home());
  ui.answer({"Yes", "Yes"});
  EXPECT_FALSE(lb.call<purge::CascoraTCSig>("cascoraTC", tc, true, true));
  rt::Runtime::instance().setFrontEnd(&ui_);
  EXPECT_FALSE(ui.act) << "the purge never said \"" << ui.at << "\"";
  const auto all = ui.statuses();
  EXPECT_EQ(std::vector<std::string>(std::find(all.begin(), all.end(), ui.at), all.end()),
            (std::vector<std::string>{
                "9 of 9 deletions remaining", "8 of 9 deletions remaining",
                "7 of 9 deletions remaining", "6 of 9 deletions remaining",
                "5 of 9 deletions remaining", "4 of 9 deletions remaining",
                "3 of 9 deletions remaining", "3 of 8 records left to unlock",
                "Purge of farm record aborted"}));
  const auto errors = ui.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("error peTCursorErr \"Cursor operation deleteRecord failed on ", 0),
            0u);
  EXPECT_EQ(errors[1], "error peDetailRecordsExist \"Cannot delete the FEED.DB record: detail "
                       "records exist in PORTION.DB (PortionFeed)\"");
  EXPECT_EQ(ui.boxes(),
            (std::vector<std::string>{question("Delete?", kDeleteFarm, "Yes"),
                                      question("Details...details...", kDetails, "Yes")}));
  for (const auto& t : kFarmTables) {
    EXPECT_EQ(countWhere(t, "Green"), t == "Farm" ? 1 : t == "Portion" ? 3 : 2) << t;
  }
  tc.close();
  lb.close();
  unblock();
  expectNothingHeld();
}

// A detail that another user moves to another master between the purge's read of its set
// and its lock is no longer the purge's: it stays, with its new master, and everything else
// under the purged master goes.  Its table master of nothing, its set is locked at once;
// itself a master, it is locked alone once its own details are gathered, which stay with it.
TEST_F(PurgeTest, ADetailMovedToAnotherMasterBeforeItsLockStays) {
  addFarm("Green");
  blockTableLocks();
  EXPECT_TRUE(purgeWhileMoved("Farm", "Name", "Green", "portion", {"Green", "Daisy"}, [&] {
    engine::tCursor tc;
    return tc.open("Portion", blockerDb_) &&
           tc.setGenFilter({{"Farm", "\"Green\""}, {"Name", "\"Daisy\""}}) && tc.home() &&
           tc.edit() && tc.setField("Farm", engine::Value("Other")) && tc.postRecord();
  }));
  for (const auto& t : kFarmTables) EXPECT_EQ(countWhere(t, "Green"), 0) << t;
  EXPECT_EQ(rows("Portion"), (std::vector<std::string>{"Other|Bessie|Daily|2|Hay",
                                                       "Other|Daisy|Daily|2|Hay",
                                                       "Other|Daisy|Daily|2|Hay"}));
  unblock();
  expectNothingHeld();

  // The moved node first in its set (with a detail of its own), then after another.
  for (const auto& [id, parent] : std::vector<std::pair<const char*, const char*>>{
           {"r1", ""}, {"a", "r1"}, {"a1", "a"}, {"b", "r1"}, {"r2", ""}, {"c", "r2"},
           {"d", "r2"}, {"other", ""}}) {
    insert("Node", {id, parent});
  }
  ASSERT_TRUE(blocker_.open("blocker") && blockerDb_.open(blocker_));
  engine::tCursor& held = blockers_["Node"];  // keeps a table lock on Node out
  ASSERT_TRUE(held.open("Node", blockerDb_) && held.setGenFilter({{"Id", "\"other\""}}) &&
              held.home() && held.edit() && held.lockRecord());
  struct Case {
    const char* root;
    const char* moved;
    std::vector<std::string> left;
  };
  for (const Case& c : {Case{"r1", "a", {"a1|a", "a|other", "c|r2", "d|r2", "other|", "r2|"}},
                        Case{"r2", "d", {"a1|a", "a|other", "d|other", "other|"}}}) {
    SCOPED_TRACE(c.moved);
    EXPECT_TRUE(purgeWhileMoved("Node", "Id", c.root, "node", {c.root}, [&] {
      engine::tCursor tc;
      return tc.open("Node", blockerDb_) &&
             tc.setGenFilter({{"Id", "\"" + std::string(c.moved) + "\""}}) && tc.home() &&
             tc.edit() && tc.setField("Parent", engine::Value("other")) && tc.postRecord();
    }));
    EXPECT_EQ(rows("Node"), c.left);
  }
  unblock();
  expectNothingHeld();
}

TEST_F(PurgeTest, ADetailMovedBeforeItsLockGetsNoCursorFromADirectGetDetailLocks) {
  nodesWithOneToMove();
  engine::session purger;
  engine::database db;
  ASSERT_TRUE(purger.open("purger") && db.open(purger));
  bool moved = false;
  {
    rt::library lb;
    ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora"));
    engine::tCursor master;
    ASSERT_TRUE(master.open("Node", db) && master.setGenFilter({{"Id", "\"r1\""}}) &&
                master.home());
    moveAOnceItsSetIsRead(moved);
    rt::dynArray<bool> dyTableLocks;
    rt::array<engine::tCursor> aryLockDetails;
    rt::longInt liDetailRecs = 0;
    engine::setRetryPeriod(0);  // the table locks that the blocker refuses need no wait
    ASSERT_TRUE(lb.call<purge::GetDetailLocksSig>("getDetailLocks", master, dyTableLocks,
                                                  aryLockDetails, liDetailRecs, false, false));
    EXPECT_TRUE(moved);
    ASSERT_EQ(liDetailRecs, 1);
    ASSERT_EQ(aryLockDetails.size(), 1);
    EXPECT_EQ(aryLockDetails[1].field(1).asString(), "b");
    // Only b is held: the moved record's lock, and its detail's, went with their cursors.
    std::vector<engine::admin::LockInfo> locks;
    ASSERT_TRUE(engine::admin::listLocks(dir_, locks)) << engine::errorMessage();
    std::vector<std::string> held;
    for (const auto& l : locks)
      if (l.session == "purger" && l.kind == "record") held.push_back(l.record);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0].find("b"), std::string::npos) << held[0];
    aryLockDetails[1].close();
  }
  engine::faults::afterSetRead(nullptr);
  purger.close();
  unblock();
  expectNothingHeld();
}

// The purge for callers without a form counts what it deletes, table by table: the moved
// record and the detail gathered under it are in neither the counts nor the deletions.
TEST_F(PurgeTest, ADetailMovedBeforeItsLockIsNotCountedByTheCommandPurge) {
  nodesWithOneToMove();
  engine::session purger;
  engine::database db;
  ASSERT_TRUE(purger.open("purger") && db.open(purger));
  rt::library lb;
  ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora"));
  engine::tCursor master;
  ASSERT_TRUE(master.open("Node", db) && master.setGenFilter({{"Id", "\"r1\""}}) &&
              master.home());
  bool moved = false;
  moveAOnceItsSetIsRead(moved);
  // The gathering's transaction would keep the other user's write out: its begin fails.
  engine::faults::arm(engine::faults::Fault::DiskFull, 1);
  std::map<std::string, rt::longInt> counted;
  rt::dynArray<std::string> dyOutcome;
  const bool purged = lb.call<purge::CascoraPurgeTCSig>(
      "cascoraPurgeTC", master, "",
      [&](const std::string& table, const std::string&, rt::longInt n) {
        counted[fs::path(table).filename().string()] += n;
      },
      [] { return true; }, [](const std::string&, rt::longInt, rt::longInt) {}, dyOutcome);
  EXPECT_TRUE(engine::faults::fired());
  engine::faults::disarm();
  engine::faults::afterSetRead(nullptr);
  EXPECT_TRUE(purged) << dyOutcome["reason"];
  EXPECT_TRUE(moved);
  EXPECT_EQ(rows("Node"), (std::vector<std::string>{"a1|a", "a|other", "other|"}));
  EXPECT_EQ(counted, (std::map<std::string, rt::longInt>{{"NODE.DB", 2}}));
  master.close();
  lb.close();
  purger.close();
  unblock();
  expectNothingHeld();
}

// A lock step that fails anywhere in a purge under record locks (several lock moves in one
// step, a whole set locked at once, a list let go of): the purge says why, deletes nothing,
// and leaves no lock of its own behind.
TEST_F(PurgeTest, AFailedLockStepOfARecordLockedPurgeLeavesNoLock) {
  addFarm("Green");
  blockTableLocks();
  const auto before = rows("Portion");
  engine::faults::install();
  int failures = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("lock call " + std::to_string(n));
    engine::session purger;
    engine::database db;
    ASSERT_TRUE(purger.open("purger") && db.open(purger));
    rt::library lb;
    engine::tCursor tc;
    ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora") && tc.open("Farm", db) &&
                tc.setGenFilter({{"Name", "\"Green\""}}) && tc.home());
    while (ui_.queuedAnswers() < 2) ui_.answer({"Yes"});
    ui_.clear();
    engine::faults::arm(engine::faults::Fault::LockLost, n);
    const bool purged = lb.call<purge::CascoraTCSig>("cascoraTC", tc, false, true);
    const bool fired = engine::faults::fired();
    engine::faults::disarm();
    tc.close();
    lb.close();
    purger.close();
    if (!fired) {
      EXPECT_TRUE(purged);
      EXPECT_EQ(countWhere("Portion", "Green"), 0);
      break;
    }
    std::string told;
    for (const auto& l : ui_.lines()) told += l + "\n";
    for (const auto& e : engine::errorStack()) told += e.message + "\n";
    std::vector<engine::admin::LockInfo> locks;
    ASSERT_TRUE(engine::admin::listLocks(dir_, locks)) << engine::errorMessage();
    for (const auto& l : locks) {
      if (l.session != "blocker") ADD_FAILURE() << l.kind << " " << l.table << " " << l.record;
    }
    if (purged) {
      // A failure after the commit (letting go of the locks): the purge is whole.
      EXPECT_EQ(countWhere("Portion", "Green"), 0);
      addFarm("Green");
      continue;
    }
    ++failures;
    EXPECT_NE(told.find("(injected)"), std::string::npos) << told;
    EXPECT_EQ(rows("Portion"), before);
    for (const auto& t : kFarmTables) EXPECT_GT(countWhere(t, "Green"), 0) << t;
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 0);
  unblock();
  expectNothingHeld();
}

// A purge inside a transaction of the caller's own, with the disk refusing the purge's Nth
// write: a deletion it rides out (going record by record) undoes only its own part, so the
// caller's commit keeps the caller's write and the whole purge; a purge that fails leaves
// every record of the farm in place.
TEST_F(PurgeTest, APurgeInsideTheCallersTransactionKeepsTheCallersWrite) {
  addFarm("Green");
  blockTableLocks();
  engine::faults::install();
  int riddenOut = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("write call " + std::to_string(n));
    engine::session caller;
    engine::database db;
    ASSERT_TRUE(caller.open("caller") && db.open(caller));
    rt::library lb;
    engine::tCursor tc, extra;
    ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora") && tc.open("Farm", db) &&
                tc.setGenFilter({{"Name", "\"Green\""}}) && tc.home());
    ASSERT_TRUE(caller.beginTransaction());
    ASSERT_TRUE(extra.open("Farm", db) && extra.insertRecord() && extra.setField("Name", "Extra") &&
                extra.postRecord())
        << engine::errorMessage();
    extra.close();
    while (ui_.queuedAnswers() < 2) ui_.answer({"Yes"});
    engine::faults::arm(engine::faults::Fault::DiskFull, n);
    const bool purged = lb.call<purge::CascoraTCSig>("cascoraTC", tc, false, true);
    const bool fired = engine::faults::fired();
    engine::faults::disarm();
    const bool committed = caller.inTransaction() && caller.commitTransaction();
    tc.close();
    lb.close();
    caller.close();
    if (purged) {
      EXPECT_TRUE(committed) << engine::errorMessage();
      for (const auto& t : kFarmTables) EXPECT_EQ(countWhere(t, "Green"), 0) << t;
      if (fired) ++riddenOut;
    } else {
      for (const auto& t : kFarmTables) EXPECT_GT(countWhere(t, "Green"), 0) << t;
    }
    EXPECT_EQ(countWhere("Farm", "Extra"), committed ? 1 : 0);
    if (committed) {
      engine::tCursor gone;
      ASSERT_TRUE(gone.open("Farm") && gone.setGenFilter({{"Name", "\"Extra\""}}) &&
                  gone.home() && gone.deleteRecord());
    }
    if (purged) addFarm("Green");
    if (!fired || HasFailure()) break;
  }
  EXPECT_GT(riddenOut, 0);
  unblock();
  expectNothingHeld();
}

TEST_F(PurgeTest, RecordLockLimitGivesTheDeleteLimitBox) {
  addFarm("Green");
  blockTableLocks();
  engine::settings::setRecordLockLimit(3);  // the master, a portion, a feeding time
  ui_.answer({"Yes", "Yes"});
  EXPECT_FALSE(purgeThroughForm("Green"));
  const auto boxes = ui_.boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2],
            stop("Record Delete Limit",
                 "Cannot delete your Farm record.  There are too many "
                 "records to delete in the Feed table.\n\nTry again with all other users out of "
                 "the system."));
  for (const auto& t : kFarmTables) EXPECT_EQ(countWhere(t, "Green"), t == "Farm" ? 1 : 2) << t;
  unblock();
  expectNothingHeld();
}

// A second purge finds both dialogs open and hidden, and neither opens them nor writes their
// texts again.
TEST_F(PurgeTest, SecondPurgeReusesTheHiddenDialogs) {
  addFarm("Green");
  addFarm("Brown");
  ui_.answer({"Yes", "Yes"});
  EXPECT_TRUE(purgeThroughForm("Green"));
  EXPECT_EQ(ui_.count("form open \"Progrelle\""), 1);
  EXPECT_EQ(ui_.count("form open \"Notelle\""), 1);
  rt::writeEnvironmentString("msg", "untouched");
  rt::writeEnvironmentString("pcMsg", "untouched");
  ui_.clear();
  ui_.answer({"Yes", "Yes"});
  EXPECT_TRUE(purgeThroughForm("Brown"));
  EXPECT_EQ(ui_.count("form open \"Progrelle\""), 0);
  EXPECT_EQ(ui_.count("form open \"Notelle\""), 0);
  EXPECT_EQ(ui_.count("form show \"Progrelle\""), 1);
  EXPECT_EQ(ui_.count("form show \"Notelle\""), 1);
  EXPECT_EQ(rt::readEnvironmentString("msg"), "untouched");
  EXPECT_EQ(rt::readEnvironmentString("pcMsg"), "untouched");
  for (const auto& t : kFarmTables) EXPECT_TRUE(rows(t).empty()) << t;
  EXPECT_EQ(ui_.count(status("Purge of farm record and details completed")), 1);
}

// Masters whose names differ only in case, or hold quotes, commas, dots and filter words,
// each keep their own details.
TEST_F(PurgeTest, LinkFilterNeverWidensToAnotherMaster) {
  const std::vector<std::string> farms = {"Hill",     "hill",  "HILL", "Hill, Blank",
                                          "\"Hill\"", "Hill.", "Blank"};
  for (const auto& f : farms) {
    insert("Farm", {f});
    insert("Animal", {f, "Bessie"});
  }
  insert("Animal", {engine::Value(), "Stray"});  // linked to no farm
  for (const auto& f : farms) {
    SCOPED_TRACE(f);
    const auto animalsBefore = rows("Animal");
    ui_.answer({"Yes", "Yes"});
    EXPECT_TRUE(purgeThroughForm(f));
    auto expected = animalsBefore;
    expected.erase(std::find(expected.begin(), expected.end(), f + "|Bessie"));
    EXPECT_EQ(rows("Animal"), expected);
  }
  EXPECT_EQ(rows("Animal"), std::vector<std::string>{"|Stray"});
}

// The delete phase is one transaction: a purge cut off by a crash halfway through its
// deletions (a child process that dies when the progress says 4 of 8) leaves every record in
// place, and the dead process holds nothing.
TEST_F(PurgeTest, CrashMidwayThroughDeletionsLeavesEverything) {
  addFarm("Green");
  const auto before =
      std::map<std::string, std::vector<std::string>>{{"Farm", rows("Farm")},
                                                      {"Animal", rows("Animal")},
                                                      {"Feed", rows("Feed")},
                                                      {"Portion", rows("Portion")},
                                                      {"FeedTime", rows("FeedTime")}};
  const std::string cmd = gSelfPath + " --crash-purge " + dir_ + " Green";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kCrashed) << "the child did not reach the deletions";
  for (const auto& [t, r] : before) EXPECT_EQ(rows(t), r) << t;
  expectNothingHeld(true);
}

// A server restarted halfway through a purge's deletions: the purge ends with a clear error
// naming the server and nothing deleted, and the next purge works.  The server is a
// throw-away cluster of the test's own, so no other test meets the restart.
TEST_F(PurgeTest, ServerRestartedMidwayThroughDeletionsLeavesEverything) {
  const testsupport::TempDir cluster("purge_cluster");
  const std::string script = std::string(DBKIT_SOURCE_DIR) + "/scripts/pgtest.sh";
  auto started = testsupport::run({script, "start", cluster.path()});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  struct Stop {
    std::vector<std::string> argv;
    ~Stop() { testsupport::run(argv); }
  } stop{{script, "stop", cluster.path()}};
  std::string url;
  std::getline(std::ifstream(cluster / "conninfo"), url);

  ActingTranscript ui;
  ui.at = "4 of 8 deletions remaining";
  ui.act = [&] { ASSERT_EQ(testsupport::run({script, "restart", cluster.path()}).exitCode, 0); };
  const testsupport::TempDir tables("purge_restart");
  purgeOnAFailingServer(ui, tables, url, "public", "connection to server /tmp/dbkit-pg.", [] {});
}

// The server ends this process's connections while the purge gathers its locks, two tables
// locked: the purge ends with a clear error, nothing is deleted and no lock is left; the
// next purge works.  (Ended while it held only open tables, the purge would take its locks
// on a new connection and go on: nothing was unguarded.)
TEST_F(PurgeTest, ConnectionEndedByTheServerWhileLockingLeavesNoLock) {
  ActingTranscript ui;
  ui.at = "2 tables to complete the purge";
  ui.act = [] {
    PGconn* admin = PQconnectdb(testsupport::testServerUrl().c_str());
    const std::string mine = "dbkit:%:%:" + std::to_string(getpid()) + ":%";
    const char* values[] = {mine.c_str()};
    PGresult* r = PQexecParams(admin,
                               "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                               "WHERE application_name LIKE $1",
                               1, nullptr, values, nullptr, nullptr, 0);
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(admin);
    PQclear(r);
    PQfinish(admin);
  };
  const testsupport::TempDir tables("purge_ended");
  purgeOnAFailingServer(ui, tables, testsupport::testServerUrl(),
                        "purge_ended_" + std::to_string(getpid()), "was lost", [&] {
                          std::vector<engine::admin::LockInfo> locks;
                          ASSERT_TRUE(engine::admin::listLocks(tables.path(), locks))
                              << engine::errorMessage();
                          for (const auto& l : locks) {
                            EXPECT_EQ(l.kind, "open")
                                << l.table << " " << l.record << " held by " << l.session;
                          }
                        });
}

// Records of a self-referencing table that refer to each other in a circle can never be
// deleted: the walk says so and deletes nothing.
TEST_F(PurgeTest, CircularSelfReferenceIsRefusedWithNothingDeleted) {
  insert("Node", {"a"});
  insert("Node", {"b", "a"});
  insert("Node", {"c", "b"});
  {
    engine::tCursor tc;  // close the circle: a's parent is c
    ASSERT_TRUE(tc.open("Node"));
    ASSERT_TRUE(tc.setGenFilter({{"Id", "\"a\""}}));
    ASSERT_TRUE(tc.home() && tc.edit() && tc.setField("Parent", "c") && tc.postRecord());
  }
  useMaster("Node", "Id");
  const auto before = rows("Node");
  ui_.answer({"Yes", "Yes"});
  EXPECT_FALSE(purgeThroughForm("a", "Id"));
  const auto boxes = ui_.boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_NE(boxes[2].find("box stop \"Circular Details!\" \"Records in the Node table refer "
                          "to each other in a circle"),
            std::string::npos)
      << boxes[2];
  EXPECT_EQ(rows("Node"), before);
  EXPECT_EQ(ui_.statuses().back(), "Purge of node record aborted");
  rt::Runtime::instance().closeAll();
  expectNothingHeld(true);
}

// A record that refers to itself is no circle: the engine deletes it once nothing else refers
// to it, so the purge takes its other details and then the record itself.  (Under a table lock
// on its own table the master's set cannot be emptied past the master's record lock; that
// purge is refused with nothing deleted.)
TEST_F(PurgeTest, RecordReferringToItselfIsPurgedWithItsDetails) {
  insert("Node", {"a"});
  {
    engine::tCursor tc;
    ASSERT_TRUE(tc.open("Node"));
    ASSERT_TRUE(tc.setGenFilter({{"Id", "\"a\""}}));
    ASSERT_TRUE(tc.home() && tc.edit() && tc.setField("Parent", "a") && tc.postRecord());
  }
  insert("Node", {"b", "a"});
  insert("Node", {"c", "b"});
  insert("Node", {"other"});
  engine::session blocker;
  engine::database db;
  engine::tCursor held;  // keeps a table lock on Node out
  ASSERT_TRUE(blocker.open("blocker") && db.open(blocker) && held.open("Node", db));
  ASSERT_TRUE(held.setGenFilter({{"Id", "\"other\""}}));
  ASSERT_TRUE(held.home() && held.edit() && held.lockRecord());
  useMaster("Node", "Id");
  ui_.answer({"Yes", "Yes"});
  EXPECT_TRUE(purgeThroughForm("a", "Id"));
  EXPECT_EQ(ui_.boxes().size(), 2u);
  EXPECT_TRUE(ui_.errors().empty());
  EXPECT_EQ(rows("Node"), std::vector<std::string>{"other|"});
  EXPECT_EQ(ui_.count(status("Purge of node record and details completed")), 1);
  rt::Runtime::instance().closeAll();
  held.close();
  blocker.close();
  expectNothingHeld(true);
}

// A chain thousands of levels deep is walked without the call stack growing per level.
TEST_F(PurgeTest, DeepChainIsPurgedWhole) {
  const int kDepth = 5000;
  insert("Node", {"n0"});
  for (int i = 1; i <= kDepth; ++i)
    insert("Node", {"n" + std::to_string(i), "n" + std::to_string(i - 1)});
  insert("Node", {"other"});
  useMaster("Node", "Id");
  rt::writeEnvironmentString("purgeTestFlags", "01");
  ui_.answer({"Yes", "Yes"});
  EXPECT_TRUE(purgeThroughForm("n0", "Id"));
  EXPECT_EQ(rows("Node"), std::vector<std::string>{"other|"});
  rt::Runtime::instance().closeAll();
  expectNothingHeld(true);
}

// genAction1 asks before an existing record's changes are saved, and hands deletions to the
// purge; genAction2 explains a duplicate key.
TEST_F(PurgeTest, GenericActionHandlers) {
  insert("Farm", {"Green"});
  insert("Farm", {"Brown"});
  rt::writeEnvironmentString("purgeTestHandler", "genAction");
  ASSERT_TRUE(form_.open(kModules + "/PurgeTest"));
  rt::UIObject* frame = form_.get()->find("MASTER");
  rt::UIObject* name = form_.get()->find("Name");
  auto save = [](const std::string& answer) {
    return "box yesnocancel " + rt::HeadlessFrontEnd::quote("Save?") + " " +
           rt::HeadlessFrontEnd::quote(kSaveText) + " -> " + answer;
  };

  // An unchanged record is saved without a question.
  ASSERT_TRUE(frame->locate({{"Name", "Green"}}));
  ASSERT_TRUE(frame->edit());
  frame->postRecord();
  EXPECT_TRUE(ui_.boxes().empty());

  // "No" restores the stored record.
  ui_.answer({"No"});
  name->setValue("Greener");
  frame->postRecord();
  EXPECT_EQ(ui_.boxes(), std::vector<std::string>{save("No")});
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Brown", "Green"}));

  // "Yes" saves; a duplicate key is explained.
  ui_.clear();
  ui_.answer({"Yes"});
  ASSERT_TRUE(frame->locate({{"Name", "Green"}}));
  frame->edit();
  name->setValue("Brown");
  frame->postRecord();
  auto boxes = ui_.boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], save("Yes"));
  EXPECT_EQ(boxes[1], stop("Duplicate",
                           "A record with this value already exists in this table.  It cannot "
                           "be saved again."));
  frame->cancelRecord();

  // A deletion goes to the purge.
  ui_.clear();
  ASSERT_TRUE(frame->locate({{"Name", "Brown"}}));
  ui_.answer({"Yes"});
  frame->deleteRecord();
  EXPECT_EQ(rt::readEnvironmentString("purgeTestResult"), "false");
  EXPECT_EQ(rows("Farm"), std::vector<std::string>{"Green"});
  EXPECT_EQ(ui_.count(status("Purge of farm record completed")), 1);
}

}  // namespace

int main(int argc, char** argv) {
  gSelfPath = fs::canonical("/proc/self/exe").string();
  if (argc >= 5 && std::string(argv[1]) == "--hold") return holdLock(argc, argv);
  if (argc == 4 && std::string(argv[1]) == "--crash-purge") return crashPurge(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
