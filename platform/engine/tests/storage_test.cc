// A damaged table store ends what reads it with a clear error: no partial
// result reported as a whole one, no walk without end.  The damage is made
// through SQLite itself, as a disk fault would leave it: an index that lists a
// record its table does not hold.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "engine/admin.h"
#include "engine/engine.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

using namespace engine;

namespace {

testsupport::RunResult tablectl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(DBKIT_RUN_DIR) + "/bin/tablectl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run(argv);
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// Farm's key index is swapped for another b-tree, as damage to its pages could
// leave it: `scratch` is how that b-tree is made (a table "scratch" and an
// index "scratch_key" over it), then it takes the key index's place.
void damageFarmIndex(const std::string& storePath, const std::string& scratch) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(storePath.c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE scratch (rid INTEGER PRIMARY KEY, c1, c2);" + scratch +
               "PRAGMA writable_schema = ON;"
               "UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM sqlite_schema WHERE "
               "name = 'scratch_key') WHERE name = 't1_key';"
               "DELETE FROM sqlite_schema WHERE name IN ('scratch', 'scratch_key');"
               "PRAGMA writable_schema = OFF;");
  int version = 0;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &q, nullptr);
  if (sqlite3_step(q) == SQLITE_ROW) version = sqlite3_column_int(q, 0);
  sqlite3_finalize(q);
  exec(db, "PRAGMA schema_version = " + std::to_string(version + 1));
  sqlite3_close(db);
}

TEST(StorageTest, AnIndexThatDisagreesWithItsTableEndsEveryReadWithAClearError) {
  struct Case {
    std::string what, scratch;
    bool readRefused;  // a plain read meets the damage (else only a cursor finding its place)
  };
  const Case cases[] = {
      {"lists a record its table does not hold",
       "CREATE UNIQUE INDEX scratch_key ON scratch (c1);"
       "INSERT INTO scratch SELECT rid, c1, c2 FROM t1 WHERE c1 = 'Blue';"
       "INSERT INTO scratch VALUES (1001, 'Ghost', 1);",
       true},
      {"gives its records out of order",
       "CREATE UNIQUE INDEX scratch_key ON scratch (c1 COLLATE NOCASE);"
       "INSERT INTO scratch SELECT rid, c1, c2 FROM t1;",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir("storage_test");
    ASSERT_TRUE(admin::createTablesFromText(dir.path(),
                                            "table Farm\n  field Name alpha 25\n"
                                            "  field Acres long\n  key Name\n",
                                            "tables", false));
    std::ofstream(dir / "farms.csv") << "Name,Acres\nGreen,10\nBlue,20\nalpha,30\n";
    ASSERT_EQ(tablectl({"--dir", dir.path(), "load", "Farm", dir / "farms.csv"}).exitCode, 0);
    damageFarmIndex(dir / "tables.sqlite", c.scratch);

    auto dump = tablectl({"--dir", dir.path(), "dump", "Farm"});
    if (c.readRefused) {
      EXPECT_NE(dump.exitCode, 0) << dump.out;
      EXPECT_NE(dump.err.find("damaged"), std::string::npos) << dump.err;
    }
    auto check = tablectl({"--dir", dir.path(), "check"});
    EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("t1_key"), std::string::npos) << check.out;

    // In this process: a walk that deletes as it goes (a purge's) ends with
    // the storage error, having deleted no more than there was.
    settings::setWorkingDirectory(dir.path());
    session s;
    database db;
    ASSERT_TRUE(s.open("probe") && db.open(s));
    tCursor tc;
    ASSERT_TRUE(tc.open("Farm", db));
    int steps = 0;
    EXPECT_FALSE(tc.scan([&](tCursor& cur) {
      cur.deleteRecord();
      return ++steps < 10 ? ScanStep::Loop : ScanStep::QuitLoop;
    }));
    EXPECT_LT(steps, 10);
    EXPECT_EQ(errorStack().size() > 1 ? errorStack()[1].code : errorCode(), peStorage)
        << errorMessage();
    tc.close();
    s.close();
  }
}

// Text stored by something other than the engine (an old version, a tool) that
// is not well-formed UTF-8 passes SQLite's own length test: check reads it.
TEST(StorageTest, CheckFindsTextThatIsNotUtf8) {
  testsupport::TempDir dir("storage_test");
  ASSERT_TRUE(admin::createTablesFromText(dir.path(), "table Tag\n  field Word alpha 1\n", "tags",
                                          false));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "tables.sqlite").c_str(), &db), SQLITE_OK);
  exec(db, "INSERT INTO t1 (c1) VALUES ('a'), (CAST(x'808080' AS TEXT)), (CAST(x'c3' AS TEXT))");
  sqlite3_close(db);
  auto check = tablectl({"--dir", dir.path(), "check"});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_NE(check.out.find("TAG.DB: 2 values of field Word are not valid UTF-8 text\n"),
            std::string::npos)
      << check.out;
}

}  // namespace
