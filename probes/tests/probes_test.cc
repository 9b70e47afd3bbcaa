// The three probe scripts, run as the real script modules through the run
// time, on tables made in a temp directory, with the record-lock limit set
// low.  A recording front end takes their boxes, error stacks and status
// lines, and lets a test look at the locks at the moment one of them appears.
// Another user holding a record is this binary re-run with --hold.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "engine/engine.h"
#include "rt/rt.h"
#include "testsupport/process.h"
#include "testsupport/server.h"
#include "testsupport/temp_dir.h"
#include "trap_walk.h"


namespace {

namespace fs = std::filesystem;
using engine::longInt;

const std::string kRunDir = DBKIT_RUN_DIR;
const std::string kSourceDir = DBKIT_SOURCE_DIR;

const std::string kBrimcountText =
    "There are 0 tCursors locked on the table.  As soon as one is closed it results in a GP "
    "error.  Just letting them be released from memory results in a GP  when the script "
    "ends.\n\nConclusion : Opening this number of tCursors using secondary sessions is far too "
    "unstable to use.";
const std::string kGetReadyText =
    "64 record locks have been obtained using tCursors opened through a secondary session.  "
    "Attempting to place the 65th lock in the table using another tCursor referencing the same "
    "session results in a GP error.  The GP error happens right after the completion of the "
    "first statement following the record lock attempt.  It is going to happen here right after "
    "you close the errorShow dialog.  It is very consistent and it sucks.\n\nIt does not happen "
    "when opening tCursors in the default session";

// "1-3,5" for {1,2,3,5}; "" for none.
std::string ranges(const std::vector<longInt>& sorted) {
  std::string out;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(sorted[i]);
    if (j > i) out += "-" + std::to_string(sorted[j]);
    i = j + 1;
  }
  return out;
}

std::string codeName(int code) {
  std::string name = std::to_string(code);
  engine::constantValuetoName("Errors", code, name);
  return name;
}

// Keeps what the user would have seen, one line an event:
//   "box TITLE: TEXT", "errors CODE,CODE" (the specific codes, top first,
//   without the generic peTCursorErr), "status TEXT".
class RecordingFrontEnd : public rt::FrontEnd {
 public:
  std::vector<std::string> lines;
  // Called with each line as it happens, while the script waits for the user.
  std::function<void(const std::string&)> onLine;

  std::string box(rt::BoxKind kind, const std::string& title, const std::string& text) override {
    record("box " + title + ": " + text);
    return kind == rt::BoxKind::Question || kind == rt::BoxKind::YesNoCancel ? "No" : "OK";
  }
  void showErrors(const std::vector<engine::ErrorEntry>& topFirst) override {
    std::string codes;
    for (auto& e : topFirst)
      if (e.code != engine::peTCursorErr) codes += (codes.empty() ? "" : ",") + codeName(e.code);
    record("errors " + codes);
  }
  void status(const std::string& text) override {
    if (!text.empty()) record("status " + text);
  }
  void formChanged(rt::Form&, rt::FormChange) override {}

  // The lines other than status lines.
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.rfind("status ", 0) != 0) out.push_back(l);
    return out;
  }

 private:
  void record(std::string line) {
    lines.push_back(line);
    if (onLine) onLine(line);
  }
};

RecordingFrontEnd& frontEnd() {
  static RecordingFrontEnd fe;
  return fe;
}

void runCommand(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The record locks on the directory's tables, from the engine's lock listing,
// by holding session and record ID: "1:1-64 2:65-129 3:130".  A session of
// another user is shown as USER/SESSION.
std::string recordLocks(const std::string& dir) {
  std::vector<engine::admin::LockInfo> locks;
  EXPECT_TRUE(engine::admin::listLocks(dir, locks)) << engine::errorMessage();
  std::map<std::string, std::vector<longInt>> bySession;
  for (const auto& l : locks) {
    if (l.kind != "record") continue;
    std::size_t at = l.record.find("(ID=");
    EXPECT_NE(at, std::string::npos) << l.record;
    std::string holder = l.session;
    if (l.user != engine::settings::networkUserName()) holder = l.user + "/" + holder;
    bySession[holder].push_back(std::atoi(l.record.c_str() + at + 4));
  }
  std::vector<std::pair<longInt, std::string>> groups;
  for (auto& [holder, ids] : bySession) {
    std::sort(ids.begin(), ids.end());
    groups.push_back({ids.front(), holder + ":" + ranges(ids)});
  }
  std::sort(groups.begin(), groups.end());
  std::string out;
  for (auto& g : groups) out += (out.empty() ? "" : " ") + g.second;
  return out;
}

// The ID fields of the table's records, as ranges.
std::string remainingIds(const std::string& path) {
  engine::tCursor c;
  EXPECT_TRUE(c.open(path)) << engine::errorMessage();
  std::vector<longInt> ids;
  c.scan([&](engine::tCursor& t) {
    ids.push_back(static_cast<longInt>(t.field("ID").asInteger()));
    return engine::ScanStep::Loop;
  });
  return ranges(ids);
}

// Another user: this binary re-run with --hold, holding one record locked
// until it is let go (its stdin closed).
class OtherUser {
 public:
  OtherUser(const std::string& table, longInt recNo)
      : child_({testsupport::selfPath(), "--hold", table, std::to_string(recNo)}, asFarmhand()) {
    const std::string line = child_.readLine();
    reply_ = line.empty() ? "" : line + "\n";
  }
  const std::string& reply() const { return reply_; }

 private:
  static testsupport::ChildOptions asFarmhand() {
    testsupport::ChildOptions o;
    o.environment = {"DBKIT_USER=farmhand"};
    return o;
  }

  testsupport::Child child_;  // let go when it goes: its input closes
  std::string reply_;
};

int holdRecord(const std::string& table, longInt recNo) {
  engine::tCursor c;
  if (!c.open(table) || !c.moveToRecord(recNo) || !c.lockRecord()) {
    std::printf("failed %s\n", engine::errorMessage().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

class ProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("probes_test");
    testsupport::useTestBackend(dir_);
    rt::Runtime::instance().setFrontEnd(&frontEnd());
    frontEnd().lines.clear();
    frontEnd().onLine = nullptr;
    engine::setRetryPeriod(0);
    engine::errorClear();
    engine::settings::setWorkingDirectory(dir_);
  }
  void TearDown() override {
    frontEnd().onLine = nullptr;
    engine::settings::setRecordLockLimit(255);
    engine::errorTrapOnWarnings(false);
    engine::errorClear();
    fs::remove_all(dir_);
    fs::remove_all(dir_ + ".away");  // where one test moves it for a moment
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The Feeding table with `records` records, made as `make` makes it.
  void makeFeeding(int records) {
    runCommand(kRunDir + "/bin/tablectl --dir " + dir_ + " create --replace " + kSourceDir +
               "/probes/feeding.tables >/dev/null");
    runCommand("FEEDING_RECORDS=" + std::to_string(records) + " " + kSourceDir +
               "/probes/reload.sh " + kRunDir + "/bin/tablectl " + dir_ + " >/dev/null");
  }

  // A FeedTime table with `records` records, for Quorrin.
  void makeFeedTime(int records) {
    std::ofstream(path("feedtime.tables")) << "table FeedTime\n  field ID long\n"
                                           << "  field Time alpha 8\n  key ID\n";
    runCommand(kRunDir + "/bin/tablectl --dir " + dir_ + " create --replace " +
               path("feedtime.tables") + " >/dev/null");
    std::ofstream csv(path("feedtime.csv"));
    csv << "ID,Time\n";
    for (int i = 1; i <= records; ++i) csv << i << ",0" << (6 + i % 4) << ":30\n";
    csv.close();
    runCommand(kRunDir + "/bin/tablectl --dir " + dir_ + " load FeedTime " + path("feedtime.csv") +
               " >/dev/null");
  }

  // Runs the probe laid out beside the test's tables, as the run tree lays
  // it out beside Feeding.
  void runProbe(const std::string& name) {
    // A link, not a copy: the run time keeps a loaded module mapped, and a
    // file rewritten under it would not be the module it mapped.
    if (!fs::is_symlink(path(name + ".script")))
      fs::create_symlink(kRunDir + "/probes/" + name + ".script", path(name + ".script"));
    bool lRan = false;
    EXPECT_NO_THROW(lRan = rt::runScript(path(name)));
    EXPECT_TRUE(lRan) << engine::errorMessage();
  }

  // Calls `fn` when the front end shows `line`.
  void at(const std::string& line, std::function<void()> fn) {
    frontEnd().onLine = [line, fn](const std::string& l) {
      if (l == line) fn();
    };
  }

  std::vector<std::string> statusLines(longInt from, longInt to) {
    std::vector<std::string> out;
    for (longInt i = from; i <= to; ++i) out.push_back("status " + std::to_string(i));
    return out;
  }

  std::string dir_;
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string countBox(longInt n) {
  std::string text = kBrimcountText;
  text.replace(text.find('0'), 1, std::to_string(n));
  return "box Number of tCursors: " + text;
}

// ---------------------------------------------------------------------------
// Edge cases that all three meet.

TEST_F(ProbesTest, EmptyTableGivesTheCountOfZeroAndNothingElse) {
  makeFeeding(0);
  makeFeedTime(0);
  struct Case {
    std::string script;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{"Brimcount", {countBox(0)}},
                        Case{"Trapmere", {"box Number of tCursors: 0"}}, Case{"Quorrin", {}}}) {
    SCOPED_TRACE(c.script);
    frontEnd().lines.clear();
    runProbe(c.script);
    EXPECT_EQ(frontEnd().lines, c.expected);
    EXPECT_FALSE(engine::errorTrapping());
  }
}

TEST_F(ProbesTest, TableThatCannotBeOpenedIsShownAndEndsTheRun) {
  for (std::string script : {"Brimcount", "Trapmere", "Quorrin"}) {
    SCOPED_TRACE(script);
    frontEnd().lines.clear();
    runProbe(script);
    ASSERT_EQ(frontEnd().lines.size(), 1u);
    EXPECT_EQ(frontEnd().lines[0].rfind("errors ", 0), 0u) << frontEnd().lines[0];
    EXPECT_FALSE(engine::errorTrapping());
    EXPECT_EQ(engine::errorCode(), engine::peOK);
  }
}

// ---------------------------------------------------------------------------
// Brimcount

TEST_F(ProbesTest, BrimcountOpensNewSessionsAtRecords65And130) {
  struct Case {
    int limit, records;
    std::vector<longInt> failedLocks;
    std::string locksAtBox;
  };
  for (const Case& c : {
           Case{255, 64, {}, "1:1-64"},
           Case{255, 130, {}, "1:1-64 2:65-129 3:130"},
           // Session 2's 65th lock, at record 129, is one more than granted.
           Case{64, 130, {129}, "1:1-64 2:65-128 3:130"},
       }) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.records) +
                 " records");
    makeFeeding(c.records);
    engine::settings::setRecordLockLimit(c.limit);
    frontEnd().lines.clear();
    std::string locksAtBox = "?";
    at(countBox(c.records), [&] { locksAtBox = recordLocks(dir_); });
    runProbe("Brimcount");

    std::vector<std::string> expected;
    for (longInt n = 1; n <= c.records; ++n) {
      expected.push_back("status " + std::to_string(n));
      if (std::count(c.failedLocks.begin(), c.failedLocks.end(), n))
        expected.push_back("errors peRecLockLimit");
    }
    expected.push_back(countBox(c.records));
    EXPECT_EQ(frontEnd().lines, expected);
    EXPECT_EQ(locksAtBox, c.locksAtBox);
    // The deletions after the box: the record whose lock failed goes too.
    EXPECT_EQ(remainingIds(path("Feeding")), "");
    EXPECT_EQ(recordLocks(dir_), "");
  }
}

TEST_F(ProbesTest, BrimcountGoesOnPastARecordHeldByAnotherUser) {
  makeFeeding(5);
  OtherUser farmhand(path("Feeding"), 3);
  ASSERT_EQ(farmhand.reply(), "held\n");
  std::string locksAtBox;
  at(countBox(5), [&] { locksAtBox = recordLocks(dir_); });
  runProbe("Brimcount");

  // Shown at the lock, and again when the deletion through that cursor fails.
  EXPECT_EQ(frontEnd().lines,
            (statusLines(1, 3) + std::vector<std::string>{"errors peLocked"} + statusLines(4, 5) +
             std::vector<std::string>{countBox(5), "errors peLocked"}));
  EXPECT_EQ(locksAtBox, "1:1-2,4-5 farmhand/default:3");
  EXPECT_EQ(remainingIds(path("Feeding")), "3");
  EXPECT_EQ(recordLocks(dir_), "farmhand/default:3");
}

// A record cursor that cannot open cannot be moved either: both are shown and
// the run ends with nothing deleted.  The table's directory goes away just
// before session 2 first reaches it, and comes back at the first error.
TEST_F(ProbesTest, BrimcountEndsAtARecordCursorThatFailsToOpen) {
  makeFeeding(66);
  std::string away = dir_ + ".away", locksAtError;
  frontEnd().onLine = [&](const std::string& l) {
    if (l == "status 65") fs::rename(dir_, away);
    if (l.rfind("errors", 0) == 0 && fs::exists(away)) {
      fs::rename(away, dir_);
      locksAtError = recordLocks(dir_);
    }
  };
  runProbe("Brimcount");

  std::vector<std::string> shown = frontEnd().boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "errors peNoSuchTable");
  EXPECT_EQ(shown[1], "errors peNotOpen");
  EXPECT_EQ(frontEnd().lines.back(), shown[1]);
  EXPECT_EQ(locksAtError, "1:1-64");
  EXPECT_EQ(remainingIds(path("Feeding")), "1-66");
}

// ---------------------------------------------------------------------------
// Trapmere

TEST_F(ProbesTest, TrapmereOpensASessionAtEachLockLimitAndRetriesTheRecord) {
  struct Case {
    int limit, records;
    std::vector<std::string> boxes;
    std::string locksAtCount;
  };
  for (const Case& c : {
           Case{64, 64, {"box Number of tCursors: 64"}, "1:1-64"},
           Case{64, 65, {"box Session: 2", "box Number of tCursors: 65"}, "1:1-64 2:65"},
           Case{64,
                130,
                {"box Session: 2", "box Session: 3", "box Number of tCursors: 130"},
                "1:1-64 2:65-128 3:129-130"},
       }) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.records) +
                 " records");
    makeFeeding(c.records);
    engine::settings::setRecordLockLimit(c.limit);
    frontEnd().lines.clear();
    std::vector<std::string> locksAtBoxes;
    frontEnd().onLine = [&](const std::string&) { locksAtBoxes.push_back(recordLocks(dir_)); };
    runProbe("Trapmere");

    EXPECT_EQ(frontEnd().lines, c.boxes);
    ASSERT_FALSE(locksAtBoxes.empty());
    EXPECT_EQ(locksAtBoxes.back(), c.locksAtCount);
    if (locksAtBoxes.size() > 1) {
      EXPECT_EQ(locksAtBoxes[0], "1:1-64");  // at "Session" 2
    }
    EXPECT_EQ(remainingIds(path("Feeding")), "");
    EXPECT_FALSE(engine::errorTrapping());
    EXPECT_EQ(engine::errorCode(), engine::peOK);
  }
}

// A fresh session refused its very first lock shows that no session will
// help: the run ends instead of opening sessions without end.
TEST_F(ProbesTest, TrapmereEndsWhenAFreshSessionIsRefusedItsFirstLock) {
  makeFeeding(3);
  engine::settings::setRecordLockLimit(0);
  runProbe("Trapmere");
  EXPECT_EQ(frontEnd().lines, std::vector<std::string>{"errors peRecLockLimit"});
  EXPECT_EQ(remainingIds(path("Feeding")), "1-3");
  EXPECT_EQ(recordLocks(dir_), "");
  EXPECT_FALSE(engine::errorTrapping());
}

TEST_F(ProbesTest, TrapmereEndsAtARecordHeldByAnotherUserDeletingNothing) {
  makeFeeding(5);
  OtherUser farmhand(path("Feeding"), 3);
  ASSERT_EQ(farmhand.reply(), "held\n");
  std::string locksAtError;
  at("errors peLocked", [&] { locksAtError = recordLocks(dir_); });
  runProbe("Trapmere");

  EXPECT_EQ(frontEnd().lines, std::vector<std::string>{"errors peLocked"});
  EXPECT_EQ(locksAtError, "1:1-2 farmhand/default:3");
  EXPECT_EQ(remainingIds(path("Feeding")), "1-5");
  EXPECT_EQ(recordLocks(dir_), "farmhand/default:3");
  EXPECT_FALSE(engine::errorTrapping());
}

// The walk over what a trapped failure left on the real error stack; the
// engine itself always puts a specific code under peTCursorErr, so a stack of
// generic entries alone is made here.
TEST(TrapWalk, TellsTheLockLimitFromOtherFailuresAndPassesOverGenericEntries) {
  using probes::TrapVerdict;
  struct Case {
    std::vector<int> bottomFirst;
    TrapVerdict verdict;
    int topAfter;
  };
  const int T = engine::peTCursorErr, L = engine::peRecLockLimit;
  for (const Case& c : {
           Case{{}, TrapVerdict::Empty, engine::peOK},
           Case{{T}, TrapVerdict::Empty, engine::peOK},
           Case{{T, T, T}, TrapVerdict::Empty, engine::peOK},
           Case{{L, T}, TrapVerdict::LockLimit, L},
           Case{{engine::peLocked, T}, TrapVerdict::Other, engine::peLocked},
           Case{{L, engine::peLocked, T}, TrapVerdict::Other, engine::peLocked},
           Case{{engine::peRecordAlreadyLocked, L, T}, TrapVerdict::LockLimit, L},
       }) {
    engine::errorClear();
    for (int code : c.bottomFirst) engine::pushError(code, codeName(code));
    EXPECT_EQ(probes::walkTrappedErrors(), c.verdict);
    EXPECT_EQ(engine::errorCode(), c.topAfter);
  }
  engine::errorClear();
}

// ---------------------------------------------------------------------------
// Quorrin

TEST_F(ProbesTest, QuorrinOnShortTablesHoldsEveryLockUntilTheEndAndChangesNothing) {
  makeFeedTime(64);
  std::string locksAtLast;
  at("status 64", [&] { locksAtLast = recordLocks(dir_); });
  runProbe("Quorrin");
  EXPECT_EQ(frontEnd().lines, statusLines(1, 64));
  EXPECT_EQ(locksAtLast, "NewSess:1-63");  // 64's lock comes right after its status line
  EXPECT_EQ(remainingIds(path("FeedTime")), "1-64");
  EXPECT_EQ(recordLocks(dir_), "");  // let go with the run's variables
}

TEST_F(ProbesTest, QuorrinWarnsOnceBeforeThe65thLock) {
  struct Case {
    int limit;
    std::vector<std::string> expected;
  };
  const std::string warn = "box Get Ready!: " + kGetReadyText;
  for (const Case& c : {
           Case{255, statusLines(1, 65) + std::vector<std::string>{warn} + statusLines(66, 70)},
           Case{64, statusLines(1, 65) + std::vector<std::string>{warn, "errors peRecLockLimit"}},
       }) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    makeFeedTime(70);
    engine::settings::setRecordLockLimit(c.limit);
    frontEnd().lines.clear();
    std::string locksAtWarning;
    at(warn, [&] { locksAtWarning = recordLocks(dir_); });
    runProbe("Quorrin");
    EXPECT_EQ(frontEnd().lines, c.expected);
    EXPECT_EQ(locksAtWarning, "NewSess:1-64");
    EXPECT_EQ(remainingIds(path("FeedTime")), "1-70");
    EXPECT_EQ(recordLocks(dir_), "");
  }
}

TEST_F(ProbesTest, QuorrinEndsAtARecordHeldByAnotherUser) {
  makeFeedTime(5);
  OtherUser farmhand(path("FeedTime"), 3);
  ASSERT_EQ(farmhand.reply(), "held\n");
  std::string locksAtError;
  at("errors peLocked", [&] { locksAtError = recordLocks(dir_); });
  runProbe("Quorrin");
  EXPECT_EQ(frontEnd().lines, statusLines(1, 3) + std::vector<std::string>{"errors peLocked"});
  EXPECT_EQ(locksAtError, "NewSess:1-2 farmhand/default:3");
  EXPECT_EQ(remainingIds(path("FeedTime")), "1-5");
  EXPECT_EQ(recordLocks(dir_), "farmhand/default:3");
}

// ---------------------------------------------------------------------------
// As a user runs them: formrun, headless, its transcript.

std::string readFile(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ProbesTest, FormrunRunsTheProbesAndWritesTheirBoxes) {
  makeFeeding(130);
  fs::create_directory(path("work"));
  std::string tableDir = dir_;
  dir_ = path("work");  // Quorrin's FeedTime lies in the working directory only
  makeFeedTime(3);
  dir_ = tableDir;
  for (std::string name : {"Trapmere", "Quorrin"})
    fs::create_symlink(kRunDir + "/probes/" + name + ".script", path(name + ".script"));

  const std::string formrun = kRunDir + "/bin/formrun --headless --record-lock-limit 64 ";
  runCommand(formrun + "--transcript " + path("trapmere.txt") + " " + path("Trapmere") +
             " </dev/null");
  EXPECT_EQ(readFile(path("trapmere.txt")),
            "box info \"Session\" \"2\" -> OK (default)\n"
            "box info \"Session\" \"3\" -> OK (default)\n"
            "box info \"Number of tCursors\" \"130\" -> OK (default)\n"
            "end\n");
  EXPECT_EQ(remainingIds(path("Feeding")), "");

  runCommand(formrun + "--workdir " + path("work") + " --transcript " + path("quorrin.txt") + " " +
             path("Quorrin") + " </dev/null");
  EXPECT_EQ(readFile(path("quorrin.txt")), "status \"1\"\nstatus \"2\"\nstatus \"3\"\nend\n");
  EXPECT_EQ(remainingIds(path("work/FeedTime")), "1-3");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--hold") return holdRecord(argv[2], std::atoi(argv[3]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
