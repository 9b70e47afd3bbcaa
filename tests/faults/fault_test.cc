// Faults through the engine's storage and lock seam: for each operation and each way of
// failing, the Nth call through the seam fails, for every N until the operation no longer
// reaches it.  After every run the failure was reported with a clear error, the tables are as
// they were before or as they are after a clean run (never in between), the integrity check
// passes, and no lock is left behind.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "engine/engine.h"
#include "enginefaults/faults.h"
#include "purge/cascora.h"
#include "rt/rt.h"
#include "testsupport/temp_dir.h"

namespace {

using engine::faults::Fault;

const std::vector<std::string> kTables = {"Farm", "Animal", "Feed", "Portion", "FeedTime"};

// Says Yes to every question and keeps what the user was shown.
class Recorder : public rt::FrontEnd {
 public:
  std::string box(rt::BoxKind kind, const std::string&, const std::string& text) override {
    shown += text + "\n";
    return kind == rt::BoxKind::Question || kind == rt::BoxKind::YesNoCancel ? "Yes" : "OK";
  }
  void showErrors(const std::vector<engine::ErrorEntry>& errors) override {
    for (const auto& e : errors) shown += e.message + "\n";
  }
  void status(const std::string&) override {}
  void formChanged(rt::Form&, rt::FormChange) override {}
  std::string shown;
};

Recorder& frontEnd() {
  static Recorder r;
  return r;
}

bool insert(engine::tCursor& tc, const std::vector<engine::Value>& values) {
  if (!tc.insertRecord()) return false;
  const auto fields = tc.fields();
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!tc.setField(fields[i].name, values[i])) return false;
  return tc.postRecord() && tc.endEdit();
}

// Two farms, each with two animals that have a feed with a portion and a feeding time.
void fill() {
  engine::tCursor f, a, fd, p, t;
  ASSERT_TRUE(f.open("Farm") && a.open("Animal") && fd.open("Feed") && p.open("Portion") &&
              t.open("FeedTime"));
  engine::session s = engine::session::defaultSession();
  ASSERT_TRUE(s.beginTransaction());  // one commit, not one a record
  for (const char* farm : {"Tamsel", "Other"}) {
    ASSERT_TRUE(insert(f, {farm}));
    for (const char* animal : {"Bess", "Clover"}) {
      ASSERT_TRUE(insert(a, {farm, animal, "Cow"}));
      ASSERT_TRUE(insert(fd, {farm, animal, "Daily", 2}));
      ASSERT_TRUE(insert(p, {farm, animal, "Daily", 2, "Hay", 1.5, "bale"}));
      ASSERT_TRUE(insert(t, {farm, animal, "Daily", 2, engine::Value("2026-01-01 06:00:00")}));
    }
  }
  ASSERT_TRUE(s.commitTransaction());
}

// Every record of the five tables, as text.
std::string contents() {
  std::ostringstream out;
  for (const auto& t : kTables) {
    out << "[" << t << "]\n";
    if (!engine::admin::dumpTable(t, out)) out << "(cannot read: " << engine::errorMessage() << ")\n";
  }
  return out.str();
}

std::string lockList(const std::string& dir) {
  std::vector<engine::admin::LockInfo> locks;
  if (!engine::admin::listLocks(dir, locks)) return "(cannot list: " + engine::errorMessage() + ")";
  std::string out;
  for (const auto& l : locks) out += l.kind + " " + l.table + " " + l.record + " " + l.session + "\n";
  return out;
}

// Another user's session holding a record of the other farm in each detail table, so that no
// table lock can be had.
struct Blocker {
  engine::session s;
  engine::database db;
  std::vector<engine::tCursor> held;
  Blocker() : held(4) {
    s.open("blocker");
    db.open(s);
    const char* tables[] = {"Animal", "Feed", "Portion", "FeedTime"};
    for (int i = 0; i < 4; ++i) {
      held[i].open(tables[i], db);
      held[i].setGenFilter({{"Farm", "\"Other\""}});
      held[i].home();
      held[i].lockRecord();
    }
  }
  ~Blocker() {
    held.clear();
    s.close();
  }
};

bool purgeTamsel() {
  rt::library lb;
  engine::tCursor tc;
  if (!lb.open(std::string(DBKIT_RUN_DIR) + "/demo/Cascora")) return false;
  // Opening and placing the master happen before the purge; their own faults are the
  // cursor's, covered by the other operations.
  if (!tc.open("Farm") || !tc.setGenFilter({{"Name", "\"Tamsel\""}}) || !tc.home()) return false;
  return lb.call<purge::CascoraTCSig>("cascoraTC", tc, false, true);
}

struct Operation {
  const char* name;
  bool blocker;  // another session keeps table locks out
  std::function<bool(const testsupport::TempDir&)> run;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"purge under table locks", false, [](const testsupport::TempDir&) { return purgeTamsel(); }},
      {"purge under record locks", true, [](const testsupport::TempDir&) { return purgeTamsel(); }},
      {"CSV load", false,
       [](const testsupport::TempDir& dir) {
         const std::string csv = dir / "animals.csv";
         std::ofstream(csv) << "Farm,Name,Type\r\nTamsel,Daisy,Cow\r\nOther,Nell,Goat\r\n";
         engine::longInt loaded = 0;
         return engine::admin::loadTable("Animal", csv, loaded);
       }},
      {"post", false,
       [](const testsupport::TempDir&) {
         engine::tCursor a;
         return a.open("Animal") && a.insertRecord() && a.setField("Farm", "Tamsel") &&
                a.setField("Name", "Daisy") && a.postRecord() && a.close();
       }},
      {"empty", false,
       [](const testsupport::TempDir&) {
         engine::tCursor p;
         return p.open("Portion") && p.setGenFilter({{"Farm", "\"Tamsel\""}}) && p.empty() &&
                p.close();
       }},
  };
  return ops;
}

// Fresh tables in a directory of their own, named by the alias WORK.
std::unique_ptr<testsupport::TempDir> freshTables() {
  auto dir = std::make_unique<testsupport::TempDir>("faults");
  engine::settings::setWorkingDirectory(dir->path());
  EXPECT_TRUE(engine::admin::createTables(dir->path(), std::string(DBKIT_SOURCE_DIR) + "/demo/farm.tables",
                                          false))
      << engine::errorMessage();
  fill();
  return dir;
}

struct Outcome {
  bool ok;
  std::string contents;
};

Outcome runClean(const Operation& op) {
  auto dir = freshTables();
  std::unique_ptr<Blocker> blocker;
  if (op.blocker) blocker = std::make_unique<Blocker>();
  const bool ok = op.run(*dir);
  return {ok, contents()};
}

class FaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTest, EveryFailureIsReportedAndNothingIsHalfDone) {
  const Fault fault = GetParam();
  for (const auto& op : operations()) {
    SCOPED_TRACE(std::string(op.name) + ", " + engine::faults::faultName(fault));
    std::string before;
    {
      auto dir = freshTables();
      before = contents();
    }
    const Outcome clean = runClean(op);
    ASSERT_TRUE(clean.ok) << frontEnd().shown << engine::errorMessage();
    ASSERT_NE(clean.contents, before) << "the operation changes nothing";

    int failures = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE("call " + std::to_string(n));
      auto dir = freshTables();
      std::unique_ptr<Blocker> blocker;
      if (op.blocker) blocker = std::make_unique<Blocker>();
      frontEnd().shown.clear();
      engine::errorClear();
      engine::faults::arm(fault, n);
      const bool ok = op.run(*dir);
      const bool fired = engine::faults::fired();
      engine::faults::disarm();
      const std::string now = contents();
      if (!fired) {
        EXPECT_TRUE(ok) << frontEnd().shown;
        EXPECT_EQ(now, clean.contents);
        break;
      }
      if (ok) {
        // A fault the engine rode out (a busy point it could wait for, say) must still
        // leave the operation whole.
        EXPECT_EQ(now, clean.contents);
      } else {
        ++failures;
        std::string told = frontEnd().shown;
        for (const auto& e : engine::errorStack()) told += e.message + "\n";
        // A busy lock is a conflict with nobody behind it: the engine says so, and the purge
        // names the holder as unknown.
        const bool unknownHolder = told.find("(holder unknown)") != std::string::npos ||
                                   told.find("<Unknown>") != std::string::npos;
        const bool reason = told.find("(injected)") != std::string::npos ||
                            (fault == Fault::Busy && unknownHolder);
        EXPECT_TRUE(reason) << "the failure's reason was not passed on: " << told;
        EXPECT_TRUE(now == before || now == clean.contents) << now;
      }
      std::vector<std::string> faults;
      EXPECT_TRUE(engine::admin::checkTables(dir->path(), faults)) << engine::errorMessage();
      EXPECT_TRUE(faults.empty()) << faults.front();
      blocker.reset();
      EXPECT_EQ(lockList(dir->path()), "");
      if (::testing::Test::HasFailure()) return;  // one broken case says enough
    }
    EXPECT_GT(failures, 0);
  }
}

// A delete that the disk refuses inside a caller's transaction, with no savepoint to go back
// to: the transaction can then only be rolled back, so a caller that goes on and commits
// keeps nothing of it, and hears why.
TEST(FaultInTransaction, AFailedDeleteLeavesOnlyARollback) {
  auto dir = freshTables();
  const std::string before = contents();
  engine::session s = engine::session::defaultSession();
  engine::tCursor p, t;
  ASSERT_TRUE(p.open("Portion") && p.setGenFilter({{"Farm", "\"Tamsel\""}}) && p.home());
  ASSERT_TRUE(t.open("FeedTime") && t.setGenFilter({{"Farm", "\"Tamsel\""}}) && t.home());
  ASSERT_TRUE(s.beginTransaction());
  engine::faults::arm(Fault::DiskFull, 1);
  EXPECT_FALSE(p.deleteRecord());
  EXPECT_TRUE(engine::faults::fired());
  engine::faults::disarm();
  EXPECT_TRUE(t.deleteRecord()) << engine::errorMessage();
  EXPECT_FALSE(s.commitTransaction());
  EXPECT_NE(engine::errorMessage().find("(injected)"), std::string::npos) << engine::errorMessage();
  EXPECT_EQ(contents(), before);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest,
                         ::testing::Values(Fault::IoError, Fault::DiskFull, Fault::Busy,
                                           Fault::LockLost, Fault::HolderUnwritable),
                         [](const auto& info) {
                           std::string n = engine::faults::faultName(info.param);
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  engine::faults::install();  // before the first session, so that every store is wrapped
  rt::Runtime::instance().setFrontEnd(&frontEnd());
  return RUN_ALL_TESTS();
}
