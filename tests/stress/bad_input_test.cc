// Bad input across the system, as tables of cases: a damaged table store, definitions and
// CSV files with garbage, names and values with every special character, and files that are
// not modules.  Each must give a clear error and lose nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/admin.h"
#include "harness.h"
#include "purge/cascora.h"
#include "rt/rt.h"

namespace {

namespace fs = std::filesystem;
using namespace stress;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string quoted(const std::string& v) { return "\"" + v + "\""; }

std::string stackText() {
  std::string out;
  for (const auto& e : engine::errorStack()) out += e.message + "\n";
  return out;
}

class QuietFrontEnd : public rt::FrontEnd {
 public:
  std::vector<std::string> boxes;
  std::string box(rt::BoxKind kind, const std::string& title, const std::string& text) override {
    boxes.push_back(title + ": " + text);
    return kind == rt::BoxKind::Question || kind == rt::BoxKind::YesNoCancel ? "Yes" : "OK";
  }
  void showErrors(const std::vector<engine::ErrorEntry>&) override {}
  void status(const std::string&) override {}
  void formChanged(rt::Form&, rt::FormChange) override {}
};

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("bad_input");
    makeDemoTables(dir_);
    engine::errorClear();
  }
  void TearDown() override {
    engine::settings::setWorkingDirectory("/");
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string dir_;
};

// The store file damaged in four ways.  Every tool and cursor reports the damage instead of
// crashing or answering from nothing, and none of them writes over what is left of the file.
TEST_F(BadInputTest, DamagedStoreIsReportedAndLeftAsItIs) {
  const std::string store = dir_ + "/tables.sqlite";
  ASSERT_TRUE(fs::exists(store));
  const std::string good = readFile(store);
  ASSERT_GT(good.size(), 8192u);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"truncated to half", [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"truncated inside its header", [](std::string b) { return b.substr(0, 60); }},
      {"header overwritten", [](std::string b) { return b.replace(0, 100, 100, '\x5a'); }},
      {"pages overwritten past the first",
       [](std::string b) { return b.replace(4096, b.size() - 8192, b.size() - 8192, '\xa5'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = c.damage(good);
    fs::remove(dir_ + "/tables.sqlite-wal");
    fs::remove(dir_ + "/tables.sqlite-shm");
    writeFile(store, damaged);

    const Output check = tablectl(dir_, {"check"});
    EXPECT_NE(check.exitCode, 0) << check.text;
    EXPECT_FALSE(check.text.empty());
    const Output dump = tablectl(dir_, {"dump", "Farm"});
    EXPECT_EQ(dump.exitCode, 1) << dump.text;
    EXPECT_TRUE(dump.text.starts_with("tablectl: ")) << dump.text;

    engine::settings::setWorkingDirectory(dir_);
    // A session of its own, ended before the next case swaps the files: a
    // session left open would rightly see its log vanish under it.
    engine::session probe;
    engine::database db;
    ASSERT_TRUE(probe.open("probe") && db.open(probe));
    engine::tCursor tc;
    const bool opened = tc.open("Farm", db) && tc.nRecords() >= 0 && tc.home();
    if (!opened) {
      EXPECT_NE(engine::errorCode(), engine::peOK);
      EXPECT_FALSE(stackText().empty());
    }
    tc.close();
    probe.close();
    engine::settings::setWorkingDirectory("/");
    EXPECT_TRUE(readFile(store) == damaged) << "the damaged store was written to";
  }
  // Put back whole, the store is sound again: nothing was lost on the way.
  fs::remove(dir_ + "/tables.sqlite-wal");
  fs::remove(dir_ + "/tables.sqlite-shm");
  writeFile(store, good);
  EXPECT_EQ(tablectl(dir_, {"check"}).exitCode, 0);
}

// Definitions with garbage: refused with the file and line at fault, and no table made,
// replaced or emptied, also when good statements come before the bad one.
TEST_F(BadInputTest, GarbageDefinitionNamesItsLineAndChangesNothing) {
  struct Case {
    const char* text;
    int line;
    bool replace;
  };
  const std::vector<Case> cases = {
      {"table Barn\n  field Name text\n", 2, false},
      {"field Name alpha 25\n", 1, false},
      {"table Barn\n  field Name alpha 0\n", 2, false},
      {"table Barn\n  field Name alpha 99999999999999999999\n", 2, false},
      {"table Barn\n  field Name alpha 25\n  key Nope\n", 3, false},
      {"table Barn\n  field Name alpha 25\n  field NAME long\n", 3, false},
      // Constraints are resolved once every table is read: the line is the table's.
      {"table Barn\n  field Farm alpha 25\n  refint R (Farm) references Nowhere (Name)\n", 1,
       false},
      {"table Barn\n  field Kind alpha 5 in \"A\", \n", 2, false},
      {"table Barn\n  field Kind alpha 5 in \"A\n", 2, false},
      {"table Good\n  field A alpha 5\ntable Bad\n  field B long\n  key C\n", 5, false},
      {"table Farm\n  field Name alpha 25\n  \x01\xff\xfe garbage\n", 3, true},
      {"table Farm\n  field Name alpha 25\n  key Name\nbogus\n", 4, true},
      {"table Farm\n  field Name alpha 25\n  key Name\n", 1, false},  // exists already
  };
  const Snapshot before = snapshot(dir_);
  const std::string tables = tablectl(dir_, {"list"}).text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = dir_ + "/bad.tables";
    writeFile(file, c.text);
    std::vector<std::string> args = {"create"};
    if (c.replace) args.push_back("--replace");
    args.push_back(file);
    const Output out = tablectl(dir_, args);
    EXPECT_EQ(out.exitCode, 1) << out.text;
    EXPECT_TRUE(out.text.starts_with("tablectl: " + file + ":" + std::to_string(c.line) + ": "))
        << out.text;
    EXPECT_EQ(tablectl(dir_, {"list"}).text, tables);
  }
  EXPECT_EQ(snapshot(dir_), before);
  EXPECT_EQ(tablectl(dir_, {"check"}).exitCode, 0);
}

// CSV files with garbage: refused with the line at fault, and not one of their records
// added (a load is all or nothing).
TEST_F(BadInputTest, GarbageCsvNamesItsLineAndAddsNothing) {
  struct Case {
    const char* table;
    std::string csv;
    int line;
  };
  const std::vector<Case> cases = {
      {"Farm", "Name,Acres\nNew Farm,forty\n", 2},
      {"Farm", "Name,Bogus\nNew Farm,1\n", 1},
      {"Farm", "Name,Acres\n\"Unclosed,5\n", 2},
      {"Farm", "Name,Acres\nNew Farm,1,extra\n", 2},
      {"Farm", "Name\nNew Farm\n" + std::string(26, 'x') + "\n", 3},
      {"Farm", "Name,Acres\nNew Farm,99999999999\n", 2},
      {"Farm", "Name\nNew Farm\nTamsel's Farm\n", 3},  // a key already in the table
      {"Farm", "Name\nNew Farm\nNew Farm\n", 3},       // the file repeats a key
      {"Feed", "Farm,Name,Frequency,No_Per_Freq\nTamsel's Farm,Bessie,Hourly,1\n", 2},
      {"Feed", "Farm,Name,Frequency,No_Per_Freq\nTamsel's Farm,Bessie,Daily,70000\n", 2},
      {"Animal", "Farm,Name\nTamsel's Farm,Rex\nNo Such Farm,Rex\n", 3},
      {"FeedTime",
       "Farm,Name,Frequency,No_Per_Freq,When\nTamsel's Farm,Bessie,Daily,2,2024-02-30 06:00:00\n",
       2},
      {"Farm", std::string("\x00\x01\xff\xfe", 4), 1},
  };
  const Snapshot before = snapshot(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    const std::string file = dir_ + "/bad.csv";
    writeFile(file, c.csv);
    const Output out = tablectl(dir_, {"load", c.table, file});
    EXPECT_EQ(out.exitCode, 1) << out.text;
    EXPECT_NE(out.text.find(file + ":" + std::to_string(c.line) + ":"), std::string::npos)
        << out.text;
  }
  EXPECT_EQ(snapshot(dir_), before);
  EXPECT_EQ(tablectl(dir_, {"check"}).exitCode, 0);
}

// Farm names with every special character: stored and read back exactly, found by a filter
// exactly (the filter words are data), carried through a dump and a load, and purged with
// exactly their own details.
TEST_F(BadInputTest, SpecialCharactersAreDataEverywhere) {
  const std::vector<std::string> names = {
      "O'Neil \"Big\" Farm, Ltd.",
      "Blank",
      "\"Blank\"",
      "a:b:c",
      "..",
      "Farm\"; DROP TABLE Farm; --",
      "100% _any_ *?[x]",
      "back\\slash",
      " padded ",
      "\"",
      "Ünïcødé Färm",
  };
  engine::settings::setWorkingDirectory(dir_);
  std::vector<std::string> stored;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    engine::tCursor farm, animal;
    ASSERT_TRUE(farm.open("Farm") && animal.open("Animal"));
    const bool ok = farm.insertRecord() && farm.setField("Name", name) && farm.postRecord();
    farm.endEdit();
    if (!ok) {
      // A value the table refuses (its language is ASCII) is refused clearly.
      EXPECT_EQ(engine::errorStack().back().code, engine::peFieldValue) << stackText();
      continue;
    }
    ASSERT_TRUE(animal.insertRecord() && animal.setField("Farm", name) &&
                animal.setField("Name", name) && animal.postRecord())
        << stackText();
    animal.endEdit();
    stored.push_back(name);
  }
  EXPECT_GE(stored.size(), names.size() - 1);

  for (const auto& name : stored) {
    SCOPED_TRACE(name);
    engine::tCursor tc;
    ASSERT_TRUE(tc.open("Farm") && tc.setGenFilter({{"Name", quoted(name)}}));
    EXPECT_EQ(tc.nRecords(), 1);
    EXPECT_EQ(tc.field("Name").asString(), name);
    engine::tCursor an;
    ASSERT_TRUE(an.open("Animal") &&
                an.setGenFilter({{"Farm", quoted(name)}, {"Name", quoted(name)}}));
    EXPECT_EQ(an.nRecords(), 1);
  }
  {
    engine::tCursor tc;
    ASSERT_TRUE(tc.open("Farm") && tc.setGenFilter({{"Name", "Blank"}}));
    EXPECT_EQ(tc.nRecords(), 0) << "the word Blank matched a farm by that name";
  }

  // Dump and load into a fresh copy of the tables: the same records come back.
  const std::string copy = makeTempDir("bad_input_copy");
  ASSERT_EQ(tablectl(copy, {"create", kSourceDir + "/demo/farm.tables"}).exitCode, 0);
  for (const char* t : {"Farm", "Animal"}) {
    const Output dump = tablectl(dir_, {"dump", t});
    ASSERT_EQ(dump.exitCode, 0) << dump.text;
    writeFile(copy + "/" + t + ".csv", dump.text);
    const Output load = tablectl(copy, {"load", t, copy + "/" + t + ".csv"});
    EXPECT_EQ(load.exitCode, 0) << load.text;
    EXPECT_EQ(tablectl(copy, {"dump", t}).text, dump.text);
  }
  fs::remove_all(copy);

  // Each purge takes its own farm and animal and nothing else.
  QuietFrontEnd fe;
  rt::Runtime::instance().setFrontEnd(&fe);
  rt::library lb;
  ASSERT_TRUE(lb.open(kRunDir + "/demo/Cascora")) << stackText();
  for (const auto& name : stored) {
    SCOPED_TRACE(name);
    const Snapshot before = snapshot(dir_);
    engine::tCursor tc;
    ASSERT_TRUE(tc.open("Farm") && tc.setGenFilter({{"Name", quoted(name)}}) && tc.home());
    EXPECT_TRUE(lb.call<purge::CascoraTCSig>("cascoraTC", tc, false, false));
    tc.close();
    Snapshot expected = before;
    expected.erase(RecordKey{"Farm", {name}});
    expected.erase(RecordKey{"Animal", {name, name}});
    EXPECT_EQ(snapshot(dir_), expected);
  }
  lb.close();
  EXPECT_EQ(tablectl(dir_, {"check"}).exitCode, 0);
}

// Table and field names that are not names: a clear error, and the tables are untouched.
TEST_F(BadInputTest, MalformedTableAndFieldNamesAreRefused) {
  engine::settings::setWorkingDirectory(dir_);
  const Snapshot before = snapshot(dir_);
  for (const std::string name : {"Farm\"; DROP TABLE Farm; --", "../../etc/passwd", ":NOALIAS:Farm",
                                 "Farm.DB.bak", "", "Far*", "Farm\nAnimal"}) {
    SCOPED_TRACE(name);
    engine::tCursor tc;
    EXPECT_FALSE(tc.open(name));
    EXPECT_TRUE(engine::errorCode() != engine::peOK && !engine::errorMessage().empty());
    const Output dump = tablectl(dir_, {"dump", name});
    EXPECT_EQ(dump.exitCode, 1) << dump.text;
    EXPECT_TRUE(dump.text.starts_with("tablectl: ")) << dump.text;
  }
  for (const std::string field : {"Name\"; --", "Nope", "", "Name Name"}) {
    SCOPED_TRACE(field);
    engine::tCursor tc;
    ASSERT_TRUE(tc.open("Farm"));
    EXPECT_FALSE(tc.setGenFilter({{field, "x"}}));
    EXPECT_EQ(engine::errorStack().back().code, engine::peNoSuchField) << stackText();
    EXPECT_EQ(tc.nRecords(), 4) << "a refused filter narrowed the cursor";
  }
  EXPECT_EQ(snapshot(dir_), before);
}

// Files that are not modules, in the places of a form and a library: refused with a clear
// error that names the file, never a crash, and the file stays as it was.
TEST_F(BadInputTest, FilesThatAreNotModulesAreRefused) {
  const std::string demo = kRunDir + "/demo/";
  const std::string progrelle = readFile(demo + "Progrelle.form");
  ASSERT_FALSE(progrelle.empty());
  struct Case {
    const char* file;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"Text.form", "this is not a form\n"},
      {"Empty.form", ""},
      {"Truncated.form", progrelle.substr(0, 16384)},  // cut inside its code
      {"Header.form", progrelle.substr(0, 64)},
      {"Library.form", readFile(demo + "Cascora.library")},            // a module of another kind
      {"Engine.form", readFile(kRunDir + "/lib/libdbkit_engine.so")},  // no entry point
      {"Text.library", "not a library either"},
      {"Form.library", readFile(demo + "Notelle.form")},
  };
  QuietFrontEnd fe;
  rt::Runtime::instance().setFrontEnd(&fe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_ + "/" + c.file;
    writeFile(path, c.bytes);
    if (fs::path(path).extension() == ".form") {
      // Through formrun, as a user would open it: exit 1 and the error in the transcript.
      const std::string transcript = dir_ + "/transcript.txt";
      const Output out = run({kRunDir + "/bin/formrun", "--headless", "--transcript", transcript,
                              "--workdir", dir_, path});
      EXPECT_EQ(out.exitCode, 1) << out.text;
      const std::string lines = readFile(transcript);
      EXPECT_NE(lines.find("error peModule \""), std::string::npos) << lines;
      EXPECT_NE(lines.find(c.file), std::string::npos) << lines;
    } else {
      rt::library lb;
      EXPECT_FALSE(lb.open(path));
      EXPECT_EQ(engine::errorStack().back().code, engine::peModule) << stackText();
      EXPECT_NE(stackText().find(c.file), std::string::npos) << stackText();
      EXPECT_FALSE(lb.isAssigned());
    }
    EXPECT_TRUE(readFile(path) == c.bytes) << "the file was changed";
  }
  EXPECT_TRUE(readFile(demo + "Progrelle.form") == progrelle);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
