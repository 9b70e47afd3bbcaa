// Locks between real processes that must never lie: the holder named is the
// one that holds the lock, a lock file that cannot be trusted is refused, and
// no session waits without end.  Other users are child processes (peer.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "engine/admin.h"
#include "engine/engine.h"
#include "flat_table.h"
#include "lock_space_cases.h"
#include "ofd_lock_space.h"
#include "peer.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using namespace engine;
using enginetest::Peer;

namespace {

const char* kTables = "table Farm\n  field Name alpha 25\n  field Acres long\n  key Name\n";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

testsupport::RunResult tablectl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(DBKIT_RUN_DIR) + "/bin/tablectl"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunOptions options;
  options.stderrToStdout = true;
  return testsupport::run(argv, options);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The message below the generic cursor code of the latest failure.
std::string failure() {
  for (const auto& e : errorStack()) {
    if (e.code != peTCursorErr) return e.message;
  }
  return "";
}

std::string stackCodes() {
  std::string out;
  for (const auto& e : errorStack()) out += " " + std::to_string(e.code);
  return out;
}

// A directory with the tables and three farms, made by other processes only, so
// that this process holds nothing of its lock file.
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(admin::createTablesFromText(dir_.path(), kTables, "tables", false));
    std::ofstream(dir_ / "farms.csv") << "Name,Acres\nGreen,10\nBlue,20\nRed,30\n";
    auto r = tablectl({"--dir", dir_.path(), "load", "Farm", dir_ / "farms.csv"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    settings::setWorkingDirectory(dir_.path());
    settings::setNetworkUserName("alice");
    setRetryPeriod(0);
    errorClear();
  }
  std::string lockPath() const { return dir_ / "tables.lock"; }
  std::string check() {
    auto r = tablectl({"--dir", dir_.path(), "check"});
    return std::to_string(r.exitCode) + " " + r.out;
  }

  testsupport::TempDir dir_{"locks_test"};
};

// Several users wait for what one holds, with the holder in every place among
// their slots.  Each waiting user has published what it wants; only the holder
// may be named.
TEST_F(LocksTest, TheHolderNamedIsTheOneThatHoldsItWhateverTheSlotOrder) {
  struct Case {
    std::string hold, want;  // peer commands: the holder's, then the waiters'
    std::string ours;        // what we try: "lock" or "Write"
  };
  const Case cases[] = {
      {"lock", "lock", "lock"},
      {"tlock Write", "tlock Write", "Write"},
      {"tlock Write", "lock", "lock"},
  };
  for (const auto& c : cases) {
    for (int holderAt = 0; holderAt < 3; ++holderAt) {
      SCOPED_TRACE(c.hold + " / " + c.want + ", holder at " + std::to_string(holderAt));
      session mine;
      database db;
      ASSERT_TRUE(mine.open("ours") && db.open(mine));
      tCursor tc;
      ASSERT_TRUE(tc.open("Farm", db) && tc.moveToRecord(2));  // Green
      std::vector<std::unique_ptr<Peer>> users;
      std::vector<std::string> names;
      for (int i = 0; i < 3; ++i) {
        names.push_back(i == holderAt ? "hank" : "wait" + std::to_string(i));
        users.push_back(std::make_unique<Peer>(dir_.path(), names.back()));
        ASSERT_EQ(users.back()->run("open Farm"), "ok");  // slots in this order
        ASSERT_EQ(users.back()->run("find Name Green"), "ok");
      }
      ASSERT_EQ(users[holderAt]->run(c.hold), "ok");
      for (int i = 0; i < 3; ++i) {
        if (i == holderAt) continue;
        ASSERT_EQ(users[i]->run("retry 300"), "ok");
        users[i]->send(c.want);  // waits for the holder
      }
      for (int round = 0; round < 20; ++round) {
        bool ok = c.ours == "lock" ? tc.edit() && tc.lockRecord() : tc.lock("Write");
        ASSERT_FALSE(ok);
        ASSERT_TRUE(contains(failure() + "\n", " by hank\n")) << failure();
        usleep(1000);
      }
      for (auto& u : users) u->kill();
    }
  }
}

// A lock file that is not what it must be is refused with a clear error, and
// whatever stands at its path is left as it was.
TEST_F(LocksTest, ALockFileThatIsNotOneIsRefusedAndLeftAlone) {
  testsupport::TempDir other("locks_private");
  const std::string secret = other / "secret";
  std::ofstream(secret) << "private\n";
  ::chmod(secret.c_str(), 0600);
  struct Case {
    std::string what, error;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"symbolic link to a private file", "is a symbolic link",
       [&] { fs::create_symlink(secret, lockPath()); }},
      {"dangling symbolic link", "is a symbolic link",
       [&] { fs::create_symlink(other / "nowhere", lockPath()); }},
      {"hard link to a private file", "hard links",
       [&] { fs::create_hard_link(secret, lockPath()); }},
      {"directory", "not a regular file", [&] { fs::create_directory(lockPath()); }},
      {"named pipe", "not a regular file", [&] { ::mkfifo(lockPath().c_str(), 0600); }},
      {"a file of something else", "is not a lock file",
       [&] { std::ofstream(lockPath()) << "notes of mine\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(lockPath());
    c.make();
    tCursor tc;
    EXPECT_FALSE(tc.open("Farm"));
    EXPECT_TRUE(contains(failure(), c.error)) << failure();
    EXPECT_TRUE(contains(check(), c.error)) << check();
    Peer bob(dir_.path(), "bob");
    EXPECT_TRUE(contains(bob.run("open Farm"), c.error));
    EXPECT_EQ(readAll(secret), "private\n");
    EXPECT_FALSE(fs::exists(other / "nowhere"));
  }
  fs::remove_all(lockPath());
  tCursor tc;
  EXPECT_TRUE(tc.open("Farm") && tc.edit() && tc.lockRecord()) << failure();
  EXPECT_EQ(check(), "0 ok\n");
}

// The lock file is removed or cut short, or the store's write-ahead log is
// removed, while a user holds a record: nobody may then go on unprotected or
// on lost data.  Another user is refused, the holder learns at its next table
// lock, and check says what it found.
TEST_F(LocksTest, ALockFileOrLogRemovedInUseStopsEverySessionOnIt) {
  struct Case {
    std::string what;
    std::function<void(const testsupport::TempDir&)> spoil;
    std::string newcomer, holder, checked;  // what each is told ("ok": the holder goes on)
    bool lost = false;  // the farms committed to the removed log are gone with it
  };
  const Case cases[] = {
      {"lock file removed", [](const auto& d) { fs::remove(d / "tables.lock"); },
       "removed or replaced", "removed or replaced", "removed or replaced"},
      {"lock file replaced",
       [](const auto& d) {
         fs::remove(d / "tables.lock");
         std::ofstream(d / "tables.lock").flush();
       },
       "removed or replaced", "removed or replaced", "removed or replaced"},
      {"lock file truncated to nothing", [](const auto& d) { fs::resize_file(d / "tables.lock", 0); },
       "lost its contents", "truncated", "lost its contents"},
      {"lock file truncated inside the records",
       [](const auto& d) { fs::resize_file(d / "tables.lock", 4100); }, "lost the records",
       "truncated", "lost the records"},
      // The record locks live in shared memory that the header names: a
      // header that names other memory would hide them.
      {"record table's name overwritten",
       [](const auto& d) {
         std::fstream f(d / "tables.lock", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(12);
         f.write("\xff\xff\xff\x7f\x01\x02\x03\x04\x05\x06\x07\x08", 12);
       },
       "record lock table", "ok", "record lock table"},
      {"log removed", [](const auto& d) { fs::remove(d / "tables.sqlite-wal"); }, "-wal is missing",
       "ok", "-wal is missing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto alice = std::make_unique<Peer>(dir_.path(), "alice");
    ASSERT_EQ(alice->run("open Farm"), "ok");
    ASSERT_EQ(alice->run("find Name Green"), "ok");
    ASSERT_EQ(alice->run("lock"), "ok");
    c.spoil(dir_);
    {
      Peer bob(dir_.path(), "bob");
      std::string r = bob.run("open Farm");
      EXPECT_TRUE(contains(r, c.newcomer)) << r;
      EXPECT_TRUE(contains(bob.run("find Name Green") + bob.run("delete"), "fail"))
          << "a held record must not go";
    }
    EXPECT_TRUE(contains(check(), c.checked)) << check();
    std::string r = alice->run("tlock Write");
    EXPECT_TRUE(contains(r, c.holder)) << r;
    alice->kill();
    // Once the last session on the old file is gone, work goes on.
    Peer carol(dir_.path(), "carol");
    EXPECT_EQ(carol.run("open Farm"), "ok");
    if (c.lost) continue;
    EXPECT_EQ(carol.run("find Name Green"), "ok");
    EXPECT_EQ(carol.run("lock"), "ok");
    EXPECT_EQ(tablectl({"--dir", dir_.path(), "count", "Farm"}).out, "3\n");
  }
}

// A record lock dies with its holder, also when a newcomer takes the dead
// session's place in the lock file at once: the lock is free, and the newcomer
// is never named as its holder.
TEST_F(LocksTest, ARecordLockOfAKilledSessionIsFreeAndNobodyElsesWhenItsPlaceIsTaken) {
  tCursor tc;  // ours first, so that the lock table outlives her
  ASSERT_TRUE(tc.open("Farm"));
  auto alice = std::make_unique<Peer>(dir_.path(), "alice");
  ASSERT_EQ(alice->run("open Farm"), "ok");
  ASSERT_EQ(alice->run("find Name Green"), "ok");
  ASSERT_EQ(alice->run("lock"), "ok");
  alice->kill();
  Peer bob(dir_.path(), "bob");  // in her place
  ASSERT_EQ(bob.run("open Farm"), "ok");
  ASSERT_EQ(bob.run("find Name Blue"), "ok");
  ASSERT_EQ(bob.run("lock"), "ok");
  auto r = tablectl({"--dir", dir_.path(), "locks"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "Green")) << r.out;
  EXPECT_TRUE(contains(r.out, "Blue")) << r.out;
  ASSERT_TRUE(tc.moveToRecord(2) && tc.edit() && tc.lockRecord()) << failure();
  ASSERT_TRUE(tc.moveToRecord(1));  // Blue: bob's, and named so
  EXPECT_FALSE(tc.lockRecord());
  EXPECT_TRUE(contains(failure(), "bob")) << failure();
}

// A session in a dead session's place keeps its record locks when the full
// record table is compacted among the dead one's leftovers.
TEST_F(LocksTest, ARecordLockSurvivesCompactionAmongItsSlotsDeadPredecessors) {
  using detail::LockPoint;
  using detail::LockSpace;
  using detail::OfdLockSpace;
  const auto W = LockSpace::Mode::Write;
  std::unique_ptr<LockSpace> keeper, dead, heir;
  ASSERT_TRUE(OfdLockSpace::open(lockPath(), {"alice", "keeper", "h", 1}, keeper).ok());
  ASSERT_TRUE(OfdLockSpace::open(lockPath(), {"dan", "dead", "h", 2}, dead).ok());
  bool granted = false;
  std::int64_t rid = 0;
  detail::Status st;
  while ((st = dead->trySet(LockPoint::record(1, ++rid), W, granted)).ok()) ASSERT_TRUE(granted);
  ASSERT_EQ(st.code, peRecLockLimit) << st.message;
  const std::int64_t last = rid - 1;
  dead.reset();  // its slot is free, its cells stay behind
  ASSERT_TRUE(OfdLockSpace::open(lockPath(), {"carol", "heir", "h", 3}, heir).ok());
  ASSERT_TRUE(heir->trySet(LockPoint::record(1, last), W, granted).ok() && granted);
  // A record nobody has locked: the table is full, so it is compacted first.
  ASSERT_TRUE(keeper->trySet(LockPoint::record(2, 1), W, granted).ok() && granted);
  ASSERT_TRUE(keeper->trySet(LockPoint::record(1, last), W, granted).ok());
  EXPECT_FALSE(granted);
  std::optional<detail::Holder> h;
  ASSERT_TRUE(keeper->findHolder({detail::LockKind::Record}, 1, last, h).ok());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->user, "carol");
}

// Lists of moves tried in turn, on the lock file: one list at a time.
TEST_F(LocksTest, TheFirstListOfMovesGrantedIsTaken) {
  std::unique_ptr<detail::LockSpace> mine, bobs;
  ASSERT_TRUE(detail::OfdLockSpace::open(lockPath(), {"alice", "mine", "h", 1}, mine).ok());
  ASSERT_TRUE(detail::OfdLockSpace::open(lockPath(), {"bob", "bobs", "h", 2}, bobs).ok());
  enginetest::expectFirstListGrantedTaken(*mine, *bobs, 1);
}

// A user name that cannot show as itself on one line is refused before it
// reaches anyone's lock list; names of other sessions and key values that
// hold line breaks or tabs are written escaped, one lock a line.
TEST_F(LocksTest, NamesShowOnOneLineOrAreRefused) {
  const std::string refused[] = {"",         "   ",           "bob\nroot 1 1 host", "tab\there",
                                 "esc\x1b[2J", "\xff\xfe",    "para\xe2\x80\xa9graph",
                                 std::string(200, 'a')};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    settings::setNetworkUserName(name);
    session s;
    database db;
    ASSERT_TRUE(s.open("x") && db.open(s));
    tCursor tc;
    EXPECT_FALSE(tc.open("Farm", db));
    EXPECT_TRUE(contains(failure(), "network user name")) << failure();
    auto r = testsupport::run({std::string(DBKIT_RUN_DIR) + "/bin/formrun", "--headless", "--user",
                               name, dir_ / "none.form"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
  }
  settings::setNetworkUserName("Zo\xc3\xab o'neil: barn 2");
  session s;
  database db;
  ASSERT_TRUE(s.open("night\tshift\nFARM.DB\trecord") && db.open(s));
  tCursor tc;
  ASSERT_TRUE(tc.open("Farm", db) && tc.moveToRecord(2) && tc.edit() && tc.lockRecord())
      << failure();
  auto r = tablectl({"--dir", dir_.path(), "locks"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::istringstream lines(r.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 6) << line;
  }
  EXPECT_EQ(count, 1 + 2) << r.out;  // the header, the open table and the record
  EXPECT_TRUE(contains(r.out, "\tZo\xc3\xab o'neil: barn 2\tnight\\tshift\\nFARM.DB\\trecord\t"))
      << r.out;
}

// Waiting for another user: the wait is told what it waits for while it lasts,
// and a wait that runs out names whom it waited for, a writer of SQLite's one
// write transaction included.
TEST_F(LocksTest, AWaitSaysWhatForAndATimeoutNamesTheHolder) {
  std::vector<std::string> told;
  setWaitNotifier([&](const std::string& what) { told.push_back(what); });
  Peer carol(dir_.path(), "carol");  // a slot before bob's
  ASSERT_EQ(carol.run("open Farm"), "ok");
  Peer bob(dir_.path(), "bob");
  ASSERT_EQ(bob.run("open Farm"), "ok");
  ASSERT_EQ(bob.run("find Name Green"), "ok");
  ASSERT_EQ(bob.run("begin"), "ok");
  ASSERT_EQ(bob.run("set Acres 11"), "ok");
  ASSERT_EQ(bob.run("post"), "ok");  // bob's transaction stays open
  ASSERT_EQ(carol.run("find Name Red"), "ok");
  ASSERT_EQ(carol.run("set Acres 12"), "ok");
  carol.send("post");  // carol waits for bob too: she is not the writer
  settings::setBusyTimeoutMs(300);
  {
    tCursor tc;
    ASSERT_TRUE(tc.open("Farm") && tc.moveToRecord(1) && tc.edit());  // Blue
    EXPECT_FALSE(tc.setField("Acres", 21) && tc.postRecord());
    EXPECT_TRUE(contains(failure(), "the writer: bob, session \"default\"")) << failure();
    tc.cancelEdit();
  }
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], "Waiting up to 300 ms for bob (session \"default\") to finish writing");
  EXPECT_EQ(told[1], "");
  ASSERT_EQ(bob.run("commit"), "ok");
  EXPECT_EQ(carol.reply(), "ok");

  told.clear();
  ASSERT_EQ(bob.run("lock"), "ok");
  setRetryPeriod(1);
  tCursor tc;
  ASSERT_TRUE(tc.open("Farm") && tc.moveToRecord(2));  // Green, held by bob
  EXPECT_FALSE(tc.edit() && tc.lockRecord());
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Waiting up to 1 s for a record of FARM.DB, locked by bob", ""}));
  setRetryPeriod(0);
  settings::setBusyTimeoutMs(30000);
  setWaitNotifier(nullptr);
}

// A process that holds the byte through which sessions join the lock file
// (stopped, or locking it by hand) makes others wait only as long as the setting.
TEST_F(LocksTest, JoiningTheLockFileWaitsNoLongerThanTheSetting) {
  int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t{1} << 39;  // the byte a session holds while it claims its slot
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  settings::setLockFileWaitMs(200);
  {
    tCursor tc;
    EXPECT_FALSE(tc.open("Farm"));
    EXPECT_TRUE(contains(stackCodes() + " ", " " + std::to_string(peLockTimeout) + " ")) << stackCodes();
    EXPECT_TRUE(contains(failure(), "waiting for the header of lock file")) << failure();
  }
  ::close(fd);  // let go: joining works again
  tCursor tc;
  EXPECT_TRUE(tc.open("Farm")) << failure();
  settings::setLockFileWaitMs(10000);
}

// The books of record locks: what an ordered map of the same moves holds, through growth,
// erases that move neighbours back (ids in runs, ids that collide), ids at the ends of the
// range, a release of records never held, and a table emptied and filled again.
TEST(FlatTableTest, HoldsWhatAnOrderedMapHoldsThroughEveryMove) {
  using Key = std::pair<int, std::int64_t>;
  engine::detail::ByTable<int> table;
  std::map<Key, int> expected;
  const std::int64_t edges[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX};
  std::mt19937_64 random(17);
  auto someKey = [&]() -> Key {
    const int tid = 1 + static_cast<int>(random() % 40);  // many tables
    switch (random() % 4) {
      case 0:
        return {tid, edges[random() % std::size(edges)]};
      case 1:
        return {tid, static_cast<std::int64_t>(random())};  // scattered
      default:
        return {tid, static_cast<std::int64_t>(random() % 3000)};  // runs
    }
  };
  auto same = [&] {
    std::map<Key, int> seen;
    table.forEach([&](const Key& k, int v) { EXPECT_TRUE(seen.emplace(k, v).second); });
    ASSERT_EQ(seen, expected);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 60000; ++i) {
      const Key k = someKey();
      const bool there = expected.count(k) > 0;
      if (random() % 3 == 0) {
        EXPECT_EQ(table.erase(k), there);  // not held: nothing to let go of
        expected.erase(k);
      } else {
        const auto [value, fresh] = table.insert(k, i);
        EXPECT_EQ(fresh, !there);
        if (!there) expected[k] = i;
        EXPECT_EQ(*value, expected[k]);
      }
      const Key probe = someKey();
      const int* found = table.find(probe);
      EXPECT_EQ(found != nullptr, expected.count(probe) > 0);
    }
    same();
    for (const auto& [k, v] : expected) {
      const int* found = table.find(k);
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, v);
    }
    // Emptied in the order of the ids, which moves each run's neighbours back in turn.
    while (!expected.empty()) {
      ASSERT_TRUE(table.erase(expected.begin()->first));
      expected.erase(expected.begin());
      if (expected.size() % 4096 == 0) same();
    }
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(table.table(1));
    EXPECT_FALSE(table.find({1, INT64_MIN}));
    EXPECT_FALSE(table.erase({1, 0}));
  }
}

// Two accounts in one group share a directory made set-group-ID, with a
// umask that lets the group write: every file the kit makes there takes the
// directory's group and the umask's mode, so the group member writes, and an
// account outside it still reads with the kit's own read-only commands.
TEST(SharedDirectoryTest, AGroupMemberWritesAndAnotherAccountReads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play other accounts";
  const gid_t group = 23450;
  testsupport::TempDir dir("shared_dir");
  ASSERT_EQ(::chown(dir.path().c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
  const mode_t old = ::umask(002);
  ASSERT_TRUE(admin::createTablesFromText(dir.path(), kTables, "tables", false));
  ::umask(old);
  auto as = [&](uid_t uid, gid_t gid, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(gid), "--clear-groups",
                                     std::string(DBKIT_RUN_DIR) + "/bin/tablectl", "--dir",
                                     dir.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions options;
    options.environment = {"DBKIT_USER=u" + std::to_string(uid), "HOME=/"};
    options.stderrToStdout = true;
    ::umask(002);
    auto r = testsupport::run(argv, options);
    ::umask(old);
    return r;
  };
  std::ofstream(dir / "farms.csv") << "Name,Acres\nGreen,10\n";
  ::chmod((dir / "farms.csv").c_str(), 0644);
  auto member = as(23451, group, {"load", "Farm", dir / "farms.csv"});
  EXPECT_EQ(member.exitCode, 0) << member.out;
  for (const char* f : {"tables.sqlite", "tables.lock"}) {
    struct stat sb;
    ASSERT_EQ(::stat((dir / f).c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_gid, group) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0664u) << f;
  }
  auto count = as(23461, 23461, {"count", "Farm"});
  EXPECT_EQ(count.exitCode, 0) << count.out;
  EXPECT_EQ(count.out, "1\n");
  auto load = as(23461, 23461, {"load", "Farm", dir / "farms.csv"});
  EXPECT_NE(load.exitCode, 0) << load.out;
  EXPECT_EQ(as(23451, group, {"count", "Farm"}).out, "1\n");
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (enginetest::runPeerIfAsked(argc, argv, code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
