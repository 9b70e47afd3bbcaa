// Many users at once on one copy of the demo tables, and users that die holding locks or in
// the middle of a purge.
//
// Every user is a real process: this binary re-run with a hidden switch, using the engine, the
// run time and the Cascora library module in-process as a form would.  A user prints one line
// per outcome; the test then checks the tables against what the outcomes say must be there:
//   1. the universe is the records at the start plus every record a user reports inserted;
//   2. a record of the universe must be gone exactly when a completed purge's master is that
//      record or above it (a purge removes the master's subtree as it stood when it ran, and a
//      detail can no longer be stored under a master that is gone);
//   3. no record outside the universe may appear;
//   4. `tablectl check` passes and `tablectl locks` lists nothing.
// Operations are fixed in number; nothing waits on a clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "engine/admin.h"
#include "harness.h"
#include "purge/cascora.h"
#include "rt/rt.h"

namespace {

namespace fs = std::filesystem;
using namespace stress;

// ---------------------------------------------------------------------------------------
// The users' side (child processes).

// Answers every question "Yes" and every box "OK", and remembers the last box's title so that
// a refused purge can say what the user was told.  With a stall text, the first status line
// that matches it is printed and the process then waits on standard input forever: a purge
// frozen in the middle of its delete phase, for the parent to kill.
class UserFrontEnd : public rt::FrontEnd {
 public:
  std::string lastBox;
  std::string stallOn;  // a status line ending in this suffix, after `stallAfter` of them
  int stallAfter = 0;

  std::string box(rt::BoxKind kind, const std::string& title, const std::string&) override {
    lastBox = title;
    return kind == rt::BoxKind::Question || kind == rt::BoxKind::YesNoCancel ? "Yes" : "OK";
  }
  void showErrors(const std::vector<engine::ErrorEntry>& e) override {
    if (!e.empty()) lastBox = "error: " + e.front().message;
  }
  void status(const std::string& text) override {
    if (stallOn.empty() || !text.ends_with(stallOn) || stallAfter-- > 0) return;
    std::cout << "stalled\t" << text << std::endl;
    char c;
    while (read(0, &c, 1) != 0) {
    }
    _exit(3);  // the parent let go instead of killing: not what the test expects
  }
  void formChanged(rt::Form&, rt::FormChange) override {}
};

std::string quoted(const std::string& v) { return "\"" + v + "\""; }

std::string joined(const std::string& table, const std::vector<std::string>& key) {
  std::string out = table;
  for (const auto& k : key) out += "\t" + k;
  return out;
}

std::vector<std::string> keyOf(engine::tCursor& tc, const std::string& table) {
  std::vector<std::string> key;
  for (int i = 1; i <= keySize(table); ++i) key.push_back(tc.field(i).asString());
  return key;
}

// A cursor that can stand on one record only: its key, exactly.  A purge through it can never
// reach a neighbour that moved under the cursor.
bool openOn(engine::tCursor& tc, const std::string& table, const std::vector<std::string>& key) {
  if (!tc.open(table)) return false;
  const auto fields = tc.fields();
  engine::Criteria crit;
  for (std::size_t i = 0; i < key.size(); ++i) crit[fields[i].name] = quoted(key[i]);
  return tc.setGenFilter(crit) && tc.home() && tc.nRecords() == 1;
}

bool insertRecord(engine::tCursor& tc, const std::vector<engine::Value>& values) {
  if (!tc.insertRecord()) return false;
  const auto fields = tc.fields();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!tc.setField(fields[i].name, values[i])) {
      tc.cancelEdit();
      tc.endEdit();
      return false;
    }
  }
  const bool posted = tc.postRecord();
  if (!posted) tc.cancelEdit();
  tc.endEdit();
  return posted;
}

bool insertRecord(const std::string& table, const std::vector<engine::Value>& values) {
  engine::tCursor tc;
  return tc.open(table) && insertRecord(tc, values);
}

struct User {
  std::string name;
  std::mt19937 rng;
  UserFrontEnd* fe;
  rt::library lb;
  int op = 0;

  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  // A random record's key, or false when the table is empty.
  bool randomKey(const std::string& table, std::vector<std::string>& key) {
    engine::tCursor tc;
    if (!tc.open(table)) return false;
    const engine::longInt n = tc.nRecords();
    if (n <= 0 || !tc.moveToRecord(1 + pick(n))) return false;
    key = keyOf(tc, table);
    return true;
  }

  // Purges a random farm, animal or feed (mostly the smaller ones, so the tables last).
  void purge(bool lMsg, bool lUI) {
    const int roll = pick(12);
    const std::string table = roll == 0 ? "Farm" : roll < 6 ? "Animal" : "Feed";
    std::vector<std::string> key;
    engine::tCursor tc;
    if (!randomKey(table, key) || !openOn(tc, table, key)) {
      std::cout << "nothing\t" << table << std::endl;
      return;
    }
    fe->lastBox.clear();
    const bool done = lb.call<purge::CascoraTCSig>("cascoraTC", tc, lMsg, lUI);
    std::cout << (done ? "purged\t" : "refused\t") << joined(table, key);
    if (!done) std::cout << "\t" << (fe->lastBox.empty() ? "-" : fe->lastBox);
    std::cout << std::endl;
  }

  // Inserts records under existing masters (a farm's new animal with a feed, portion and
  // feeding time, or a new farm), each posted on its own.  Names carry the user and the
  // operation, so no two inserts share a key.
  void insert() {
    const std::string tag = name + "-" + std::to_string(op);
    std::vector<std::string> farm;
    if (pick(4) == 0 || !randomKey("Farm", farm)) {
      farm = {"Farm " + tag};
      if (!insertRecord("Farm", {farm[0], engine::Value(10)})) return;
      std::cout << "inserted\t" << joined("Farm", farm) << std::endl;
    }
    const std::string animal = "Calf " + tag;
    if (!insertRecord("Animal", {farm[0], animal, "Cow"})) return;
    std::cout << "inserted\t" << joined("Animal", {farm[0], animal}) << std::endl;
    if (!insertRecord("Feed", {farm[0], animal, "Weekly", engine::Value(3)})) return;
    std::cout << "inserted\t" << joined("Feed", {farm[0], animal, "Weekly", "3"}) << std::endl;
    if (insertRecord("Portion", {farm[0], animal, "Weekly", engine::Value(3), "Oats",
                                 engine::Value(2.5), "lb"})) {
      std::cout << "inserted\t" << joined("Portion", {farm[0], animal, "Weekly", "3", "Oats"})
                << std::endl;
    }
    if (insertRecord("FeedTime", {farm[0], animal, "Weekly", engine::Value(3),
                                  engine::Value("2026-05-01 07:00:00")})) {
      std::cout << "inserted\t"
                << joined("FeedTime", {farm[0], animal, "Weekly", "3", "2026-05-01 07:00:00"})
                << std::endl;
    }
  }
};

// Editing a record: its lock is held across the user's next few operations, then a non-key
// field is changed and posted.
struct HeldRecord {
  engine::tCursor tc;
  std::string table;
  int release = -1;
};

void editStep(User& u, HeldRecord& held) {
  if (held.release == u.op) {
    const bool farm = held.table == "Farm";
    const bool posted = held.tc.setField(farm ? "Acres" : "Type",
                                         farm ? engine::Value(u.op) : engine::Value("Sheep")) &&
                        held.tc.postRecord();
    std::cout << (posted ? "edited\t" : "edit-failed\t") << held.table << std::endl;
    held.tc.close();
    held.release = -1;
    return;
  }
  if (held.release >= 0) {
    u.insert();  // busy with something else while the record stays locked
    return;
  }
  held.table = u.pick(2) == 0 ? "Farm" : "Animal";
  std::vector<std::string> key;
  if (!u.randomKey(held.table, key) || !openOn(held.tc, held.table, key) || !held.tc.edit() ||
      !held.tc.lockRecord()) {
    held.tc.close();
    std::cout << "lock-failed\t" << held.table << std::endl;
    return;
  }
  held.release = u.op + 3;
}

// A table lock held across two operations that only read.
void tableLockStep(User& u, engine::tCursor& tc, int& release) {
  if (release == u.op) {
    tc.close();  // the lock goes with the cursor that placed it
    release = -1;
    return;
  }
  if (release >= 0) {
    std::cout << "read\t" << tc.nRecords() << std::endl;
    return;
  }
  static const char* tables[] = {"Animal", "Feed", "Portion", "FeedTime"};
  const std::string kind = u.pick(2) == 0 ? "Write" : "Exclusive";
  if (!tc.open(tables[u.pick(4)]) || !tc.lock(kind)) {
    tc.close();
    std::cout << "table-lock-failed\t" << kind << std::endl;
    return;
  }
  release = u.op + 2;
}

void setUpUser(const std::string& dir, const std::string& name, UserFrontEnd& fe) {
  engine::settings::setWorkingDirectory(dir);
  engine::settings::setNetworkUserName(name);
  engine::setRetryPeriod(0);
  rt::Runtime::instance().setFrontEnd(&fe);
}

// --user ROLE DIR NAME SEED OPS: prints "ready", waits for a line on standard input (so that
// every user starts at once), plays OPS operations of its role, and prints "done".
int userMain(char** argv) {
  const std::string role = argv[2], dir = argv[3], name = argv[4];
  const int ops = std::stoi(argv[6]);
  UserFrontEnd fe;
  setUpUser(dir, name, fe);
  User u{name, std::mt19937(static_cast<unsigned>(std::stoul(argv[5]))), &fe, {}, 0};
  if (!u.lb.open(kRunDir + "/demo/Cascora")) {
    std::cout << "cannot open the library: " << engine::errorMessage() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);

  HeldRecord held;
  engine::tCursor tableLocked;
  int tableRelease = -1;
  for (u.op = 0; u.op < ops; ++u.op) {
    if (role == "purger-ui") u.purge(true, true);
    if (role == "purger") u.purge(false, false);
    if (role == "editor") editStep(u, held);
    if (role == "locker") tableLockStep(u, tableLocked, tableRelease);
  }
  held.tc.close();
  tableLocked.close();
  u.lb.close();
  std::cout << "done" << std::endl;
  return 0;
}

// --hold-locks DIR NAME FARM: a record lock on the farm and a "Write" lock on Portion; prints
// "held" and waits until it is killed (or its input closes).
int holdLocksMain(char** argv) {
  UserFrontEnd fe;
  setUpUser(argv[2], argv[3], fe);
  engine::tCursor farm, portion;
  if (!openOn(farm, "Farm", {argv[4]}) || !farm.edit() || !farm.lockRecord() ||
      !portion.open("Portion") || !portion.lock("Write")) {
    std::cout << "failed\t" << engine::errorMessage() << std::endl;
    return 1;
  }
  std::cout << "held" << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

// --survivor DIR NAME FARM: locks the first record of FARM in each detail table (so that no
// purge can have a table lock on them), prints "held"; on a line from the parent it changes
// its animal and posts it, prints "posted", and then holds the rest until its input closes.
int survivorMain(char** argv) {
  UserFrontEnd fe;
  setUpUser(argv[2], argv[3], fe);
  std::vector<engine::tCursor> held(4);
  const char* tables[] = {"Animal", "Feed", "Portion", "FeedTime"};
  for (int i = 0; i < 4; ++i) {
    if (!held[i].open(tables[i]) || !held[i].setGenFilter({{"Farm", quoted(argv[4])}}) ||
        !held[i].home() || !held[i].edit() || !held[i].lockRecord()) {
      std::cout << "failed\t" << tables[i] << "\t" << engine::errorMessage() << std::endl;
      return 1;
    }
  }
  std::cout << "held" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  const bool posted = held[0].setField("Type", engine::Value("Horse")) && held[0].postRecord();
  std::cout << (posted ? "posted" : "post-failed\t" + engine::errorMessage()) << std::endl;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// --stalled-purge DIR NAME FARM: purges FARM through cascoraTC with the dialogs and boxes on,
// and freezes at the fifth "... deletions remaining" line, well inside the delete phase.
int stalledPurgeMain(char** argv) {
  UserFrontEnd fe;
  setUpUser(argv[2], argv[3], fe);
  engine::settings::setRecordLockLimit(100000);
  fe.stallOn = " deletions remaining";
  fe.stallAfter = 5;
  rt::library lb;
  engine::tCursor tc;
  if (!lb.open(kRunDir + "/demo/Cascora") || !openOn(tc, "Farm", {argv[4]})) {
    std::cout << "failed\t" << engine::errorMessage() << std::endl;
    return 1;
  }
  lb.call<purge::CascoraTCSig>("cascoraTC", tc, true, true);
  std::cout << "finished" << std::endl;
  return 2;
}

// ---------------------------------------------------------------------------------------
// The test's side.

// Adds a farm with `animals` animals, each with one feed, two portions and two feeding times
// (six records an animal), through the engine in one transaction.
void addFarm(const std::string& dir, const std::string& farm, int animals) {
  engine::settings::setWorkingDirectory(dir);
  // The tables are opened before the transaction begins: a directory joins a session only
  // outside one.
  engine::tCursor f, a, fd, p, t;
  ASSERT_TRUE(f.open("Farm") && a.open("Animal") && fd.open("Feed") && p.open("Portion") &&
              t.open("FeedTime"))
      << engine::errorMessage();
  engine::session s = engine::session::defaultSession();
  ASSERT_TRUE(s.beginTransaction());
  bool ok = insertRecord(f, {farm, engine::Value(animals)});
  for (int i = 0; ok && i < animals; ++i) {
    const std::string n = "Animal " + std::to_string(i);
    ok =
        insertRecord(a, {farm, n, "Pig"}) && insertRecord(fd, {farm, n, "Daily", engine::Value(2)});
    for (int k = 0; ok && k < 2; ++k) {
      ok = insertRecord(p, {farm, n, "Daily", engine::Value(2), "Food " + std::to_string(k),
                            engine::Value(1.5), "kg"}) &&
           insertRecord(t, {farm, n, "Daily", engine::Value(2),
                            engine::Value("2026-01-01 0" + std::to_string(k) + ":00:00")});
    }
  }
  ASSERT_TRUE(ok) << engine::errorMessage();
  ASSERT_TRUE(s.commitTransaction()) << engine::errorMessage();
}

void expectSoundAndUnlocked(const std::string& dir) {
  const Output check = tablectl(dir, {"check"});
  EXPECT_EQ(check.exitCode, 0) << check.text;
  EXPECT_EQ(lockRows(dir), std::vector<std::string>{});
}

Snapshot subtree(const Snapshot& all, const RecordKey& master) {
  Snapshot out;
  for (const auto& r : all)
    if (covers(master, r)) out.insert(r);
  return out;
}

// The locks proper (record and table locks) that a user holds, open cursors left out.
std::vector<std::string> locksOf(const std::string& dir, const std::string& user) {
  std::vector<std::string> out;
  for (const auto& r : lockRows(dir))
    if (r.find("\topen\t") == std::string::npos && r.find("\t" + user + "\t") != std::string::npos)
      out.push_back(r);
  return out;
}

std::string stackText() {
  std::string out;
  for (const auto& e : engine::errorStack()) out += e.message + "\n";
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; std::getline(in, w, '\t');) out.push_back(w);
  return out;
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("stress");
    makeDemoTables(dir_);
  }
  void TearDown() override {
    engine::settings::setWorkingDirectory("/");
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(StressTest, ManyUsersAtOnceLoseNothingAndLeaveNoLock) {
  addFarm(dir_, "Hay Meadow", 12);
  addFarm(dir_, "Clover Hill", 12);
  const Snapshot before = snapshot(dir_);

  struct Role {
    std::string role, name;
  };
  const std::vector<Role> roles = {{"purger-ui", "ada"}, {"purger", "ben"},    {"purger", "cy"},
                                   {"editor", "dot.ty"}, {"editor", "ed:win"}, {"locker", "flo"}};
  constexpr int kOps = 40;
  std::vector<std::unique_ptr<Child>> users;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    users.push_back(std::make_unique<Child>(
        std::vector<std::string>{selfPath(), "--user", roles[i].role, dir_, roles[i].name,
                                 std::to_string(7919 * (i + 1)), std::to_string(kOps)}));
  }
  // Every user has its library open before any of them starts.
  for (std::size_t i = 0; i < roles.size(); ++i) ASSERT_EQ(users[i]->readLine(), "ready");
  for (auto& u : users) u->send("go\n");

  std::vector<RecordKey> purged;
  Snapshot inserted;
  int completed = 0, refused = 0;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    std::vector<std::string> lines;
    for (std::string l; !(l = users[i]->readLine()).empty();) lines.push_back(l);
    ASSERT_EQ(users[i]->wait(), 0) << roles[i].name;
    ASSERT_FALSE(lines.empty()) << roles[i].name;
    EXPECT_EQ(lines.back(), "done") << roles[i].name;
    int purges = 0;
    for (const auto& l : lines) {
      const auto w = splitTabs(l);
      if (w[0] == "purged" || w[0] == "refused" || w[0] == "nothing") ++purges;
      if (w[0] == "refused") {
        ++refused;
        // A purge refused with boxes on told the user why.
        if (roles[i].role == "purger-ui") {
          EXPECT_NE(w.back(), "-") << l;
        }
      }
      if (w.size() < 2 || (w[0] != "purged" && w[0] != "inserted")) continue;
      RecordKey r{w[1], {w.begin() + 2, w.begin() + 2 + keySize(w[1])}};
      if (w[0] == "purged") {
        purged.push_back(r);
        ++completed;
      } else {
        inserted.insert(r);
      }
    }
    // Every purge a purger started came back completed, refused, or with nothing to purge.
    if (roles[i].role.starts_with("purger")) {
      EXPECT_EQ(purges, kOps) << roles[i].name;
    }
  }
  std::cout << "[ outcomes ] " << completed << " purges completed, " << refused << " refused, "
            << inserted.size() << " records inserted" << std::endl;

  Snapshot universe = before;
  universe.insert(inserted.begin(), inserted.end());
  const Snapshot after = snapshot(dir_);
  for (const auto& r : after) EXPECT_TRUE(universe.count(r)) << "appeared: " << describe(r);
  for (const auto& r : universe) {
    bool reached = false;
    for (const auto& m : purged) reached = reached || covers(m, r);
    EXPECT_EQ(after.count(r) == 0, reached)
        << (reached ? "left behind by a completed purge: " : "lost without a purge: ")
        << describe(r);
  }
  expectSoundAndUnlocked(dir_);
}

// A user killed while holding a record lock and a table lock: nobody cleans up, yet its locks
// are gone, and the user that stayed keeps its own lock and goes on.
TEST_F(StressTest, KilledHolderLeavesNoLockBehind) {
  Child victim({selfPath(), "--hold-locks", dir_, "vic", "Tamsel's Farm"});
  ASSERT_EQ(victim.readLine(), "held");
  EXPECT_EQ(locksOf(dir_, "vic").size(), 2u) << ::testing::PrintToString(lockRows(dir_));

  // This process is the survivor: it holds a lock of its own, and is refused the victim's.
  engine::settings::setWorkingDirectory(dir_);
  engine::settings::setNetworkUserName("survivor");
  engine::setRetryPeriod(0);
  engine::tCursor mine, theirs, portion;
  ASSERT_TRUE(openOn(mine, "Farm", {"Lonesome Pines"}) && mine.edit() && mine.lockRecord())
      << engine::errorMessage();
  ASSERT_TRUE(openOn(theirs, "Farm", {"Tamsel's Farm"}) && theirs.edit());
  EXPECT_FALSE(theirs.lockRecord());
  EXPECT_NE(stackText().find("locked by vic"), std::string::npos) << stackText();
  ASSERT_TRUE(portion.open("Portion"));
  EXPECT_FALSE(portion.lock("Write"));

  victim.kill(SIGKILL);
  EXPECT_EQ(victim.wait(), 128 + SIGKILL);

  EXPECT_EQ(locksOf(dir_, "vic"), std::vector<std::string>{});
  EXPECT_EQ(locksOf(dir_, "survivor").size(), 1u) << ::testing::PrintToString(lockRows(dir_));
  EXPECT_TRUE(mine.hasRecordLock());
  EXPECT_TRUE(theirs.lockRecord()) << engine::errorMessage();
  EXPECT_TRUE(portion.lock("Write")) << engine::errorMessage();
  ASSERT_TRUE(portion.unlock("Write"));
  theirs.close();
  portion.close();

  // The farm the victim held can now be purged whole.
  const Snapshot before = snapshot(dir_);
  UserFrontEnd fe;
  rt::Runtime::instance().setFrontEnd(&fe);
  rt::library lb;
  engine::tCursor tc;
  ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora")) << engine::errorMessage();
  ASSERT_TRUE(openOn(tc, "Farm", {"Tamsel's Farm"}));
  EXPECT_TRUE(lb.call<purge::CascoraTCSig>("cascoraTC", tc, false, false)) << fe.lastBox;
  tc.close();
  mine.close();
  lb.close();
  const RecordKey farm{"Farm", {"Tamsel's Farm"}};
  Snapshot expected;
  for (const auto& r : before)
    if (!covers(farm, r)) expected.insert(r);
  EXPECT_EQ(snapshot(dir_), expected);
  expectSoundAndUnlocked(dir_);
}

// A user killed in the middle of a purge's delete phase: the delete phase is one
// transaction, so everything stays in place; its many record locks vanish with it; the user
// who kept table locks out goes on; and purging the same farm again finishes the job.
TEST_F(StressTest, PurgeKilledMidwayLeavesEverythingAndCanBeRedone) {
  addFarm(dir_, "Stall Acres", 40);  // 241 records, every one to be locked one by one
  const RecordKey farm{"Farm", {"Stall Acres"}};
  const Snapshot before = snapshot(dir_);
  ASSERT_EQ(subtree(before, farm).size(), 241u);

  Child survivor({selfPath(), "--survivor", dir_, "sam", "Tamsel's Farm"});
  ASSERT_EQ(survivor.readLine(), "held");
  {
    Child purger({selfPath(), "--stalled-purge", dir_, "pat", "Stall Acres"});
    const std::string stalled = purger.readLine();
    ASSERT_TRUE(stalled.starts_with("stalled\t")) << stalled;
    EXPECT_EQ(stalled, "stalled\t236 of 241 deletions remaining");
    EXPECT_GT(locksOf(dir_, "pat").size(), 200u);  // one a record: no table lock to be had
    purger.kill(SIGKILL);
    EXPECT_EQ(purger.wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(locksOf(dir_, "pat"), std::vector<std::string>{});
  EXPECT_EQ(locksOf(dir_, "sam").size(), 4u) << ::testing::PrintToString(lockRows(dir_));
  EXPECT_EQ(tablectl(dir_, {"check"}).exitCode, 0);
  EXPECT_EQ(snapshot(dir_), before);

  survivor.send("post\n");
  EXPECT_EQ(survivor.readLine(), "posted");
  survivor.closeInput();
  EXPECT_EQ(survivor.wait(), 0);

  engine::settings::setWorkingDirectory(dir_);
  engine::settings::setNetworkUserName("redo");
  UserFrontEnd fe;
  rt::Runtime::instance().setFrontEnd(&fe);
  rt::library lb;
  engine::tCursor tc;
  ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora")) << engine::errorMessage();
  ASSERT_TRUE(openOn(tc, "Farm", {"Stall Acres"}));
  EXPECT_TRUE(lb.call<purge::CascoraTCSig>("cascoraTC", tc, true, true)) << fe.lastBox;
  tc.close();
  lb.close();
  Snapshot expected;
  for (const auto& r : before)
    if (!covers(farm, r)) expected.insert(r);
  EXPECT_EQ(snapshot(dir_), expected);
  expectSoundAndUnlocked(dir_);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 7 && std::string(argv[1]) == "--user") return userMain(argv);
  if (argc == 5 && std::string(argv[1]) == "--hold-locks") return holdLocksMain(argv);
  if (argc == 5 && std::string(argv[1]) == "--survivor") return survivorMain(argv);
  if (argc == 5 && std::string(argv[1]) == "--stalled-purge") return stalledPurgeMain(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
