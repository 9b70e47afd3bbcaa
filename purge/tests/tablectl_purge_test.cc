// tablectl purge and restore, run as their users run them: the real tablectl of the run tree
// over tables made in a temporary directory, the Cascora library it opens, and other users as
// real child processes (this binary re-run with --hold).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "engine/engine.h"
#include "other_user.h"
#include "purge/cascora.h"
#include "rt/rt.h"
#include "testsupport/process.h"
#include "testsupport/server.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using purgetest::holdLock;
using purgetest::OtherUser;

const std::string kRunDir = DBKIT_RUN_DIR;
const std::string kTablectl = kRunDir + "/bin/tablectl";
const std::string kSourceDir = DBKIT_SOURCE_DIR;
const std::vector<std::string> kFarmTables = {"Farm", "Animal", "Feed", "Portion", "FeedTime"};

// A self-referencing table, and crates that two nodes of one purge reach each.
const char* kShapes = R"(
table Node
  field Id long
  field Parent long
  key Id
  refint NodeParent (Parent) references Node (Id)
table Crate
  field Id long
  field NodeA long
  field NodeB long
  key Id
  refint CrateA (NodeA) references Node (Id)
  refint CrateB (NodeB) references Node (Id)
)";
const std::vector<std::string> kShapeTables = {"Node", "Crate"};

testsupport::RunResult tablectl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {kTablectl, "--dir", dir});
  return testsupport::run(args);
}

// Every table's dump, side by side: the whole state, compared as text.
std::string dumps(const std::string& dir, const std::vector<std::string>& tables) {
  std::string all;
  for (const auto& t : tables) all += "== " + t + "\n" + tablectl(dir, {"dump", t}).out;
  return all;
}

std::map<std::string, long> counts(const std::string& dir, const std::vector<std::string>& tables) {
  std::map<std::string, long> out;
  for (const auto& t : tables) out[t] = std::stol(tablectl(dir, {"count", t}).out);
  return out;
}

// The fields of the one JSON object a --json run prints.
struct Json {
  std::string outcome, reason, holder;
  std::map<std::string, long> records;  // by table file ("ANIMAL.DB")
  long total = -1;
};
Json parseJson(const std::string& out) {
  Json j;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"re("outcome": "([a-z]+)")re"))) j.outcome = m[1];
  if (std::regex_search(out, m, std::regex(R"re("reason": "([^"]*)")re"))) j.reason = m[1];
  if (std::regex_search(out, m, std::regex(R"re("holder": "([^"]*)")re"))) j.holder = m[1];
  if (std::regex_search(out, m, std::regex(R"re("total": ([0-9]+))re"))) j.total = std::stol(m[1]);
  const std::regex table(
      R"re(\{"table": "[^"]*/([^"/]+)", "parent": "[^"]*", "records": ([0-9]+)\})re");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), table); it != std::sregex_iterator();
       ++it) {
    j.records[(*it)[1]] = std::stol((*it)[2]);
  }
  return j;
}

// Standard output holds one JSON object on one line and nothing else.
void expectOneObject(const std::string& out) {
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), '{');
  EXPECT_EQ(out.substr(out.size() - 2), "}\n");
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

std::string fileOf(const std::string& table) {
  std::string f = table;
  for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return f + ".DB";
}

// What a preview says would go equals, table by table, what the purge then takes away.
void expectPreviewIsPurge(const std::string& dir, const std::vector<std::string>& tables,
                          const std::vector<std::string>& master) {
  std::vector<std::string> args = {"purge", "--json", "--preview"};
  args.insert(args.end(), master.begin(), master.end());
  const auto preview = tablectl(dir, args);
  ASSERT_EQ(preview.exitCode, 0) << preview.err;
  expectOneObject(preview.out);
  const Json p = parseJson(preview.out);
  EXPECT_EQ(p.outcome, "previewed");

  const auto before = counts(dir, tables);
  args[2] = "--yes";
  const auto purge = tablectl(dir, args);
  ASSERT_EQ(purge.exitCode, 0) << purge.err;
  expectOneObject(purge.out);
  const Json done = parseJson(purge.out);
  EXPECT_EQ(done.outcome, "purged");
  EXPECT_EQ(done.records, p.records);
  const auto after = counts(dir, tables);
  long total = 0;
  for (const auto& t : tables) {
    const long gone = before.at(t) - after.at(t);
    const long said = p.records.count(fileOf(t)) ? p.records.at(fileOf(t)) : 0;
    EXPECT_EQ(gone, said) << t << " of " << master[1];
    total += gone;
  }
  EXPECT_EQ(p.total, total);
  // Progress, off a terminal, is plain lines on standard error, from the start to the end.
  const std::string n = std::to_string(total) + (total == 1 ? " record" : " records");
  EXPECT_EQ(purge.err.find("deleting 0 of " + n + " (0%)\n"), 0u) << purge.err;
  EXPECT_NE(purge.err.find("deleting " + std::to_string(total) + " of " + n + " (100%)\n"),
            std::string::npos)
      << purge.err;
}

class TablectlPurge : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::useTestBackend(dir());
    ASSERT_EQ(tablectl(dir(), {"create", kSourceDir + "/demo/farm.tables"}).exitCode, 0);
    const auto reload = testsupport::run({kSourceDir + "/demo/reload.sh", kTablectl, dir()});
    ASSERT_EQ(reload.exitCode, 0) << reload.err;
  }
  const std::string& dir() const { return tmp_.path(); }

  testsupport::TempDir tmp_{"tablectl_purge"};
};

TEST_F(TablectlPurge, PreviewCountsWhatThePurgeDeletesForEveryDemoFarm) {
  for (const char* farm : {"Barren Hollow", "Big Valley Ranch", "Lonesome Pines", "Tamsel's Farm"})
    expectPreviewIsPurge(dir(), kFarmTables, {"Farm", std::string("Name=") + farm});
  EXPECT_EQ(counts(dir(), {"Farm"}).at("Farm"), 0);
}

// With another user in each detail table no table lock can be had: every record gets a
// record lock of its own, and the counts still match.
TEST_F(TablectlPurge, PreviewCountsWhatThePurgeDeletesUnderRecordLocks) {
  std::vector<std::unique_ptr<OtherUser>> others;
  others.push_back(std::make_unique<OtherUser>(
      dir(), "carol", "Animal", std::vector<std::string>{"Farm", "Big Valley Ranch"}));
  others.push_back(std::make_unique<OtherUser>(
      dir(), "carol", "Feed", std::vector<std::string>{"Farm", "Big Valley Ranch"}));
  others.push_back(std::make_unique<OtherUser>(
      dir(), "carol", "Portion", std::vector<std::string>{"Farm", "Big Valley Ranch"}));
  others.push_back(std::make_unique<OtherUser>(
      dir(), "carol", "FeedTime", std::vector<std::string>{"Farm", "Big Valley Ranch"}));
  for (const auto& o : others) ASSERT_TRUE(o->locked());
  expectPreviewIsPurge(dir(), kFarmTables, {"Farm", "Name=Tamsel's Farm"});
}

TEST_F(TablectlPurge, PreviewWhileAnotherUserHoldsARecordNamesThemAndChangesNothing) {
  const std::string before = dumps(dir(), kFarmTables);
  struct Case {
    std::string holder, table;
    std::vector<std::string> record;
    std::string says;
  } cases[] = {
      {"bob",
       "Animal",
       {"Farm", "Lonesome Pines", "Name", "Clover"},
       "Network user bob has a detail record locked in the Animal table.  This prohibits "
       "deleting all of the details for this farm record.  Try again after the record is "
       "unlocked."},
      {"bob",
       "Farm",
       {"Name", "Lonesome Pines"},
       "Network user bob has this master record locked in the Farm table."},
      // The same user in another process: the library's "You!", and the holder by name.
      {"alice",
       "Animal",
       {"Farm", "Lonesome Pines", "Name", "Clover"},
       "You! have a detail record locked in the Animal table."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder + " " + c.table);
    OtherUser other(dir(), c.holder, c.table, c.record);
    ASSERT_TRUE(other.locked());
    auto tablectl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--user", "alice"});
      return ::tablectl(dir(), args);
    };

    const auto json = tablectl({"purge", "--preview", "--json", "Farm", "Name=Lonesome Pines"});
    EXPECT_EQ(json.exitCode, 1);
    expectOneObject(json.out);
    const Json j = parseJson(json.out);
    EXPECT_EQ(j.outcome, "aborted");
    EXPECT_EQ(j.holder, c.holder);
    EXPECT_NE(j.reason.find(c.says), std::string::npos) << j.reason;

    const auto plain = tablectl({"purge", "--yes", "Farm", "Name=Lonesome Pines"});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_NE(plain.err.find("aborted: " + c.says), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("(held by " + c.holder + ")"), std::string::npos) << plain.err;

    EXPECT_EQ(dumps(dir(), kFarmTables), before);
    // Nothing of the purge is left behind: every lock listed is the holder's own process's.
    std::istringstream locks(tablectl({"locks"}).out);
    std::string line;
    std::getline(locks, line);  // the header
    while (std::getline(locks, line)) {
      EXPECT_NE(line.find("\t" + c.holder + "\t"), std::string::npos) << line;
    }
  }
}

TEST_F(TablectlPurge, ArchiveThenRestoreGivesBackTheSameDumps) {
  const std::string before = dumps(dir(), kFarmTables);
  const std::string archive = dir() + "/archive";
  const auto purge = tablectl(
      dir(), {"purge", "--yes", "--quiet", "--archive", archive, "Farm", "Name=Big Valley Ranch"});
  ASSERT_EQ(purge.exitCode, 0) << purge.err;
  EXPECT_EQ(purge.err, "");  // --quiet: no progress
  EXPECT_NE(dumps(dir(), kFarmTables), before);
  for (const auto& t : kFarmTables)
    EXPECT_TRUE(fs::exists(archive + "/" + fileOf(t) + ".csv")) << t;

  // Each file loads with tablectl load, masters first; restore does that in one go.
  const auto restore = tablectl(dir(), {"restore", archive});
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_NE(restore.out.find("restored 541 records into 5 tables"), std::string::npos)
      << restore.out;
  EXPECT_EQ(dumps(dir(), kFarmTables), before);

  // An archive is never written over: a second purge into it is refused and deletes nothing,
  // before it shows a tree; so is one into an archive that holds only a detail's file.
  const std::string details = dir() + "/details";
  fs::create_directory(details);
  fs::copy_file(archive + "/FEED.DB.csv", details + "/FEED.DB.csv");
  for (const std::string& into : {archive, details}) {
    SCOPED_TRACE(into);
    const auto again =
        tablectl(dir(), {"purge", "--yes", "--archive", into, "Farm", "Name=Big Valley Ranch"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already holds"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("total"), std::string::npos) << again.err;
    EXPECT_EQ(dumps(dir(), kFarmTables), before);
  }

  // Off a terminal, archiving has a line at every tenth, within each table's file too.
  const auto second = tablectl(
      dir(), {"purge", "--yes", "--archive", dir() + "/second", "Farm", "Name=Big Valley Ranch"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  std::set<long> tenths;
  const std::regex line(R"(archiving ([0-9]+) of 541 records)");
  for (auto it = std::sregex_iterator(second.err.begin(), second.err.end(), line);
       it != std::sregex_iterator(); ++it)
    tenths.insert(std::stol((*it)[1]) * 10 / 541);
  EXPECT_EQ(tenths, (std::set<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << second.err;
}

// The archive is written after the deletions, inside their transaction: when one of its files
// cannot be written (here a directory stands in its way) the deletions are rolled back.
TEST_F(TablectlPurge, ArchiveThatCannotBeWrittenRollsThePurgeBack) {
  const std::string before = dumps(dir(), kFarmTables);
  const std::string archive = dir() + "/archive";
  fs::create_directories(archive + "/FEED.DB.csv.partial");
  const auto purge = tablectl(
      dir(), {"purge", "--yes", "--json", "--archive", archive, "Farm", "Name=Big Valley Ranch"});
  EXPECT_EQ(purge.exitCode, 1);
  expectOneObject(purge.out);
  const Json j = parseJson(purge.out);
  EXPECT_EQ(j.outcome, "aborted");
  EXPECT_NE(j.reason.find("cannot write"), std::string::npos) << j.reason;
  EXPECT_EQ(j.total, 541);  // what it had gathered, and put back
  EXPECT_EQ(dumps(dir(), kFarmTables), before);
  // Only what stood there before is left of the archive.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(archive)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"FEED.DB.csv.partial"});
}

// The purge is stopped for good while it writes its archive: one of the archive's files is a
// pipe that the test reads nothing from, so tablectl blocks inside the write until killed.
TEST_F(TablectlPurge, PurgeKilledWhileWritingItsArchiveDeletesNothing) {
  const std::string before = dumps(dir(), kFarmTables);
  const std::string archive = dir() + "/archive";
  fs::create_directory(archive);
  const std::string pipe = archive + "/PORTION.DB.csv.partial";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GT(::fcntl(fd, F_SETPIPE_SZ, 4096), 0);  // the portions' rows are about twice that

  testsupport::Child purge({kTablectl, "--dir", dir(), "purge", "--yes", "--quiet", "--archive",
                            archive, "Farm", "Name=Big Valley Ranch"});
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);  // the archive is being written, the pipe is full
  EXPECT_TRUE(p.revents & POLLIN);
  purge.kill(SIGKILL);
  EXPECT_EQ(purge.wait(), 128 + SIGKILL);  // it was still there, blocked in the archive
  ::close(fd);

  EXPECT_EQ(dumps(dir(), kFarmTables), before);
  EXPECT_EQ(tablectl(dir(), {"check"}).out, "ok\n");
  EXPECT_FALSE(fs::exists(archive + "/PORTION.DB.csv"));
  // What the dead purge left is no archive to restore.
  const auto restore = tablectl(dir(), {"restore", archive});
  EXPECT_EQ(restore.exitCode, 1);
  EXPECT_NE(restore.err.find("never finished"), std::string::npos) << restore.err;
  EXPECT_EQ(dumps(dir(), kFarmTables), before);
}

TEST_F(TablectlPurge, BadInputIsAUsageErrorAndChangesNothing) {
  const std::string before = dumps(dir(), kFarmTables);
  const std::string feed[] = {"Farm=Big Valley Ranch", "Name=Bessie", "Frequency=Daily"};
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  } cases[] = {
      {{"NoSuchTable", "Name=x"}, 2, "NoSuchTable"},
      {{"Farm", "Acres=40"}, 2, "Acres is not a key field"},
      {{"Farm", "Name=" + std::string(26, 'x')}, 2, "does not fit"},
      {{"Feed", feed[0], feed[1], feed[2], "No_Per_Freq=lots"}, 2, "does not fit"},
      {{"Feed", feed[0], feed[1], "Frequency=Hourly", "No_Per_Freq=1"}, 2, "does not fit"},
      {{"Feed", feed[0], feed[1], feed[2]}, 2, "no value for key field No_Per_Freq"},
      {{"Farm", "Name=Nowhere"}, 2, "no record of FARM.DB has Name=Nowhere"},
      {{"Farm", "Name=lonesome pines"}, 2, "no record"},  // matched exactly, case and all
      {{"Farm", "Name=Lonesome Pines", "name=Lonesome Pines"}, 2, "given twice"},
      {{"Farm"}, 2, "no key values"},
      {{"--frobnicate", "Farm", "Name=Lonesome Pines"}, 2, "unknown option"},
      // No terminal to ask on and no --yes: refused, after showing what would have gone.
      {{"Farm", "Name=Lonesome Pines"}, 1, "no terminal"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"purge"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = tablectl(dir(), args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The library is found where DBKIT_CASCORA_DIR says, or not at all.
  const auto noLibrary = testsupport::run(
      {kTablectl, "--dir", dir(), "purge", "--preview", "Farm", "Name=Lonesome Pines"},
      {.environment = {"DBKIT_CASCORA_DIR=" + dir() + "/nowhere"}});
  EXPECT_EQ(noLibrary.exitCode, 1);
  EXPECT_NE(noLibrary.err.find("cannot open the purge library"), std::string::npos);
  EXPECT_EQ(dumps(dir(), kFarmTables), before);
}

// The preview itself, as tablectl calls it in the library: while it reports, it holds what a
// purge would (the master's record, a table lock on each detail table); afterwards nothing.
TEST_F(TablectlPurge, PreviewHoldsWhatItReportsAndReleasesItAfter) {
  engine::settings::setWorkingDirectory(dir());
  rt::library lb;
  ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora"));
  engine::tCursor tc;
  ASSERT_TRUE(tc.open("Farm"));
  ASSERT_TRUE(tc.setGenFilter({{"Name", "\"Big Valley Ranch\""}}));
  auto lockList = [&] {
    std::vector<engine::admin::LockInfo> locks;
    EXPECT_TRUE(engine::admin::listLocks(dir(), locks));
    std::set<std::string> out;
    for (const auto& l : locks) out.insert(l.table + " " + l.kind);
    return out;
  };
  std::set<std::string> held;
  std::vector<std::string> reported;
  auto onTable = [&](const std::string& table, const std::string&, rt::longInt n) {
    if (held.empty()) held = lockList();
    reported.push_back(fs::path(table).filename().string() + " " + std::to_string(n));
  };
  rt::dynArray<std::string> dy;
  std::vector<std::string> stages;
  auto onProgress = [&](const std::string& stage, rt::longInt done, rt::longInt total) {
    stages.push_back(stage + " " + std::to_string(done) + " " + std::to_string(total));
  };
  EXPECT_TRUE(lb.call<purge::CascoraPreviewTCSig>(
      "cascoraPreviewTC", tc, std::function<purge::PurgeTableFn>(onTable),
      std::function<purge::PurgeProgressFn>(onProgress), dy));
  EXPECT_EQ(stages, std::vector<std::string>{});  // 541 records: no thousand met, nothing deleted
  EXPECT_EQ(dy["outcome"], "previewed");
  EXPECT_EQ(reported, (std::vector<std::string>{"FARM.DB 1", "ANIMAL.DB 60", "FEED.DB 120",
                                                "PORTION.DB 180", "FEEDTIME.DB 180"}));
  for (const char* lock : {"FARM.DB record", "ANIMAL.DB Exclusive", "FEED.DB Exclusive",
                           "PORTION.DB Exclusive", "FEEDTIME.DB Exclusive"}) {
    EXPECT_EQ(held.count(lock), 1u) << lock;
  }
  EXPECT_EQ(lockList(), (std::set<std::string>{"FARM.DB open"}));  // the caller's own cursor
  EXPECT_FALSE(tc.hasRecordLock());
  tc.close();
  lb.close();
}

// Shapes the demo has not: a self-referencing table, and crates reached through two nodes of
// the same purge; once with table locks, once with record locks everywhere.
TEST(TablectlPurgeShapes, PreviewCountsWhatThePurgeDeletesAndRestoreUndoesIt) {
  for (const bool recordLocks : {false, true}) {
    SCOPED_TRACE(recordLocks ? "record locks" : "table locks");
    testsupport::TempDir tmp("tablectl_shapes");
    testsupport::useTestBackend(tmp.path());
    const std::string defs = tmp / "shapes.tables";
    { std::ofstream(defs) << kShapes; }
    ASSERT_EQ(tablectl(tmp.path(), {"create", defs}).exitCode, 0);
    const std::string nodes = tmp / "nodes.csv", crates = tmp / "crates.csv";
    // 1 -< 2 -< 3, 1 -< 4; 5 stands apart.  Crate 10 hangs on 2 and 3, crate 11 on 4 and 5.
    { std::ofstream(nodes) << "Id,Parent\n1,\n2,1\n3,2\n4,1\n5,\n6,5\n"; }
    { std::ofstream(crates) << "Id,NodeA,NodeB\n10,2,3\n11,4,5\n12,6,5\n"; }
    ASSERT_EQ(tablectl(tmp.path(), {"load", "Node", nodes}).exitCode, 0);
    ASSERT_EQ(tablectl(tmp.path(), {"load", "Crate", crates}).exitCode, 0);
    const std::string before = dumps(tmp.path(), kShapeTables);

    std::vector<std::unique_ptr<OtherUser>> others;
    if (recordLocks) {
      others.push_back(std::make_unique<OtherUser>(tmp.path(), "carol", "Node",
                                                   std::vector<std::string>{"Id", "6"}));
      others.push_back(std::make_unique<OtherUser>(tmp.path(), "carol", "Crate",
                                                   std::vector<std::string>{"Id", "12"}));
      for (const auto& o : others) ASSERT_TRUE(o->locked());
    }
    const auto preview = tablectl(tmp.path(), {"purge", "--preview", "--json", "Node", "Id=1"});
    ASSERT_EQ(preview.exitCode, 0) << preview.err;
    const Json p = parseJson(preview.out);
    EXPECT_EQ(p.records, (std::map<std::string, long>{{"NODE.DB", 4}, {"CRATE.DB", 2}}));
    EXPECT_EQ(p.total, 6);

    const std::string archive = tmp / "archive";
    const auto purge =
        tablectl(tmp.path(), {"purge", "--yes", "--json", "--archive", archive, "Node", "Id=1"});
    ASSERT_EQ(purge.exitCode, 0) << purge.err;
    EXPECT_EQ(parseJson(purge.out).records, p.records);
    EXPECT_EQ(tablectl(tmp.path(), {"dump", "Node"}).out, "Id,Parent\r\n5,\r\n6,5\r\n");
    EXPECT_EQ(tablectl(tmp.path(), {"dump", "Crate"}).out, "Id,NodeA,NodeB\r\n12,6,5\r\n");

    // The archive loads back, parents before children within the self-referencing table.
    ASSERT_EQ(tablectl(tmp.path(), {"restore", archive}).exitCode, 0);
    EXPECT_EQ(dumps(tmp.path(), kShapeTables), before);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--hold") return holdLock(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
