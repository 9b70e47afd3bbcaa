// Tests of the table engine over real SQLite stores in temporary directories;
// other users are child processes (peer.h).
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/admin.h"
#include "peer.h"
#include "testsupport/process.h"
#include "testsupport/server.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using namespace engine;
using enginetest::Peer;

namespace {

const char* kTables = R"(
table Farm
  field Name alpha 25
  field Acres long
  key Name
table Animal
  field Farm alpha 25
  field Name alpha 25
  field Type alpha 15
  key Farm, Name
  index Type on Type nocase
  refint FarmAnimal (Farm) references Farm (Name)
table Note                         # unkeyed, free text
  field Text alpha 40
  field Farm alpha 25
  index Text on Text nocase
  index ByFarm on Farm
table Staff                        # refers to itself
  field Id long
  field Boss long
  key Id
  refint StaffBoss (Boss) references Staff (Id)
table Farm_bk
  field Name alpha 25
  field Acres long
  key Name
)";

std::string stackText() {
  std::string out;
  for (const auto& e : errorStack()) out += std::to_string(e.code) + " " + e.message + "; ";
  return out;
}

// The specific code of the latest failure (the entry below peTCursorErr).
int specificCode() {
  auto s = errorStack();
  if (s.empty()) return peOK;
  return s[0].code == peTCursorErr && s.size() > 1 ? s[1].code : s[0].code;
}
std::string specificMessage() {
  auto s = errorStack();
  if (s.empty()) return "";
  return s[0].code == peTCursorErr && s.size() > 1 ? s[1].message : s[0].message;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTempDir("engine_test");
    testsupport::useTestBackend(dir_);
    ASSERT_TRUE(admin::createTablesFromText(dir_, kTables, "tables", false)) << errorMessage();
    settings::setWorkingDirectory(dir_);
    settings::setNetworkUserName("alice");
    settings::setRecordLockLimit(255);
    setRetryPeriod(0);
    errorTrapOnWarnings(false);
    errorClear();
  }
  void TearDown() override {
    session::defaultSession().close();
    fs::remove_all(dir_);
  }

  void add(const std::string& table, const std::vector<Value>& values) {
    tCursor tc;
    ASSERT_TRUE(tc.open(table)) << stackText();
    ASSERT_TRUE(tc.insertRecord());
    auto f = tc.fields();
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_TRUE(tc.setField(f[i].name, values[i])) << stackText();
    ASSERT_TRUE(tc.postRecord()) << stackText();
  }
  // Field 1..n of every visible record, "a|b" per record.
  std::vector<std::string> rows(tCursor& tc) {
    std::vector<std::string> out;
    tc.scan([&](tCursor& c) {
      std::string r;
      for (size_t i = 1; i <= c.fields().size(); ++i)
        r += (i > 1 ? "|" : "") + c.field(i).asString();
      out.push_back(r);
      return ScanStep::Loop;
    });
    return out;
  }
  std::vector<std::string> rows(const std::string& table) {
    tCursor tc;
    EXPECT_TRUE(tc.open(table));
    return rows(tc);
  }
  void farms(std::initializer_list<const char*> names) {
    for (const char* n : names) add("Farm", {n, 10});
  }

  // The record ids a cursor's scan meets, in its order.
  static std::vector<std::int64_t> idsIn(tCursor& c) {
    std::vector<std::int64_t> ids;
    c.scan([&](tCursor& at) {
      ids.push_back(at.recordId());
      return ScanStep::Loop;
    });
    return ids;
  }

  std::string dir_;
};

// --- Values and fields -----------------------------------------------------------

TEST(ValueTest, TextForms) {
  EXPECT_EQ(Value(0.1).asString(), "0.1");
  EXPECT_EQ(Value(1e21).asString(), "1e+21");
  EXPECT_EQ(Value(std::int64_t{-7}).asString(), "-7");
  EXPECT_EQ(Value().asString(), "");
  EXPECT_FALSE(Value() == Value(""));
  EXPECT_TRUE(Value(2) == Value(2.0));
  EXPECT_EQ(Timestamp::parse("2024-02-29 23:59:59")->toString(), "2024-02-29 23:59:59");
  EXPECT_EQ(Timestamp::parse("2024-03-01")->toString(), "2024-03-01 00:00:00");
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-01-01 24:00:00", "2024-1-1", "x"}) {
    EXPECT_FALSE(Timestamp::parse(bad)) << bad;
  }
}

TEST(ErrorNamesTest, CodesAreNamedByTheirOwnNames) {
  std::string name;
  for (const auto& [code, want] : std::vector<std::pair<int, std::string>>{
           {peOK, "peOK"}, {peKeyViol, "peKeyViol"}, {peMasterMissing, "peMasterMissing"},
           {peArgument, "peArgument"}}) {
    ASSERT_TRUE(constantValuetoName("errors", code, name)) << want;
    EXPECT_EQ(name, want);
  }
  name = "untouched";
  EXPECT_FALSE(constantValuetoName("Errors", 19, name));  // a gap between the two groups
  EXPECT_FALSE(constantValuetoName("Colors", peKeyViol, name));
  EXPECT_EQ(name, "untouched");
}

TEST_F(EngineTest, ValuesThatDoNotFitAreRefusedAndNothingIsStored) {
  ASSERT_TRUE(admin::createTablesFromText(dir_, R"(
table Types
  field A alpha 3 in "ab", "abc"
  field L long
  field S short
  field N number
  field T timestamp
  field B logical
  field W alpha 2
)",
                                          "types", false));
  struct Case {
    const char* field;
    Value in;
    bool fits;
    std::string stored;
  };
  const Case cases[] = {
      {"A", "abc", true, "abc"},
      {"A", "abcd", false, ""},
      {"A", "zz", false, ""},
      {"A", "", true, ""},
      {"L", 2147483647, true, "2147483647"},
      {"L", std::int64_t{2147483648}, false, ""},
      {"L", "12", true, "12"},
      {"L", "+5", true, "5"},
      {"L", " 7 ", true, "7"},
      {"L", "1 2", false, ""},
      {"L", 1.5, false, ""},
      {"S", 32767, true, "32767"},
      {"S", -32769, false, ""},
      {"N", "2.5", true, "2.5"},
      {"N", "two", false, ""},
      {"T", "2024-05-06 07:08:09", true, "2024-05-06 07:08:09"},
      {"T", "2024-02-30", false, ""},
      {"B", "True", true, "True"},
      {"B", "maybe", false, ""},
      // Characters, not bytes, and only well-formed UTF-8.
      {"W", "i\xc3\xab", true, "i\xc3\xab"},
      {"W", "Zo\xc3\xab", false, ""},
      {"W", std::string(300, '\x80'), false, ""},  // continuation bytes alone
      {"W", "\xc3", false, ""},                    // cut short
      {"W", "\xe0\x80\x80", false, ""},            // overlong
      {"W", "\xed\xa0\x80", false, ""},            // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.in.asString());
    tCursor tc;
    ASSERT_TRUE(tc.open("Types"));
    ASSERT_TRUE(tc.insertRecord());
    EXPECT_EQ(tc.setField(c.field, c.in), c.fits);
    if (!c.fits) {
      EXPECT_EQ(specificCode(), peFieldValue);
      EXPECT_NE(specificMessage().find(c.field), std::string::npos) << specificMessage();
      EXPECT_EQ(errorCode(), peTCursorErr);
      EXPECT_LT(specificMessage().size(), 300u) << "quotes a short prefix of the value";
      continue;
    }
    ASSERT_TRUE(tc.postRecord()) << stackText();
    EXPECT_EQ(tc.field(c.field).asString(), c.stored);
    EXPECT_TRUE(tc.deleteRecord());
  }
  tCursor tc;
  ASSERT_TRUE(tc.open("Types"));
  EXPECT_EQ(tc.nRecords(), 0);
}

// The one rule for text: what the engine, the run time and the desktop take.
TEST(ValueTest, TextBecomesAValueOfTheFieldsType) {
  struct Case {
    FieldType type;
    const char* text;
    const char* value;  // as asString() shows it; null when refused
  };
  const Case cases[] = {
      {FieldType::Alpha, " as typed ", " as typed "}, {FieldType::Alpha, "", ""},
      {FieldType::LongInt, "+5", "5"},                {FieldType::LongInt, " -7\t", "-7"},
      {FieldType::ShortInt, "  ", ""},                {FieldType::LongInt, "+-5", nullptr},
      {FieldType::LongInt, "5.0", nullptr},           {FieldType::LongInt, "99999999999999999999", nullptr},
      {FieldType::Number, "+2.5", "2.5"},             {FieldType::Number, "-1e3", "-1000"},
      {FieldType::Number, "inf", nullptr},            {FieldType::Number, "2,5", nullptr},
      {FieldType::Timestamp, " 2024-03-01 ", "2024-03-01 00:00:00"},
      {FieldType::Timestamp, "2024-02-30", nullptr},  {FieldType::Logical, " yes", "True"},
      {FieldType::Logical, "FALSE", "False"},         {FieldType::Logical, "maybe", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = "untouched";
    std::string problem;
    EXPECT_EQ(valueFromText(c.type, c.text, v, problem), c.value != nullptr);
    if (c.value != nullptr) {
      EXPECT_EQ(v.asString(), c.value);
      EXPECT_EQ(v.isBlank(), std::string(c.value).empty());
    } else {
      EXPECT_EQ(v.asString(), "untouched");
      EXPECT_FALSE(problem.empty());
    }
  }
}

// --- Keys, order, positions ----------------------------------------------------------

TEST_F(EngineTest, KeyOrderKeyViolationsAndPositions) {
  farms({"Cedar", "Apple", "Birch"});
  tCursor tc;
  ASSERT_TRUE(tc.open("Farm"));
  EXPECT_EQ(rows(tc), (std::vector<std::string>{"Apple|10", "Birch|10", "Cedar|10"}));
  ASSERT_TRUE(tc.insertRecord());
  ASSERT_TRUE(tc.setField("Name", "Birch"));
  EXPECT_FALSE(tc.postRecord());
  EXPECT_EQ(specificCode(), peKeyViol);
  ASSERT_TRUE(tc.cancelEdit());
  // Positions: recNo, atLast, moveToRecord, ends.
  ASSERT_TRUE(tc.moveToRecord(2));
  EXPECT_EQ(tc.field("Name").asString(), "Birch");
  EXPECT_EQ(tc.recNo(), 2);
  EXPECT_FALSE(tc.atLast());
  ASSERT_TRUE(tc.nextRecord());
  EXPECT_TRUE(tc.atLast());
  EXPECT_FALSE(tc.nextRecord());
  EXPECT_TRUE(tc.eot());
  EXPECT_FALSE(tc.moveToRecord(4));
  EXPECT_EQ(specificCode(), peOutOfRange);
  EXPECT_EQ(tc.nRecords(), 3);
  // Straight to the end of a cursor just opened, or just filtered.
  tCursor fresh;
  ASSERT_TRUE(fresh.open("Farm") && fresh.end());
  EXPECT_EQ(fresh.field("Name").asString(), "Cedar");
  EXPECT_EQ(fresh.recNo(), 3);
  ASSERT_TRUE(fresh.setGenFilter({{"Name", "\"Apple\""}}) && fresh.end());
  EXPECT_EQ(fresh.field("Name").asString(), "Apple");
  EXPECT_TRUE(fresh.atLast());
  ASSERT_TRUE(fresh.setGenFilter({{"Name", "\"Oak\""}}) && fresh.end());
  EXPECT_TRUE(fresh.eot());
}

TEST_F(EngineTest, ACursorStaysOnItsRecordWhenOthersAreDeleted) {
  farms({"A1", "A2", "A3", "A4"});
  tCursor stay, killer;
  ASSERT_TRUE(stay.open("Farm") && stay.moveToRecord(3));
  ASSERT_TRUE(killer.open("Farm") && killer.moveToRecord(1) && killer.deleteRecord());
  EXPECT_EQ(stay.field("Name").asString(), "A3");
  EXPECT_EQ(stay.recNo(), 2);
  // Deleting through the cursor itself moves it to the next record.
  ASSERT_TRUE(stay.deleteRecord());
  EXPECT_EQ(stay.field("Name").asString(), "A4");
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"A2|10", "A4|10"}));
}

// A cursor attached to another's new record stands on that record, never on the
// one the other stood on before the insert.
TEST_F(EngineTest, ACursorAttachedToANewRecordStandsOnItOncePosted) {
  farms({"A1", "A2"});
  tCursor shown;
  ASSERT_TRUE(shown.open("Farm") && shown.moveToRecord(1));
  const std::int64_t a1 = shown.recordId();
  EXPECT_NE(a1, 0);
  ASSERT_TRUE(shown.insertRecord());
  EXPECT_EQ(shown.recordId(), 0);
  tCursor attached;
  ASSERT_TRUE(attached.attach(shown));
  EXPECT_EQ(attached.recordId(), 0);
  EXPECT_FALSE(attached.lockRecord());
  EXPECT_EQ(specificCode(), peNoCurrentRecord);
  EXPECT_FALSE(attached.deleteRecord());
  ASSERT_TRUE(shown.setField("Name", "A0") && shown.setField("Acres", 5) && shown.postRecord());
  EXPECT_EQ(attached.field("Name").asString(), "A0");
  EXPECT_EQ(attached.recordId(), shown.recordId());
  ASSERT_TRUE(attached.lockRecord() && attached.deleteRecord()) << stackText();
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"A1|10", "A2|10"}));

  // A new record dropped instead leaves the attached cursor on none.
  ASSERT_TRUE(shown.moveToRecord(1) && shown.insertRecord());
  tCursor dropped;
  ASSERT_TRUE(dropped.attach(shown));
  ASSERT_TRUE(shown.cancelEdit());
  EXPECT_EQ(dropped.recordId(), 0);
  EXPECT_EQ(shown.recordId(), a1);
  // A record another cursor deletes is seen to have gone.
  tCursor killer;
  ASSERT_TRUE(killer.attach(shown) && killer.deleteRecord());
  EXPECT_NE(shown.recordId(), a1);
}

// --- Referential integrity ------------------------------------------------------------

TEST_F(EngineTest, ReferentialIntegrityRefusesBothWays) {
  farms({"Green"});
  add("Animal", {"Green", "Daisy", "Cow"});
  // A detail whose master is missing.
  tCursor an;
  ASSERT_TRUE(an.open("Animal") && an.insertRecord());
  ASSERT_TRUE(an.setField("Farm", "Nowhere") && an.setField("Name", "X"));
  EXPECT_FALSE(an.postRecord());
  EXPECT_EQ(specificCode(), peMasterMissing);
  ASSERT_TRUE(an.cancelEdit());
  // A blank link field refers to no master, so it is not checked.
  ASSERT_TRUE(an.insertRecord() && an.setField("Name", "Stray") && an.postRecord()) << stackText();
  // A master with details: refused, the lock dropped, nothing changed.
  tCursor farm;
  ASSERT_TRUE(farm.open("Farm") && farm.edit() && farm.lockRecord());
  EXPECT_FALSE(farm.deleteRecord());
  EXPECT_EQ(specificCode(), peDetailRecordsExist);
  EXPECT_EQ(errorCode(), peTCursorErr);
  EXPECT_FALSE(farm.hasRecordLock());
  EXPECT_EQ(rows("Farm").size(), 1u);
  // Changing the master's link field while details refer to it is refused too.
  ASSERT_TRUE(farm.setField("Name", "Blue"));
  EXPECT_FALSE(farm.postRecord());
  EXPECT_EQ(specificCode(), peDetailRecordsExist);
  ASSERT_TRUE(farm.cancelEdit());
  EXPECT_EQ(farm.field("Name").asString(), "Green");
  // Once the details are gone the master goes.
  tCursor daisy;
  ASSERT_TRUE(daisy.open("Animal"));
  ASSERT_TRUE(daisy.setGenFilter({{"Farm", "\"Green\""}}) && daisy.empty());
  EXPECT_TRUE(farm.deleteRecord()) << stackText();
}

TEST_F(EngineTest, ATableMayReferToItself) {
  add("Staff", {1, 1});  // its own boss
  add("Staff", {2, 1});
  tCursor tc;
  ASSERT_TRUE(tc.open("Staff"));
  ASSERT_TRUE(tc.moveToRecord(1));
  EXPECT_FALSE(tc.deleteRecord());  // 2 still refers to 1
  EXPECT_EQ(specificCode(), peDetailRecordsExist);
  // Inside a transaction too the refused delete changes nothing, and the transaction goes on.
  session s = session::defaultSession();
  ASSERT_TRUE(s.beginTransaction());
  ASSERT_TRUE(tc.moveToRecord(1));
  EXPECT_FALSE(tc.deleteRecord());
  EXPECT_EQ(specificCode(), peDetailRecordsExist);
  ASSERT_TRUE(s.commitTransaction()) << stackText();
  EXPECT_EQ(rows("Staff"), (std::vector<std::string>{"1|1", "2|1"}));
  ASSERT_TRUE(tc.moveToRecord(2) && tc.deleteRecord());
  ASSERT_TRUE(tc.moveToRecord(1) && tc.deleteRecord()) << stackText();  // refers only to itself
  add("Staff", {5, 5});
  tCursor bad;
  ASSERT_TRUE(bad.open("Staff") && bad.insertRecord() && bad.setField("Id", 6) &&
              bad.setField("Boss", 7));
  EXPECT_FALSE(bad.postRecord());
  EXPECT_EQ(specificCode(), peMasterMissing);
}

TEST_F(EngineTest, EnumRefIntStructRows) {
  tCursor an, ri;
  ASSERT_TRUE(an.open("Animal") && an.enumRefIntStruct(ri));
  EXPECT_EQ(rows(ri), (std::vector<std::string>{"Y|Y|" + std::string(fs::canonical(dir_)) +
                                                "/FARM.DB|Farm|Name|FarmAnimal"}));
  tCursor farm, fri;
  ASSERT_TRUE(farm.open("Farm") && farm.enumRefIntStruct(fri));
  ASSERT_TRUE(fri.setGenFilter({{"infoHeader", "Y"}, {"Slave", "Blank"}}));
  EXPECT_EQ(fri.cCount(1), 1);
  EXPECT_EQ(fri.field("OtherTable").asString(), std::string(fs::canonical(dir_)) + "/ANIMAL.DB");
  EXPECT_EQ(fri.field("aiOthTabField").asString(), "Farm");
}

// --- Filters --------------------------------------------------------------------------

TEST_F(EngineTest, FiltersMatchExactlyWhateverTheIndex) {
  const std::vector<std::string> texts = {"a\"b", "x,y", "Blank", "\"quoted\"", "Case", "case",
                                          "a.b",  ">5",  "*",     "@",          "a b",  "'"};
  for (const auto& t : texts) add("Note", {t, "F"});
  add("Note", {Value(), "F"});
  for (const auto& t : texts) {
    for (const char* index : std::vector<const char*>{"Text", "ByFarm", nullptr}) {
      SCOPED_TRACE(t + " via " + (index ? index : "no index"));
      tCursor tc;
      ASSERT_TRUE(tc.open("Note"));
      Criteria c = {{"text", "\"" + t + "\""}};
      ASSERT_TRUE(index ? tc.setGenFilter(index, c) : tc.setGenFilter(c)) << stackText();
      EXPECT_EQ(rows(tc), (std::vector<std::string>{t + "|F"}));
    }
  }
  tCursor tc;
  ASSERT_TRUE(tc.open("Note"));
  ASSERT_TRUE(tc.setGenFilter({{"Text", "Blank"}}));
  EXPECT_EQ(rows(tc), (std::vector<std::string>{"|F"}));
  EXPECT_FALSE(tc.setGenFilter("NoSuchIndex", {{"Text", "x"}}));
  EXPECT_EQ(specificCode(), peNoSuchIndex);
  EXPECT_FALSE(tc.setGenFilter("", {{"Text", "x"}}));  // Note has no key
  EXPECT_FALSE(tc.setGenFilter({{"Nope", "x"}}));
  EXPECT_EQ(specificCode(), peNoSuchField);
  tCursor farm;
  ASSERT_TRUE(farm.open("Farm"));
  EXPECT_FALSE(farm.setGenFilter({{"Acres", "\"ten\""}}));
  EXPECT_EQ(specificCode(), peBadFilter);
}

TEST_F(EngineTest, EmptyDeletesExactlyTheVisibleRecords) {
  farms({"Green", "Blue"});
  add("Animal", {"Green", "A", "Cow"});
  add("Animal", {"Green", "B", "Pig"});
  add("Animal", {"Blue", "C", "Cow"});
  tCursor tc;
  ASSERT_TRUE(tc.open("Animal"));
  ASSERT_TRUE(tc.setGenFilter("FarmAnimal", {{"Farm", "\"Green\""}}));
  EXPECT_EQ(tc.cCount(1), 2);
  longInt removed = 0;
  ASSERT_TRUE(tc.empty(removed));
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(rows("Animal"), (std::vector<std::string>{"Blue|C|Cow"}));
  ASSERT_TRUE(tc.empty(removed));
  EXPECT_EQ(removed, 0);
}

// The details of a whole set are looked for at once, among the set that the filter lets
// through only, with or without a table lock.
TEST_F(EngineTest, EmptyRefusesASetOfMastersOnlyWhenOneOfThemHasDetails) {
  farms({"Green", "Blue", "Red"});
  add("Animal", {"Green", "A", "Cow"});
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "table locked" : "no table lock");
    tCursor tc;
    ASSERT_TRUE(tc.open("Farm"));
    if (locked) ASSERT_TRUE(tc.lock("Write")) << stackText();
    EXPECT_FALSE(tc.empty());
    EXPECT_EQ(specificCode(), peDetailRecordsExist);
    EXPECT_NE(specificMessage().find("(FarmAnimal)"), std::string::npos) << specificMessage();
    ASSERT_TRUE(tc.setGenFilter({{"Name", locked ? "\"Red\"" : "\"Blue\""}}));
    longInt removed = 0;
    ASSERT_TRUE(tc.empty(removed)) << stackText();
    EXPECT_EQ(removed, 1);
  }
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Green|10"}));
}

// Emptying under a table lock still refuses a set whose records have details, or one that
// holds a record another cursor of the session has locked; it changes nothing then.
TEST_F(EngineTest, EmptyUnderATableLockRefusesWhatCannotGo) {
  farms({"Green", "Blue"});
  add("Animal", {"Green", "A", "Cow"});
  add("Animal", {"Blue", "C", "Cow"});
  add("Note", {"hay", "Green"});
  add("Note", {"oats", "Blue"});
  add("Staff", {1, 1});  // its own boss
  add("Staff", {2, 1});
  tCursor farm, note, locker, staff;
  // Inside a transaction, which goes on after each refusal.
  session s = session::defaultSession();
  ASSERT_TRUE(s.beginTransaction());
  ASSERT_TRUE(farm.open("Farm") && farm.lock("Exclusive")) << stackText();
  ASSERT_TRUE(farm.setGenFilter({{"Name", "\"Green\""}}));
  EXPECT_FALSE(farm.empty());
  EXPECT_EQ(specificCode(), peDetailRecordsExist);
  ASSERT_TRUE(staff.open("Staff") && staff.lock("Exclusive")) << stackText();
  ASSERT_TRUE(staff.setGenFilter({{"Id", "1"}}));
  EXPECT_FALSE(staff.empty());  // 2 still refers to 1
  EXPECT_EQ(specificCode(), peDetailRecordsExist);
  ASSERT_TRUE(s.commitTransaction()) << stackText();
  EXPECT_EQ(rows("Farm").size(), 2u);
  EXPECT_EQ(rows("Staff").size(), 2u);
  ASSERT_TRUE(staff.setGenFilter({{"Boss", "1"}}));
  ASSERT_TRUE(staff.empty()) << stackText();  // each refers only to records going with it
  EXPECT_TRUE(rows("Staff").empty());

  ASSERT_TRUE(note.open("Note") && note.lock("Exclusive")) << stackText();
  ASSERT_TRUE(locker.open("Note") && locker.edit() && locker.lockRecord()) << stackText();
  EXPECT_FALSE(note.empty());
  EXPECT_EQ(rows("Note").size(), 2u);
  ASSERT_TRUE(locker.close());
  ASSERT_TRUE(note.setGenFilter({{"Farm", "\"Green\""}}));
  longInt removed = 0;
  ASSERT_TRUE(note.empty(removed)) << stackText();
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(rows("Note"), (std::vector<std::string>{"oats|Blue"}));
}

// A whole level of linked records at once: read grouped by master in the order asked, and
// deleted by id under the same rules as a record's delete.
TEST_F(EngineTest, LinkedIdsAndDeleteIdsTakeAWholeLevel) {
  farms({"Green", "Blue", "Bare"});
  add("Animal", {"Green", "B", "Cow"});
  add("Animal", {"Blue", "C", "Cow"});
  add("Animal", {"Green", "A", "Cow"});
  add("Staff", {1, 1});  // its own boss
  add("Staff", {2, 1});
  add("Staff", {3, 2});
  // Each record's id, by its first two fields.
  auto idsOf = [&](const std::string& table) {
    std::map<std::string, std::int64_t> out;
    tCursor tc;
    EXPECT_TRUE(tc.open(table));
    tc.scan([&](tCursor& c) {
      out[c.field(1).asString() + (table == "Animal" ? "/" + c.field(2).asString() : "")] =
          c.recordId();
      return ScanStep::Loop;
    });
    return out;
  };
  auto farm = idsOf("Farm"), animal = idsOf("Animal"), staff = idsOf("Staff");

  tCursor animals;
  ASSERT_TRUE(animals.open("Animal"));
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> ends;
  std::vector<bool> keyed;
  ASSERT_TRUE(animals.linkedIds("FarmAnimal", {farm["Blue"], farm["Green"], farm["Bare"], 999999},
                                ids, ends, &keyed))
      << stackText();
  EXPECT_EQ(ids, (std::vector<std::int64_t>{animal["Blue/C"], animal["Green/A"], animal["Green/B"]}));
  EXPECT_EQ(ends, (std::vector<std::uint32_t>{1, 3, 3, 3}));
  EXPECT_EQ(keyed, (std::vector<bool>{true, true, true}));
  // Without asking for the keys, the same groups in any order within each.
  ASSERT_TRUE(animals.linkedIds("FarmAnimal", {farm["Green"], farm["Bare"], farm["Blue"]}, ids,
                                ends))
      << stackText();
  EXPECT_EQ(ends, (std::vector<std::uint32_t>{2, 2, 3}));
  std::sort(ids.begin(), ids.begin() + 2);
  auto greens = std::vector<std::int64_t>{animal["Green/A"], animal["Green/B"]};
  std::sort(greens.begin(), greens.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{greens[0], greens[1], animal["Blue/C"]}));
  // Masters far apart (a server then looks their details up master by master).
  ASSERT_TRUE(animals.linkedIds("FarmAnimal", {999999, farm["Green"]}, ids, ends)) << stackText();
  EXPECT_EQ(ends, (std::vector<std::uint32_t>{0, 2}));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, greens);
  EXPECT_FALSE(animals.linkedIds("NoSuchLink", {farm["Blue"]}, ids, ends));
  EXPECT_EQ(specificCode(), peArgument);

  tCursor farms, bosses, locker;
  longInt removed = -1;
  ASSERT_TRUE(farms.open("Farm") && bosses.open("Staff"));
  EXPECT_FALSE(farms.deleteIds({farm["Bare"], farm["Green"]}, removed));  // Green has animals
  EXPECT_EQ(specificCode(), peDetailRecordsExist);
  EXPECT_EQ(removed, 0);
  EXPECT_FALSE(bosses.deleteIds({staff["1"], staff["2"]}, removed));  // 3 refers to 2
  EXPECT_EQ(specificCode(), peDetailRecordsExist);
  EXPECT_EQ(rows("Farm").size(), 3u);
  EXPECT_EQ(rows("Staff").size(), 3u);
  // A record locked through another cursor keeps the whole set.
  ASSERT_TRUE(locker.open("Animal") && locker.setGenFilter({{"Farm", "\"Green\""}}) &&
              locker.edit() && locker.lockRecord())
      << stackText();
  EXPECT_FALSE(animals.deleteIds({animal["Green/A"], animal["Green/B"]}, removed));
  EXPECT_EQ(rows("Animal").size(), 3u);
  ASSERT_TRUE(locker.close());

  // Records that refer only to one another go together; an id already gone is passed over.
  ASSERT_TRUE(bosses.deleteIds({staff["3"], staff["1"], staff["2"], 999999}, removed))
      << stackText();
  EXPECT_EQ(removed, 3);
  ASSERT_TRUE(animals.deleteIds({animal["Green/A"], animal["Green/B"]}, removed)) << stackText();
  EXPECT_EQ(removed, 2);
  ASSERT_TRUE(farms.deleteIds({farm["Green"], farm["Bare"]}, removed)) << stackText();
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Blue|10"}));
  EXPECT_EQ(rows("Animal"), (std::vector<std::string>{"Blue|C|Cow"}));
  EXPECT_TRUE(rows("Staff").empty());
}

// A table that refers to itself read many levels at once: each level exactly as linkedIds
// gives it for the level before, a branch's groups in their masters' order, and a circle
// read to an end instead of round and round.
TEST_F(EngineTest, LinkedLevelsReadASelfReferenceAsLinkedIdsDoes) {
  add("Staff", {1, Value()});
  for (const auto& [id, boss] : std::vector<std::pair<int, int>>{
           {3, 1}, {2, 1}, {4, 2}, {6, 3}, {5, 4}, {7, 4}, {8, 8}})  // 8: its own boss
    add("Staff", {id, boss});
  std::map<long long, std::int64_t> idOf;  // by Id
  tCursor staff;
  ASSERT_TRUE(staff.open("Staff"));
  staff.scan([&](tCursor& c) {
    idOf[std::stoll(c.field(1).asString())] = c.recordId();
    return ScanStep::Loop;
  });
  struct Level {
    std::vector<std::int64_t> ids;
    std::vector<std::uint32_t> ends;
    std::vector<bool> keyed;
  };
  // The levels below `from`, one linkedIds call each.
  auto byLinkedIds = [&](std::vector<std::int64_t> masters, std::size_t count) {
    std::vector<Level> out;
    while (out.size() < count) {
      Level l;
      EXPECT_TRUE(staff.linkedIds("StaffBoss", masters, l.ids, l.ends, &l.keyed)) << stackText();
      masters = l.ids;
      out.push_back(std::move(l));
    }
    return out;
  };
  auto byLevels = [&](const std::vector<std::int64_t>& masters) {
    std::vector<std::int64_t> ids;
    std::vector<std::uint32_t> ends, levelEnds;
    std::vector<bool> keyed;
    EXPECT_TRUE(staff.linkedLevels("StaffBoss", masters, ids, ends, keyed, levelEnds))
        << stackText();
    std::vector<Level> out;
    std::size_t groups = masters.size(), endsAt = 0;
    for (std::size_t l = 0; l < levelEnds.size(); ++l) {
      const std::uint32_t from = l == 0 ? 0 : levelEnds[l - 1];
      out.push_back({{ids.begin() + from, ids.begin() + levelEnds[l]},
                     {ends.begin() + endsAt, ends.begin() + endsAt + groups},
                     {keyed.begin() + from, keyed.begin() + levelEnds[l]}});
      endsAt += groups;
      groups = out.back().ids.size();
    }
    EXPECT_EQ(endsAt, ends.size());
    return out;
  };
  auto same = [](const std::vector<Level>& a, const std::vector<Level>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t l = 0; l < a.size(); ++l) {
      EXPECT_EQ(a[l].ids, b[l].ids) << "level " << l;
      EXPECT_EQ(a[l].ends, b[l].ends) << "level " << l;
      EXPECT_EQ(a[l].keyed, b[l].keyed) << "level " << l;
    }
  };
  for (const auto& masters : std::vector<std::vector<std::int64_t>>{
           {idOf[1]}, {idOf[4], idOf[3]}, {idOf[8]}, {idOf[5], 999999}}) {
    auto levels = byLevels(masters);
    ASSERT_FALSE(levels.empty());
    // A circle gives level after level up to the read's bound; the first few show them right.
    if (masters[0] == idOf[8]) levels.resize(std::min<std::size_t>(levels.size(), 5));
    same(levels, byLinkedIds(masters, levels.size()));
  }
  // Under the whole tree: 2 and 3 in their master's group in the table's order, then their
  // own groups in theirs.
  const auto tree = byLinkedIds({idOf[1]}, 4);
  EXPECT_EQ(tree[0].ids, (std::vector<std::int64_t>{idOf[2], idOf[3]}));
  EXPECT_EQ(tree[1].ids, (std::vector<std::int64_t>{idOf[4], idOf[6]}));
  EXPECT_EQ(tree[1].ends, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(tree[2].ids, (std::vector<std::int64_t>{idOf[5], idOf[7]}));
  EXPECT_TRUE(tree[3].ids.empty());

  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> ends, levelEnds;
  std::vector<bool> keyed;
  tCursor animals;
  ASSERT_TRUE(animals.open("Animal"));
  EXPECT_FALSE(animals.linkedLevels("FarmAnimal", {1}, ids, ends, keyed, levelEnds));
  EXPECT_EQ(specificCode(), peArgument);  // Farm is not Animal
}

// Deleting by id takes exactly the ids given, however they lie: close together with gaps
// between them (a server sends those as a bitmap of their span), repeated, far apart (a
// list), or in long runs (ranges).
TEST_F(EngineTest, DeleteIdsTakesExactlyTheIdsGiven) {
  farms({"A", "B", "C", "D", "E", "F", "G", "H"});
  std::vector<std::int64_t> id;
  tCursor tc;
  ASSERT_TRUE(tc.open("Farm"));
  tc.scan([&](tCursor& c) {
    id.push_back(c.recordId());
    return ScanStep::Loop;
  });
  ASSERT_EQ(id.size(), 8u);
  longInt removed = -1;
  ASSERT_TRUE(tc.deleteIds({id[4], id[0], id[1], id[4], id[3], id[6]}, removed)) << stackText();
  EXPECT_EQ(removed, 5);
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"C|10", "F|10", "H|10"}));
  ASSERT_TRUE(tc.deleteIds({id[7], id[2] + 1000000, id[2]}, removed)) << stackText();
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"F|10"}));

  // Long runs with a gap between them, one id named twice (a server sends such a set as
  // ranges, short runs as a list).
  for (int i = 10; i < 90; ++i) add("Farm", {"N" + std::to_string(i), 10});
  std::vector<std::int64_t> runs;
  tc.scan([&](tCursor& c) {
    const std::string name = c.field("Name").asString();
    if (name != "F" && name != "N17" && name != "N40") runs.push_back(c.recordId());
    return ScanStep::Loop;
  });
  ASSERT_EQ(runs.size(), 78u);
  runs.push_back(runs.front());
  ASSERT_TRUE(tc.deleteIds(runs, removed)) << stackText();
  EXPECT_EQ(removed, 78);
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"F|10", "N17|10", "N40|10"}));

  // Every other one of ten, from the second: the records just before and after them stay.
  for (int i = 90; i < 100; ++i) add("Farm", {"N" + std::to_string(i), 10});
  std::vector<std::int64_t> odd;
  tc.scan([&](tCursor& c) {
    const std::string name = c.field("Name").asString();
    if (name >= "N91" && name <= "N97" && (name.back() - '0') % 2 == 1) odd.push_back(c.recordId());
    return ScanStep::Loop;
  });
  ASSERT_EQ(odd.size(), 4u);
  ASSERT_TRUE(tc.deleteIds(odd, removed)) << stackText();
  EXPECT_EQ(removed, 4);
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"F|10", "N17|10", "N40|10", "N90|10", "N92|10",
                                                    "N94|10", "N96|10", "N98|10", "N99|10"}));
}

// A set deleted by id is refused while any constraint to it has a detail outside the set,
// whichever of the master's constraints that is, and names it; details within the set itself
// do not count.
TEST_F(EngineTest, DeleteIdsChecksEveryConstraint) {
  ASSERT_TRUE(admin::createTablesFromText(dir_, R"(
table Herd
  field Name alpha 10
  field Parent alpha 10
  key Name
  refint HerdParent (Parent) references Herd (Name)
table Cow
  field Herd alpha 10
  field Name alpha 10
  key Herd, Name
  refint CowHerd (Herd) references Herd (Name)
table Pen
  field Id long
  field Herd alpha 10
  key Id
  refint PenHerd (Herd) references Herd (Name)
)", "herds", false))
      << errorMessage();
  add("Herd", {"H1", Value()});
  add("Herd", {"H2", "H1"});  // within the set
  add("Herd", {"H3", Value()});
  tCursor herds;
  ASSERT_TRUE(herds.open("Herd"));
  const std::vector<std::int64_t> both = {idsIn(herds)[0], idsIn(herds)[1]};
  struct Case {
    const char* table;
    std::vector<Value> detail;
    const char* field;  // and its value, which find the detail again
    const char* value;
    const char* constraint;
  };
  for (const Case& c : {Case{"Cow", {"H1", "Bess"}, "Herd", "H1", "(CowHerd)"},
                        Case{"Pen", {7, "H2"}, "Herd", "H2", "(PenHerd)"},
                        Case{"Herd", {"H4", "H1"}, "Name", "H4", "(HerdParent)"}}) {
    SCOPED_TRACE(c.constraint);
    add(c.table, c.detail);
    longInt removed = -1;
    EXPECT_FALSE(herds.deleteIds(both, removed));
    EXPECT_EQ(specificCode(), peDetailRecordsExist);
    EXPECT_NE(specificMessage().find(c.constraint), std::string::npos) << specificMessage();
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(rows("Herd").size(), std::string(c.table) == "Herd" ? 4u : 3u);
    tCursor detail;
    ASSERT_TRUE(detail.open(c.table) &&
                detail.setGenFilter({{c.field, std::string("\"") + c.value + "\""}}))
        << stackText();
    ASSERT_TRUE(detail.deleteIds(idsIn(detail), removed)) << stackText();
    EXPECT_EQ(removed, 1);
  }
  // With one constraint's details read and deleted in the transaction, the other is named.
  session s = session::defaultSession();
  for (const auto& [read, left] : {std::pair{"Cow", "(PenHerd)"}, std::pair{"Pen", "(CowHerd)"}}) {
    SCOPED_TRACE(read);
    ASSERT_TRUE(s.beginTransaction()) << stackText();
    add("Cow", {"H1", "Bess"});
    add("Pen", {7, "H2"});
    tCursor detail;
    std::vector<std::int64_t> ids;
    std::vector<std::uint32_t> ends;
    longInt removed = -1;
    ASSERT_TRUE(detail.open(read) &&
                detail.linkedIds(std::string(read) + "Herd", both, ids, ends) &&
                detail.deleteIds(ids, removed))
        << stackText();
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(herds.deleteIds(both, removed));
    EXPECT_EQ(specificCode(), peDetailRecordsExist);
    EXPECT_NE(specificMessage().find(left), std::string::npos) << specificMessage();
    ASSERT_TRUE(detail.close() && s.rollbackTransaction()) << stackText();
  }
  longInt removed = -1;
  ASSERT_TRUE(herds.deleteIds(both, removed)) << stackText();
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(rows("Herd"), (std::vector<std::string>{"H3|"}));
}

// Masters whose details a transaction has read and then deleted go without their details
// being looked for again; whatever could have given them a detail since keeps the check.
TEST_F(EngineTest, DeletingMastersAfterTheirDetailsInOneTransactionStillChecksWhatChanged) {
  farms({"Blue", "Green"});
  for (const char* name : {"A", "B"}) add("Animal", {"Green", name, "Cow"});
  add("Animal", {"Blue", "C", "Cow"});
  session s = session::defaultSession();
  tCursor farmsC, animals;
  ASSERT_TRUE(farmsC.open("Farm") && animals.open("Animal"));
  std::map<std::string, std::int64_t> farm;
  farmsC.scan([&](tCursor& c) {
    farm[c.field(1).asString()] = c.recordId();
    return ScanStep::Loop;
  });
  // Between the read of Green's animals and the farms' delete.
  struct Case {
    const char* what;
    std::function<void(const std::vector<std::int64_t>& read)> between;
    std::vector<std::string> doomed;  // farms deleted
    bool refused;
  };
  auto deleteRead = [&](const std::vector<std::int64_t>& read) {
    longInt removed = -1;
    ASSERT_TRUE(animals.deleteIds(read, removed)) << stackText();
    EXPECT_EQ(removed, 2);
  };
  const Case cases[] = {
      {"all deleted", deleteRead, {"Green"}, false},
      {"all deleted, then one added",
       [&](const std::vector<std::int64_t>& read) {
         deleteRead(read);
         add("Animal", {"Green", "D", "Cow"});
       },
       {"Green"},
       true},
      {"all deleted, then another moved over",
       [&](const std::vector<std::int64_t>& read) {
         deleteRead(read);
         tCursor blue;
         ASSERT_TRUE(blue.open("Animal") && blue.setGenFilter({{"Farm", "\"Blue\""}}) &&
                     blue.home() && blue.edit() && blue.setField("Farm", Value("Green")) &&
                     blue.postRecord())
             << stackText();
       },
       {"Green"},
       true},
      {"all deleted inside a savepoint rolled back",
       [&](const std::vector<std::int64_t>& read) {
         ASSERT_TRUE(s.savepoint()) << stackText();
         deleteRead(read);
         ASSERT_TRUE(s.rollbackToSavepoint()) << stackText();
       },
       {"Green"},
       true},
      {"one of two deleted, with an id of no record past the other",
       [&](const std::vector<std::int64_t>& read) {
         const auto [lo, hi] = std::minmax_element(read.begin(), read.end());
         longInt removed = -1;
         ASSERT_TRUE(animals.deleteIds({*lo, *hi + 10}, removed)) << stackText();
         EXPECT_EQ(removed, 1);
       },
       {"Green"},
       true},
      {"all deleted, with a farm whose animals were not read", deleteRead, {"Green", "Blue"}, true},
  };
  // Green's animals read alone, and with an id far from it, of no record.
  for (const Case& c : cases)
    for (const bool far : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (far ? ", read with a far id" : ""));
      ASSERT_TRUE(s.beginTransaction()) << stackText();
      std::vector<std::int64_t> read, masters{farm["Green"]};
      if (far) masters.push_back(std::int64_t{1} << 40);
      std::vector<std::uint32_t> ends;
      ASSERT_TRUE(animals.linkedIds("FarmAnimal", masters, read, ends)) << stackText();
      ASSERT_EQ(read.size(), 2u);
      c.between(read);
      std::vector<std::int64_t> doomed;
      for (const auto& name : c.doomed) doomed.push_back(farm[name]);
      longInt removed = -1;
      EXPECT_EQ(farmsC.deleteIds(doomed, removed), !c.refused) << stackText();
      if (c.refused) {
        EXPECT_EQ(specificCode(), peDetailRecordsExist);
        EXPECT_EQ(
            specificMessage(),
            "Cannot delete the FARM.DB records: detail records exist in ANIMAL.DB (FarmAnimal)");
        EXPECT_EQ(removed, 0);
      } else {
        EXPECT_EQ(removed, 1);
      }
      ASSERT_TRUE(s.rollbackTransaction()) << stackText();
    }
  EXPECT_EQ(rows("Farm").size(), 2u);
  EXPECT_EQ(rows("Animal").size(), 3u);
}

// A record lock gives the record as stored, also when another session changed it after this
// cursor read it: outside a transaction by reading it again once locked, inside one because
// nobody can change it while the transaction lasts.
TEST_F(EngineTest, ALockedRecordIsTheStoredOne) {
  farms({"Green"});
  session s = session::defaultSession();
  for (const bool inTransaction : {false, true}) {
    tCursor mine;
    ASSERT_TRUE(mine.open("Farm") && mine.home() && mine.edit());
    const std::string before = mine.field("Acres").asString();
    {
      session other;
      database db;
      tCursor theirs;
      ASSERT_TRUE(other.open("other") && db.open(other) && theirs.open("Farm", db));
      ASSERT_TRUE(theirs.edit() && theirs.setField("Acres", Value(inTransaction ? 30 : 20)) &&
                  theirs.postRecord())
          << stackText();
    }
    if (inTransaction) {
      ASSERT_TRUE(s.beginTransaction());
    }
    ASSERT_TRUE(mine.lockRecord()) << stackText();
    EXPECT_NE(mine.field("Acres").asString(), before);
    EXPECT_EQ(mine.field("Acres").asString(), inTransaction ? "30" : "20");
    if (inTransaction) {
      ASSERT_TRUE(s.commitTransaction());
    }
  }
}

// Inside a write transaction a cursor shows the stored records, also those that another
// cursor of the session changed or deleted since the cursor read them.
TEST_F(EngineTest, InATransactionACursorSeesTheSessionsOwnWrites) {
  farms({"Blue", "Green", "Red"});
  session s = session::defaultSession();
  ASSERT_TRUE(s.beginTransaction());
  tCursor mine, other;
  ASSERT_TRUE(mine.open("Farm") && mine.home()) << stackText();
  ASSERT_EQ(mine.field("Name").asString(), "Blue");
  ASSERT_TRUE(other.open("Farm") && other.home() && other.edit() &&
              other.setField("Acres", Value(20)) && other.postRecord())
      << stackText();
  EXPECT_EQ(mine.field("Acres").asString(), "20");
  ASSERT_TRUE(mine.nextRecord()) << stackText();
  ASSERT_EQ(mine.field("Name").asString(), "Green");
  ASSERT_TRUE(other.nextRecord() && other.deleteRecord()) << stackText();
  EXPECT_EQ(mine.field("Name").asString(), "Red");  // its record gone, it stands on the next
  ASSERT_TRUE(s.commitTransaction()) << stackText();
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Blue|20", "Red|10"}));
}

// A locked record keeps what was read while other records are written around it, and shows
// the stored record again once a rollback has undone a change made to it.
TEST_F(EngineTest, ALockedRecordAfterARollbackIsTheStoredOne) {
  farms({"Green", "Blue"});
  session s = session::defaultSession();
  tCursor mine, other;
  ASSERT_TRUE(mine.open("Farm") && mine.setGenFilter({{"Name", "\"Green\""}}) && mine.home());
  ASSERT_TRUE(mine.edit() && mine.lockRecord()) << stackText();
  ASSERT_TRUE(s.beginTransaction());
  ASSERT_TRUE(mine.setField("Acres", Value(20)) && mine.postRecord()) << stackText();
  ASSERT_TRUE(other.open("Farm") && other.setGenFilter({{"Name", "\"Blue\""}}) && other.home());
  ASSERT_TRUE(other.deleteRecord()) << stackText();
  EXPECT_EQ(mine.field("Acres").asString(), "20");
  ASSERT_TRUE(s.rollbackTransaction());
  EXPECT_EQ(mine.field("Acres").asString(), "10");
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Blue|10", "Green|10"}));
}

// --- Names --------------------------------------------------------------------------------

TEST_F(EngineTest, OneTableHasOneCanonicalName) {
  fs::create_directory(dir_ + "/sub");
  settings::setAlias("farmdir", dir_);
  const std::string expected = fs::canonical(dir_).string() + "/FARM.DB";
  for (const std::string& name : std::vector<std::string>{
           "Farm", "FARM", "farm.db", "FARM.DB", ":WORK:Farm", ":work:FARM.DB", ":FARMDIR:farm",
           dir_ + "/Farm", dir_ + "/sub/../FARM.DB", "sub/../farm"}) {
    tCursor tc;
    ASSERT_TRUE(tc.open(name)) << name << ": " << stackText();
    EXPECT_EQ(tc.tableName(), expected) << name;
  }
  tCursor tc;
  for (const std::string& bad :
       std::vector<std::string>{":NOALIAS:Farm", "Barn", dir_ + "/nodir/Farm", ""}) {
    EXPECT_FALSE(tc.open(bad)) << bad;
  }
}

// --- add -------------------------------------------------------------------------------

TEST_F(EngineTest, AddSkipsKeysAlreadyPresentAndReportsThem) {
  farms({"Green"});
  add("Farm_bk", {"Green", 99});
  add("Farm_bk", {"Blue", 5});
  table bk;
  ASSERT_TRUE(bk.attach("Farm_bk"));
  longInt added = 0, present = 0;
  ASSERT_TRUE(bk.add("Farm", added, present)) << stackText();
  EXPECT_EQ(added, 1);
  EXPECT_EQ(present, 1);
  ASSERT_TRUE(bk.add("Farm", added, present));  // a second reload adds nothing
  EXPECT_EQ(added, 0);
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Blue|5", "Green|10"}));
  // Other refusals fail the whole add: Animal records without their farm.
  ASSERT_TRUE(admin::createTablesFromText(dir_,
                                          "table Anml_bk\n field Farm alpha 25\n field Name alpha "
                                          "25\n field Type alpha 15\n key Farm, Name\n",
                                          "bk", false));
  add("Anml_bk", {"Blue", "A", "Cow"});
  add("Anml_bk", {"Gone", "B", "Cow"});
  ASSERT_TRUE(bk.attach("Anml_bk"));
  EXPECT_FALSE(bk.add("Animal"));
  EXPECT_EQ(errorCode(), peMasterMissing);
  EXPECT_TRUE(rows("Animal").empty());
}

// --- Transactions -------------------------------------------------------------------------

// A write refused inside a transaction is undone alone, first in the transaction or after
// others, and the transaction goes on to commit the rest.
TEST_F(EngineTest, ARefusedWriteInATransactionLeavesTheRest) {
  farms({"Green"});
  session s = session::defaultSession();
  ASSERT_TRUE(s.beginTransaction());
  tCursor tc;
  ASSERT_TRUE(tc.open("Farm"));
  for (const char* name : {"Green", "Blue", "Green", "Red"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tc.insertRecord() && tc.setField("Name", Value(name)) && tc.setField("Acres", 5));
    EXPECT_EQ(tc.postRecord(), std::string(name) != "Green") << stackText();
    if (std::string(name) == "Green") ASSERT_TRUE(tc.cancelEdit());
  }
  // Refused after the record was stored: its master is missing.
  tCursor animal;
  ASSERT_TRUE(animal.open("Animal") && animal.insertRecord() &&
              animal.setField("Farm", Value("Nowhere")) && animal.setField("Name", Value("A")));
  EXPECT_FALSE(animal.postRecord());
  EXPECT_EQ(specificCode(), peMasterMissing);
  ASSERT_TRUE(animal.cancelEdit());
  ASSERT_TRUE(s.commitTransaction()) << stackText();
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Blue|5", "Green|10", "Red|5"}));
  EXPECT_TRUE(rows("Animal").empty());
}

TEST_F(EngineTest, TransactionsAreAllOrNothingAndSeeTheirOwnDeletions) {
  farms({"Green"});
  add("Animal", {"Green", "A", "Cow"});
  add("Animal", {"Green", "B", "Cow"});
  session s = session::defaultSession();
  for (bool commit : {false, true}) {
    ASSERT_TRUE(s.beginTransaction());
    tCursor a, b, farm;
    ASSERT_TRUE(a.open("Animal") && a.deleteRecord());
    ASSERT_TRUE(b.open("Animal") && b.deleteRecord());
    ASSERT_TRUE(farm.open("Farm") && farm.deleteRecord()) << stackText();  // RI sees the deletions
    // Another session does not see half of it.
    session other;
    database db;
    ASSERT_TRUE(other.open("other") && db.open(other));
    tCursor seen;
    ASSERT_TRUE(seen.open("Animal", db));
    EXPECT_EQ(seen.nRecords(), 2);
    ASSERT_TRUE(commit ? s.commitTransaction() : s.rollbackTransaction());
    EXPECT_EQ(seen.nRecords(), commit ? 0 : 2);
    EXPECT_EQ(rows("Farm").size(), commit ? 0u : 1u);
  }
}

// --- Locks within one process -------------------------------------------------------------

TEST_F(EngineTest, SameUserAnotherSessionOrCursorMeetsTheWordSession) {
  farms({"Green"});
  tCursor mine;
  ASSERT_TRUE(mine.open("Farm") && mine.edit() && mine.lockRecord());
  tCursor second;  // another cursor of the same session
  ASSERT_TRUE(second.open("Farm") && second.edit());
  EXPECT_FALSE(second.lockRecord());
  EXPECT_EQ(specificCode(), peRecordAlreadyLocked);
  EXPECT_NE(specificMessage().find("session"), std::string::npos);
  EXPECT_FALSE(second.deleteRecord());
  EXPECT_EQ(specificCode(), peRecordAlreadyLocked);
  session other;
  database db;
  ASSERT_TRUE(other.open("2") && db.open(other));
  tCursor theirs;
  ASSERT_TRUE(theirs.open("Farm", db) && theirs.edit());
  EXPECT_FALSE(theirs.lockRecord());
  EXPECT_EQ(specificCode(), peRecordAlreadyLocked);
  EXPECT_NE(specificMessage().find("session"), std::string::npos) << specificMessage();
  EXPECT_FALSE(theirs.lock("Write"));
  EXPECT_EQ(specificCode(), peFileLocked);
  ASSERT_TRUE(mine.unlockRecord());
  EXPECT_TRUE(theirs.lockRecord()) << stackText();
}

TEST_F(EngineTest, RecordLockLimitPerSession) {
  farms({"A", "B", "C", "D"});
  settings::setRecordLockLimit(3);
  std::vector<tCursor> cursors(4);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cursors[i].open("Farm") && cursors[i].moveToRecord(i + 1) &&
                cursors[i].lockRecord());
  }
  ASSERT_TRUE(cursors[3].open("Farm") && cursors[3].moveToRecord(4));
  EXPECT_FALSE(cursors[3].lockRecord());
  EXPECT_EQ(specificCode(), peRecLockLimit);
  EXPECT_NE(specificMessage().find("limit"), std::string::npos);
  // A fresh session has its own allowance.
  session s2;
  database db;
  ASSERT_TRUE(s2.open("2") && db.open(s2));
  tCursor other;
  ASSERT_TRUE(other.open("Farm", db) && other.moveToRecord(4) && other.lockRecord()) << stackText();
}

// A delete refused because details exist changes nothing, so the cursor's record stays as
// read; what another user changed meanwhile is still seen after it, in a transaction or not.
TEST_F(EngineTest, ARefusedDeleteStillShowsOthersChanges) {
  farms({"Green"});
  add("Animal", {"Green", "Ann", "cow"});
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Farm"), "ok");
  ASSERT_EQ(bob.run("find Name Green"), "ok");
  session s = session::defaultSession();
  tCursor farm;
  ASSERT_TRUE(farm.open("Farm") && farm.home());
  int acres = 10;
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction);
    EXPECT_EQ(farm.field("Acres").asInteger(), acres);
    acres += 1;
    ASSERT_EQ(bob.run("set Acres " + std::to_string(acres)), "ok");
    ASSERT_EQ(bob.run("post"), "ok");
    ASSERT_EQ(bob.run("unlock"), "ok");
    if (inTransaction) ASSERT_TRUE(s.beginTransaction()) << stackText();
    EXPECT_FALSE(farm.deleteRecord());
    EXPECT_EQ(specificCode(), peDetailRecordsExist);
    errorClear();
    EXPECT_EQ(farm.field("Acres").asInteger(), acres);
    EXPECT_FALSE(farm.deleteRecord());
    errorClear();
    EXPECT_EQ(farm.field("Acres").asInteger(), acres);
    if (inTransaction) ASSERT_TRUE(s.rollbackTransaction()) << stackText();
  }
}

// A table opened with its lock tried in the same attempt ends as open() and then tryLock()
// of each kind would: the first kind granted is held while the cursor is open, a refusal
// leaves the table open without a lock and no error, and a table that cannot be opened
// fails with open()'s own message.
TEST_F(EngineTest, OpenLockedHoldsTheFirstKindGrantedOrOpensWithout) {
  farms({"A"});
  session s2;
  database db2, db;
  ASSERT_TRUE(s2.open("2") && db2.open(s2));
  db = database::defaultDatabase();
  const auto any = [](const std::string&) { return true; };
  tCursor theirs;
  auto theyCanLock = [&](const char* kind) {
    const bool ok = theirs.open("Farm", db2) && theirs.tryLock(kind);
    theirs.close();
    errorClear();
    return ok;
  };
  struct Case {
    const char* theyHold;  // "" none, "open": the table open, else that lock
    const char* taken;
  };
  for (const Case& c : {Case{"", "Exclusive"}, Case{"open", "Write"}, Case{"Write", ""}}) {
    SCOPED_TRACE(c.theyHold);
    tCursor holder;
    if (*c.theyHold) ASSERT_TRUE(holder.open("Farm", db2)) << stackText();
    if (*c.theyHold && std::string(c.theyHold) != "open") ASSERT_TRUE(holder.lock(c.theyHold));
    tCursor mine;
    std::string taken = "x";
    ASSERT_TRUE(mine.openLocked("Farm", db, {"Exclusive", "Write"}, any, taken)) << stackText();
    EXPECT_EQ(taken, c.taken);
    EXPECT_TRUE(errorStack().empty()) << stackText();
    EXPECT_TRUE(mine.isAssigned() && mine.home());
    holder.close();
    EXPECT_EQ(theyCanLock("Write"), taken.empty());
    mine.close();
    EXPECT_TRUE(theyCanLock("Exclusive"));
  }
  {
    // The session holds Write already, and they have the table open: Write is what it has,
    // and it lasts while the cursor that placed it is open.
    tCursor placer, theirOpen, mine;
    ASSERT_TRUE(placer.open("Farm", db) && placer.lock("Write") && theirOpen.open("Farm", db2));
    std::string taken;
    ASSERT_TRUE(mine.openLocked("Farm", db, {"Exclusive", "Write"}, any, taken)) << stackText();
    EXPECT_EQ(taken, "Write");
    mine.close();
    theirOpen.close();
    EXPECT_FALSE(theyCanLock("Write"));
    placer.close();
    EXPECT_TRUE(theyCanLock("Exclusive"));
  }
  tCursor mine;
  std::string taken;
  // Not asked: opened as open() opens.
  ASSERT_TRUE(mine.openLocked("Farm", db, {"Exclusive"},
                              [](const std::string& name) { return name.empty(); }, taken));
  EXPECT_EQ(taken, "");
  EXPECT_TRUE(theyCanLock("Write"));
  EXPECT_FALSE(mine.openLocked("Farm", db, {"Shared"}, any, taken));
  EXPECT_EQ(specificCode(), peArgument);
  EXPECT_FALSE(mine.isAssigned());
  // Opened Exclusive by another: the same failure as open().
  ASSERT_TRUE(theirs.open("Farm", db2) && theirs.lock("Exclusive"));
  errorClear();
  EXPECT_FALSE(mine.open("Farm", db));
  const ErrorEntry plain{specificCode(), specificMessage()};
  errorClear();
  EXPECT_FALSE(mine.openLocked("Farm", db, {"Exclusive", "Write"}, any, taken));
  EXPECT_EQ(specificCode(), plain.code);
  EXPECT_EQ(specificMessage(), plain.message);
  EXPECT_EQ(taken, "");
}

TEST_F(EngineTest, TableLockLastsWhileCursorsOpenedUnderItAreOpen) {
  farms({"A"});
  session s2;
  database db;
  ASSERT_TRUE(s2.open("2") && db.open(s2));
  tCursor probe;
  ASSERT_TRUE(probe.open("Farm", db));
  auto held = [&] {
    bool ok = probe.lock("Write");
    if (ok) probe.unlock("Write");
    return !ok;
  };
  auto placer = std::make_unique<tCursor>();
  ASSERT_TRUE(placer->open("Farm") && placer->lock("Write"));
  tCursor later;
  ASSERT_TRUE(later.attach(*placer));
  placer.reset();  // the cursor that placed it closes early
  EXPECT_TRUE(held());
  later.close();
  EXPECT_FALSE(held());
  // Trapping turns a failure into an exception once its codes are on the stack.
  ASSERT_TRUE(probe.lock("Write"));
  tCursor mine;
  ASSERT_TRUE(mine.open("Farm"));
  errorTrapOnWarnings(true);
  EXPECT_THROW(mine.lockRecord(), Trap);
  errorTrapOnWarnings(false);
  EXPECT_EQ(errorCode(), peTCursorErr);
  EXPECT_EQ(specificCode(), peFileLocked);
}

// --- Locks between processes ------------------------------------------------------------

// What the other user holds, and what we then try: the code we get, and the
// holder's name after "by".
TEST_F(EngineTest, TwoProcessesContendAndTheLoserIsToldWhoHoldsIt) {
  farms({"Green"});
  struct Case {
    std::vector<std::string> peer;  // commands for the other user
    std::string attempt;            // "lock", "Write", "Exclusive", "open", "post", "delete"
    int code;
  };
  const Case cases[] = {
      {{"open Farm", "lock"}, "lock", peLocked},
      {{"open Farm", "lock"}, "delete", peLocked},
      {{"open Farm", "lock"}, "Write", peFileLocked},
      {{"open Farm", "tlock Write"}, "Write", peFileLocked},
      {{"open Farm", "tlock Write"}, "lock", peFileLocked},
      {{"open Farm", "tlock Write"}, "post", peFileLocked},
      {{"open Farm", "tlock Exclusive"}, "open", peFileLocked},
      {{"open Farm"}, "Exclusive", peFileLocked},
      {{"open Farm", "begin", "delete"}, "Write", peFileLocked},  // is being changed by bob
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.back() + " / " + c.attempt);
    Peer bob(dir_, "bob");
    for (const auto& cmd : c.peer) ASSERT_EQ(bob.run(cmd), "ok") << cmd;
    tCursor tc;
    bool ok = false;
    if (c.attempt == "open") {
      ok = tc.open("Farm");
    } else {
      ASSERT_TRUE(tc.open("Farm"));
      if (c.attempt == "lock") ok = tc.edit() && tc.lockRecord();
      if (c.attempt == "delete") ok = tc.deleteRecord();
      if (c.attempt == "post") ok = tc.edit() && tc.setField("Acres", 5) && tc.postRecord();
      if (c.attempt == "Write" || c.attempt == "Exclusive") ok = tc.lock(c.attempt);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(specificCode(), c.code) << stackText();
    EXPECT_NE((specificMessage() + "\n").find(" by bob\n"), std::string::npos) << specificMessage();
  }
  // Nothing was changed by the refused attempts.
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Green|10"}));
}

// A record lock is taken with its table's share in one step: refused by the record's holder
// or by a table lock, it keeps neither, so once the holder lets go a third user locks the
// whole table.
TEST_F(EngineTest, ARefusedRecordLockLeavesNoLockBehind) {
  farms({"Green"});
  for (const std::string hold : {"lock", "tlock Write"}) {
    SCOPED_TRACE(hold);
    Peer bob(dir_, "bob");
    ASSERT_EQ(bob.run("open Farm"), "ok");
    ASSERT_EQ(bob.run(hold), "ok");
    tCursor tc;
    ASSERT_TRUE(tc.open("Farm") && tc.edit());
    EXPECT_FALSE(tc.lockRecord());
    EXPECT_EQ(specificCode(), hold == "lock" ? peLocked : peFileLocked);
    ASSERT_EQ(bob.run(hold == "lock" ? "unlock" : "tunlock Write"), "ok");
    Peer carol(dir_, "carol");
    ASSERT_EQ(carol.run("open Farm"), "ok");
    EXPECT_EQ(carol.run("tlock Write"), "ok");
  }
}

TEST_F(EngineTest, AKilledHoldersLocksAreGone) {
  farms({"Green"});
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Farm"), "ok");
  ASSERT_EQ(bob.run("lock"), "ok");
  std::vector<admin::LockInfo> locks;
  ASSERT_TRUE(admin::listLocks(dir_, locks));
  bool listed = false;
  for (const auto& l : locks) listed = listed || (l.kind == "record" && l.user == "bob");
  EXPECT_TRUE(listed);
  bob.kill();
  ASSERT_TRUE(admin::listLocks(dir_, locks));
  for (const auto& l : locks) EXPECT_NE(l.user, "bob") << l.kind;
  tCursor tc;
  EXPECT_TRUE(tc.open("Farm") && tc.lock("Exclusive")) << stackText();
}

// A record read before another user changed it is read again once locked: whether their
// write began after our read, or was under way when we read and committed after.
TEST_F(EngineTest, AChangeByAnotherProcessBetweenReadAndLockIsSeen) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // bob's commands before our read
    std::vector<std::string> after;   // and after it, before our lock
    std::string acres;                // what our lock shows ("" : the record is gone)
  };
  const Case cases[] = {
      {"begun after the read", {}, {"find Name Green", "set Acres 20", "post", "unlock"}, "20"},
      {"under way at the read",
       {"begin", "find Name Green", "set Acres 30", "post"},
       {"commit", "unlock"},
       "30"},
      {"deleted after the read", {}, {"find Name Green", "delete"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tCursor wipe;
    ASSERT_TRUE(wipe.open("Farm") && wipe.empty());
    farms({"Green"});
    Peer bob(dir_, "bob");
    ASSERT_EQ(bob.run("open Farm"), "ok");
    for (const auto& cmd : c.before) ASSERT_EQ(bob.run(cmd), "ok") << cmd;
    tCursor mine;
    ASSERT_TRUE(mine.open("Farm") && mine.home());
    ASSERT_EQ(mine.field("Acres").asString(), "10");
    for (const auto& cmd : c.after) ASSERT_EQ(bob.run(cmd), "ok") << cmd;
    if (c.acres.empty()) {
      EXPECT_FALSE(mine.lockRecord());
      EXPECT_EQ(specificCode(), peNoCurrentRecord);
      continue;
    }
    ASSERT_TRUE(mine.lockRecord()) << stackText();
    EXPECT_EQ(mine.field("Acres").asString(), c.acres);
    // Nothing changed since: the lock may keep what it read, and it is still right.
    ASSERT_TRUE(mine.unlockRecord() && mine.lockRecord()) << stackText();
    EXPECT_EQ(mine.field("Acres").asString(), c.acres);
  }
}

// A killed session's hold on a table is nobody's at once, whichever lock needed it.
TEST_F(EngineTest, AKilledSessionsHoldOnATableIsFreeAtOnce) {
  farms({"Green"});
  struct Case {
    const char* theirs;  // what bob holds when he is killed
    const char* ours;    // "Write" or "lock"
  };
  for (const Case& c : {Case{"lock", "Write"}, Case{"tlock Write", "lock"},
                        Case{"tlock Write", "Write"}}) {
    SCOPED_TRACE(std::string(c.theirs) + " / " + c.ours);
    Peer bob(dir_, "bob");
    ASSERT_EQ(bob.run("open Farm"), "ok");
    ASSERT_EQ(bob.run(c.theirs), "ok");
    tCursor tc;
    ASSERT_TRUE(tc.open("Farm"));
    const std::string ours = c.ours;
    auto attempt = [&] { return ours == "lock" ? tc.lockRecord() : tc.lock(ours); };
    EXPECT_FALSE(attempt());
    EXPECT_NE((specificMessage() + "\n").find(" by bob\n"), std::string::npos) << specificMessage();
    bob.kill();
    EXPECT_TRUE(attempt()) << stackText();
  }
}

TEST_F(EngineTest, RetryPeriodWaitsForTheHolder) {
  farms({"Green"});
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Farm"), "ok");
  ASSERT_EQ(bob.run("lock"), "ok");
  tCursor tc;
  ASSERT_TRUE(tc.open("Farm"));
  setRetryPeriod(0);
  EXPECT_FALSE(tc.lockRecord());
  setRetryPeriod(1);  // still held: fails once the period has passed
  EXPECT_FALSE(tc.lockRecord());
  EXPECT_EQ(specificCode(), peLocked);
  setRetryPeriod(60);  // released while we wait: granted
  bob.send("unlock");
  EXPECT_TRUE(tc.lockRecord()) << stackText();
  EXPECT_EQ(bob.reply(), "ok");
  EXPECT_FALSE(setRetryPeriod(-1));
}

TEST_F(EngineTest, AnotherUsersWriteWaitsForOursInsteadOfFailing) {
  farms({"Blue", "Green"});
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Farm"), "ok");
  ASSERT_EQ(bob.run("find Name Blue"), "ok");
  ASSERT_EQ(bob.run("set Acres 7"), "ok");
  session s = session::defaultSession();
  ASSERT_TRUE(s.beginTransaction());  // SQLite's one writer: ours until commit
  tCursor tc;
  ASSERT_TRUE(tc.open("Farm") && tc.moveToRecord(2) && tc.edit());
  ASSERT_TRUE(tc.setField("Acres", 5) && tc.postRecord()) << stackText();
  bob.send("post");
  // Bob's write shows in the lock list once it is under way; it then waits for our commit.
  bool writing = false;
  for (int i = 0; i < 20000 && !writing; ++i) {
    std::vector<admin::LockInfo> locks;
    ASSERT_TRUE(admin::listLocks(dir_, locks));
    for (const auto& l : locks) writing = writing || (l.kind == "writing" && l.user == "bob");
    if (!writing) usleep(500);
  }
  EXPECT_TRUE(writing);
  ASSERT_TRUE(s.commitTransaction()) << stackText();
  EXPECT_EQ(bob.reply(), "ok");
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Blue|7", "Green|5"}));
}

// --- Record locks without a cursor -----------------------------------------------------

// A holder's locks meet every other party as a cursor's do: the same codes and the same
// holder named, in this session and from another process, both ways.
TEST_F(EngineTest, RecordLocksWithoutACursorMeetOthersAsACursorsDo) {
  farms({"Blue", "Green"});
  tCursor green;
  ASSERT_TRUE(green.open("Farm") && green.setGenFilter({{"Name", "\"Green\""}}) && green.home());
  const std::int64_t greenId = green.recordId();
  recordLocks held;
  ASSERT_TRUE(held.open(green) && held.lock(greenId)) << stackText();
  EXPECT_TRUE(held.holds(greenId));
  EXPECT_EQ(held.count(), 1);
  ASSERT_TRUE(held.lock(green)) << stackText();  // the same record: still one lock
  EXPECT_EQ(held.count(), 1);

  // Another cursor of this session.
  tCursor second;
  ASSERT_TRUE(second.attach(green));
  EXPECT_FALSE(second.lockRecord());
  EXPECT_EQ(specificCode(), peRecordAlreadyLocked);
  EXPECT_NE(specificMessage().find("session"), std::string::npos) << specificMessage();
  EXPECT_FALSE(second.deleteRecord());
  EXPECT_EQ(specificCode(), peRecordAlreadyLocked);

  // Another user: meets our lock, and we meet theirs.
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Farm"), "ok");
  ASSERT_EQ(bob.run("find Name Green"), "ok");
  for (const char* attempt : {"lock", "delete", "tlock Write", "tlock Exclusive"}) {
    const std::string reply = bob.run(attempt);
    EXPECT_EQ(reply.rfind("fail", 0), 0u) << attempt;
    EXPECT_NE((reply + "\n").find(" by alice\n"), std::string::npos) << attempt << ": " << reply;
  }
  ASSERT_EQ(bob.run("find Name Blue"), "ok");
  ASSERT_EQ(bob.run("lock"), "ok");
  tCursor blue;
  ASSERT_TRUE(blue.open("Farm") && blue.setGenFilter({{"Name", "\"Blue\""}}) && blue.home());
  EXPECT_FALSE(held.lock(blue));
  EXPECT_EQ(specificCode(), peLocked);
  EXPECT_NE((specificMessage() + "\n").find(" by bob\n"), std::string::npos) << specificMessage();
  EXPECT_FALSE(held.lock(blue.recordId()));
  EXPECT_EQ(specificCode(), peLocked);
  EXPECT_EQ(held.count(), 1);

  // Released: by unlock, by close, and by the end of the holder.
  ASSERT_TRUE(held.unlock(greenId));
  ASSERT_TRUE(held.unlock(greenId));  // not held: nothing to do
  EXPECT_EQ(held.count(), 0);
  ASSERT_EQ(bob.run("find Name Green"), "ok");
  ASSERT_EQ(bob.run("lock"), "ok");
  ASSERT_EQ(bob.run("unlock"), "ok");
  ASSERT_TRUE(held.lock(greenId));
  ASSERT_TRUE(held.close());
  ASSERT_EQ(bob.run("lock"), "ok");
  ASSERT_EQ(bob.run("unlock"), "ok");
  {
    recordLocks scoped;
    ASSERT_TRUE(scoped.open(green) && scoped.lock(greenId));
    EXPECT_EQ(bob.run("lock").rfind("fail", 0), 0u);
  }
  EXPECT_EQ(bob.run("lock"), "ok");
}

// A holder that closes lets go of every lock it holds (a server: of all but the table's last
// in one step), and another user can then lock each of them.
TEST_F(EngineTest, AHolderLetsGoOfAllItsLocksWhenItCloses) {
  farms({"A", "B", "C"});
  tCursor tc;
  ASSERT_TRUE(tc.open("Farm"));
  recordLocks held;
  ASSERT_TRUE(held.open(tc));
  tc.scan([&](tCursor& c) {
    EXPECT_TRUE(held.lock(c.recordId())) << stackText();
    return ScanStep::Loop;
  });
  ASSERT_EQ(held.count(), 3);
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Farm"), "ok");
  for (const char* name : {"A", "B", "C"}) {
    ASSERT_EQ(bob.run(std::string("find Name ") + name), "ok");
    EXPECT_EQ(bob.run("lock").rfind("fail", 0), 0u) << name;
  }
  ASSERT_TRUE(held.close()) << stackText();
  for (const char* name : {"A", "B", "C"}) {
    ASSERT_EQ(bob.run(std::string("find Name ") + name), "ok");
    EXPECT_EQ(bob.run("lock"), "ok") << name;
    EXPECT_EQ(bob.run("unlock"), "ok") << name;
  }
}

// The limit counts a holder's locks with the cursors'; an id that names no record locks
// nothing; a lock handed to a cursor lets it delete the record, and is the cursor's then.
TEST_F(EngineTest, RecordLocksWithoutACursorCountAndReachACursorForTheDelete) {
  farms({"A", "B", "C"});
  settings::setRecordLockLimit(2);
  tCursor scan, deleter;
  ASSERT_TRUE(scan.open("Farm") && deleter.open("Farm"));
  std::vector<std::int64_t> ids;
  scan.scan([&](tCursor& c) {
    ids.push_back(c.recordId());
    return ScanStep::Loop;
  });
  ASSERT_EQ(ids.size(), 3u);
  recordLocks held;
  ASSERT_TRUE(held.open(scan));
  EXPECT_FALSE(held.lock(ids.back() + 1000));
  EXPECT_EQ(specificCode(), peNoCurrentRecord);
  EXPECT_FALSE(held.holds(ids.back() + 1000));
  ASSERT_TRUE(held.lock(ids[0]) && held.lock(ids[1])) << stackText();
  EXPECT_FALSE(held.lock(ids[2]));
  EXPECT_EQ(specificCode(), peRecLockLimit);
  ASSERT_TRUE(deleter.moveToRecord(3));
  EXPECT_FALSE(deleter.lockRecord());
  EXPECT_EQ(specificCode(), peRecLockLimit);

  EXPECT_FALSE(held.handTo(ids[2], deleter));
  EXPECT_EQ(specificCode(), peNotLocked);
  ASSERT_TRUE(held.handTo(ids[1], deleter)) << stackText();
  EXPECT_FALSE(held.holds(ids[1]));
  EXPECT_TRUE(deleter.hasRecordLock());
  EXPECT_EQ(deleter.field("Name").asString(), "B");
  ASSERT_TRUE(deleter.deleteRecord()) << stackText();
  EXPECT_FALSE(deleter.hasRecordLock());
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"A|10", "C|10"}));
  // The delete let its lock go: room for another.
  ASSERT_TRUE(held.lock(ids[2])) << stackText();
  EXPECT_EQ(held.count(), 2);
  // A cursor of another table is refused.
  tCursor animal;
  ASSERT_TRUE(animal.open("Animal"));
  EXPECT_FALSE(held.handTo(ids[0], animal));
  EXPECT_EQ(specificCode(), peArgument);
  // The session's close lets go of the holder's locks.
  session::defaultSession().close();
  EXPECT_FALSE(held.holds(ids[0]));
  session other;
  database db;
  tCursor theirs;
  ASSERT_TRUE(other.open("other") && db.open(other) && theirs.open("Farm", db) && theirs.home());
  EXPECT_TRUE(theirs.lockRecord()) << stackText();
}

// A whole set locked at once: in the set's order, stopping at a record another user holds,
// with the cursor left where it stood.
TEST_F(EngineTest, RecordLocksWithoutACursorLockAWholeSet) {
  farms({"Green", "Blue"});
  for (const char* name : {"Ann", "Bea", "Cid"}) add("Animal", {"Green", name, "cow"});
  add("Animal", {"Blue", "Dot", "cow"});
  tCursor set;
  ASSERT_TRUE(set.open("Animal") && set.setGenFilter({{"Farm", "\"Green\""}}) && set.home());
  const std::vector<std::int64_t> ids = idsIn(set);
  ASSERT_TRUE(set.moveToRecord(3));
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Animal"), "ok");
  ASSERT_EQ(bob.run("find Name Bea"), "ok");
  ASSERT_EQ(bob.run("lock"), "ok");
  recordLocks held;
  ASSERT_TRUE(held.open(set));
  std::vector<std::int64_t> locked;
  EXPECT_FALSE(held.lockAll(set, locked));
  EXPECT_EQ(specificCode(), peLocked);
  EXPECT_NE((specificMessage() + "\n").find(" by bob\n"), std::string::npos) << specificMessage();
  EXPECT_EQ(locked, std::vector<std::int64_t>{ids[0]});
  ASSERT_EQ(bob.run("unlock"), "ok");
  ASSERT_TRUE(held.lockAll(set, locked)) << stackText();
  EXPECT_EQ(locked, ids);
  EXPECT_EQ(held.count(), 3);
  EXPECT_EQ(set.recNo(), 3);
  ASSERT_EQ(bob.run("lock").rfind("fail", 0), 0u);
  // Let go of by id, several at once (one not held is passed over), and the rest with the
  // holder.
  ASSERT_TRUE(held.unlock(std::vector<std::int64_t>{ids[0], ids[1], ids.back() + 1000}))
      << stackText();
  EXPECT_EQ(held.count(), 1);
  EXPECT_EQ(bob.run("lock"), "ok");
  ASSERT_EQ(bob.run("unlock"), "ok");
  ASSERT_EQ(bob.run("find Name Cid"), "ok");
  EXPECT_EQ(bob.run("lock").rfind("fail", 0), 0u);
  ASSERT_TRUE(held.close()) << stackText();
  EXPECT_EQ(bob.run("lock"), "ok");
}

// Ids locked all or none: a record another user holds, or one that is gone, leaves the
// holder holding nothing; in a transaction or out of it, held already is success.
TEST_F(EngineTest, RecordLocksWithoutACursorLockIdsAllOrNone) {
  farms({"Green"});
  for (const char* name : {"Ann", "Bea", "Cid"}) add("Animal", {"Green", name, "cow"});
  tCursor set;
  ASSERT_TRUE(set.open("Animal") && set.home());
  const std::vector<std::int64_t> ids = idsIn(set);
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Animal"), "ok");
  ASSERT_EQ(bob.run("find Name Cid"), "ok");
  ASSERT_EQ(bob.run("lock"), "ok");
  recordLocks held;
  ASSERT_TRUE(held.open(set));
  EXPECT_FALSE(held.lockIds(ids));
  EXPECT_EQ(specificCode(), peLocked);
  EXPECT_EQ(held.count(), 0);
  EXPECT_FALSE(held.holds(ids[0]));
  ASSERT_EQ(bob.run("unlock"), "ok");
  EXPECT_FALSE(held.lockIds({ids[0], ids[2], ids.back() + 1000}));  // the last one is gone
  EXPECT_EQ(specificCode(), peNoCurrentRecord);
  EXPECT_EQ(held.count(), 0);
  session s = session::defaultSession();
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction);
    if (inTransaction) ASSERT_TRUE(s.beginTransaction()) << stackText();
    ASSERT_TRUE(held.lockIds({ids[0], ids[1]})) << stackText();
    ASSERT_TRUE(held.lockIds(ids)) << stackText();
    EXPECT_EQ(held.count(), 3);
    EXPECT_EQ(bob.run("lock").rfind("fail", 0), 0u);
    ASSERT_TRUE(held.unlock(ids)) << stackText();
    EXPECT_EQ(held.count(), 0);
    if (inTransaction) ASSERT_TRUE(s.commitTransaction()) << stackText();
  }
  EXPECT_EQ(bob.run("lock"), "ok");
}

// A holder's first records locked at once in a transaction that keeps other writers out (a
// server takes the table's gate with them in one statement): a refusal is told as before,
// the first refused as the lock of that one record tells it, with its holder (lockAll: any
// refused, as it goes record by record then; lockIds: one past the first as locks at once
// tell it), and what is left held is what was held before, the gate going with the last.
TEST_F(EngineTest, AHoldersFirstRecordsInATransactionAreRefusedAsBefore) {
  farms({"Green"});
  const std::vector<std::string> names{"Ann", "Bea", "Cid"};
  for (const std::string& name : names) add("Animal", {"Green", name, "cow"});
  tCursor set;
  ASSERT_TRUE(set.open("Animal") && set.home());
  const std::vector<std::int64_t> ids = idsIn(set);
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Animal"), "ok");
  session s = session::defaultSession();
  struct Case {
    bool all;       // lockAll, else lockIds
    int bobHolds;   // the index of bob's record, -1 none
    bool asSingle;  // the refusal is the single lock's
    long kept;      // locks held after the call
  };
  for (const Case& c :
       {Case{false, 0, true, 0}, Case{false, 2, false, 0}, Case{false, -1, false, 3},
        Case{true, 0, true, 0}, Case{true, 2, true, 2}, Case{true, -1, false, 3}}) {
    SCOPED_TRACE(std::string(c.all ? "lockAll " : "lockIds ") + std::to_string(c.bobHolds));
    ErrorEntry single{};
    if (c.bobHolds >= 0) {
      ASSERT_EQ(bob.run("find Name " + names[c.bobHolds]), "ok");
      ASSERT_EQ(bob.run("lock"), "ok");
      recordLocks one;
      ASSERT_TRUE(one.open(set));
      EXPECT_FALSE(one.lock(ids[c.bobHolds]));
      single = {specificCode(), specificMessage()};
      errorClear();
    }
    ASSERT_TRUE(s.beginTransaction() && set.home()) << stackText();
    recordLocks held;
    ASSERT_TRUE(held.open(set));
    std::vector<std::int64_t> locked;
    EXPECT_EQ(c.all ? held.lockAll(set, locked) : held.lockIds(ids), c.bobHolds < 0);
    if (c.asSingle) {
      EXPECT_EQ(specificCode(), single.code);
      EXPECT_EQ(specificMessage(), single.message);
    } else if (c.bobHolds >= 0) {
      EXPECT_EQ(specificCode(), peLocked);
    }
    EXPECT_EQ(held.count(), c.kept);
    errorClear();
    if (c.bobHolds >= 0) ASSERT_EQ(bob.run("unlock"), "ok");
    EXPECT_EQ(bob.run("tlock Write") == "ok", c.kept == 0);
    if (c.kept == 0) ASSERT_EQ(bob.run("tunlock Write"), "ok");
    ASSERT_TRUE(held.close());
    ASSERT_TRUE(s.commitTransaction()) << stackText();
    ASSERT_EQ(bob.run("tlock Write"), "ok");
    ASSERT_EQ(bob.run("tunlock Write"), "ok");
  }
}

// Ids locked at once (a server takes all but the holder's first in one statement): a refusal
// lets go of what the call took, before the refused one and past it, and keeps what the
// holder held before; an id held already, or named twice, is held once and let go of once.
TEST_F(EngineTest, RecordLocksWithoutACursorLockIdsTakeEachOnce) {
  farms({"Green"});
  const std::vector<std::string> names{"Ann", "Bea", "Cid", "Dot", "Eve", "Fay"};
  for (const std::string& name : names) add("Animal", {"Green", name, "cow"});
  tCursor set;
  ASSERT_TRUE(set.open("Animal") && set.home());
  const std::vector<std::int64_t> ids = idsIn(set);
  ASSERT_EQ(ids.size(), names.size());
  Peer bob(dir_, "bob");
  ASSERT_EQ(bob.run("open Animal"), "ok");
  // Which records bob can lock now, a letter each.
  auto bobCan = [&] {
    std::string out;
    for (const std::string& name : names) {
      EXPECT_EQ(bob.run("find Name " + name), "ok");
      const bool got = bob.run("lock") == "ok";
      if (got) {
        EXPECT_EQ(bob.run("unlock"), "ok");
      }
      out += got ? 'y' : 'n';
    }
    return out;
  };
  recordLocks held;
  ASSERT_TRUE(held.open(set));
  ASSERT_TRUE(held.lockIds({ids[1], ids[3]})) << stackText();
  ASSERT_EQ(bob.run("find Name Eve"), "ok");
  ASSERT_EQ(bob.run("lock"), "ok");
  EXPECT_FALSE(held.lockIds(ids));
  EXPECT_EQ(held.count(), 2);
  ASSERT_EQ(bob.run("unlock"), "ok");
  EXPECT_EQ(bobCan(), "ynynyy");
  std::vector<std::int64_t> twice{ids[0], ids[5], ids[1], ids[2], ids[3], ids[4], ids[5], ids[2]};
  ASSERT_TRUE(held.lockIds(twice)) << stackText();
  EXPECT_EQ(held.count(), 6);
  EXPECT_EQ(bobCan(), "nnnnnn");
  // ... and let go of each once, an id named twice or never held passed over.
  const std::int64_t never = *std::max_element(ids.begin(), ids.end()) + 1000;
  ASSERT_TRUE(held.unlock({ids[0], ids[0], never, ids[2], ids[0]})) << stackText();
  EXPECT_EQ(held.count(), 4);
  EXPECT_EQ(bobCan(), "ynynnn");
  ASSERT_TRUE(held.unlock(ids)) << stackText();
  EXPECT_EQ(held.count(), 0);
  EXPECT_EQ(bobCan(), "yyyyyy");
}

// Ids locked at once are refused as locks one at a time are, on every store, where the cause
// is this session's own: a record another cursor holds, the lock limit.  Nothing is kept.
TEST_F(EngineTest, IdsLockedAtOnceAreRefusedAsSingleLocksAre) {
  farms({"Green"});
  for (const char* name : {"Ann", "Bea", "Cid", "Dot", "Eve", "Fay"}) {
    add("Animal", {"Green", name, "cow"});
  }
  tCursor set;
  ASSERT_TRUE(set.open("Animal"));
  const std::vector<std::int64_t> ids = idsIn(set);
  recordLocks held;
  ASSERT_TRUE(held.open(set) && held.lockIds({ids[0], ids[1]})) << stackText();
  tCursor eve;
  ASSERT_TRUE(eve.open("Animal") && eve.setGenFilter({{"Name", "\"Eve\""}}) && eve.home() &&
              eve.lockRecord())
      << stackText();
  EXPECT_FALSE(held.lockIds(ids));
  EXPECT_EQ(specificCode(), peRecordAlreadyLocked);
  EXPECT_EQ(specificMessage(), "Record is locked by another cursor of this session");
  EXPECT_EQ(held.count(), 2);
  ASSERT_TRUE(eve.unlockRecord());

  const int limit = settings::recordLockLimit();
  settings::setRecordLockLimit(4);
  EXPECT_FALSE(held.lockIds(ids));
  EXPECT_EQ(specificCode(), peRecLockLimit);
  EXPECT_EQ(held.count(), 2);
  settings::setRecordLockLimit(limit);
  ASSERT_TRUE(held.lockIds(ids)) << stackText();
  EXPECT_EQ(held.count(), 6);
}

// A holder deletes the records it holds as a set, keeping their locks; a savepoint undoes
// it and keeps the transaction, the records back and still held.
TEST_F(EngineTest, RecordLocksWithoutACursorDeleteTheirRecordsInsideASavepoint) {
  farms({"Green"});
  for (const char* name : {"Ann", "Bea"}) add("Animal", {"Green", name, "cow"});
  tCursor animals, farm;
  ASSERT_TRUE(animals.open("Animal") && farm.open("Farm") && farm.home());
  recordLocks heldAnimals, heldFarm;
  std::vector<std::int64_t> ids;
  std::int64_t farmId = 0;
  ASSERT_TRUE(heldAnimals.open(animals) && heldAnimals.lockAll(animals, ids)) << stackText();
  ASSERT_TRUE(heldFarm.open(farm) && heldFarm.lock(farm, farmId)) << stackText();
  session s = session::defaultSession();
  EXPECT_FALSE(s.savepoint());  // only inside a transaction
  EXPECT_EQ(specificCode(), peSessionErr);

  longInt removed = -1;
  ASSERT_TRUE(s.beginTransaction());
  EXPECT_FALSE(heldAnimals.deleteIds({ids[0], farmId + 1000}, removed));  // one not held here
  EXPECT_EQ(specificCode(), peNotLocked);
  EXPECT_FALSE(heldFarm.deleteIds({farmId}, removed));  // its animals stay
  EXPECT_EQ(specificCode(), peDetailRecordsExist);
  ASSERT_TRUE(s.savepoint()) << stackText();
  ASSERT_TRUE(heldAnimals.deleteIds(ids, removed)) << stackText();
  EXPECT_EQ(removed, 2);
  ASSERT_TRUE(heldFarm.deleteIds({farmId}, removed)) << stackText();
  EXPECT_TRUE(heldAnimals.holds(ids[0]) && heldFarm.holds(farmId));
  ASSERT_TRUE(s.rollbackToSavepoint()) << stackText();
  EXPECT_EQ(rows("Animal").size(), 2u);
  EXPECT_EQ(rows("Farm").size(), 1u);
  EXPECT_FALSE(s.rollbackToSavepoint());  // ended
  EXPECT_EQ(specificCode(), peSessionErr);

  // Still held: another session cannot lock them, and the holder deletes them again.
  session other;
  database db;
  tCursor theirs;
  ASSERT_TRUE(other.open("other") && db.open(other) && theirs.open("Animal", db) && theirs.home());
  EXPECT_FALSE(theirs.lockRecord());
  ASSERT_TRUE(s.savepoint() && heldAnimals.deleteIds(ids, removed) && s.releaseSavepoint())
      << stackText();
  ASSERT_TRUE(s.commitTransaction()) << stackText();
  EXPECT_TRUE(rows("Animal").empty());
  EXPECT_EQ(rows("Farm").size(), 1u);
  ASSERT_TRUE(heldAnimals.close() && heldFarm.close());
}

// Locked through a cursor, the record is as stored, also when another session changed it
// after the cursor read it.
TEST_F(EngineTest, ARecordLockedWithoutACursorIsTheStoredOne) {
  farms({"Green"});
  tCursor mine;
  ASSERT_TRUE(mine.open("Farm") && mine.home());
  {
    session other;
    database db;
    tCursor theirs;
    ASSERT_TRUE(other.open("other") && db.open(other) && theirs.open("Farm", db));
    ASSERT_TRUE(theirs.edit() && theirs.setField("Acres", Value(20)) && theirs.postRecord());
  }
  recordLocks held;
  ASSERT_TRUE(held.open(mine) && held.lock(mine)) << stackText();
  EXPECT_EQ(mine.field("Acres").asString(), "20");
  EXPECT_FALSE(mine.hasRecordLock());
}

// --- tablectl ---------------------------------------------------------------------------

struct CtlResult {
  int code;
  std::string out, err;
};

// tablectl with `args`, words separated by spaces (no shell; our paths hold none).
CtlResult tablectl(const std::string& args) {
  std::vector<std::string> argv = {std::string(DBKIT_RUN_DIR) + "/bin/tablectl"};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  const testsupport::RunResult r = testsupport::run(argv);
  return {r.exitCode, r.out, r.err};
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST_F(EngineTest, TablectlRoundTripsCsv) {
  farms({"Quo,te\"s"});
  add("Note", {"line\nbreak", Value()});
  CtlResult dump = tablectl("--dir " + dir_ + " dump Farm");
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, "Name,Acres\r\n\"Quo,te\"\"s\",10\r\n");
  CtlResult notes = tablectl("--dir " + dir_ + " dump Note");
  EXPECT_EQ(notes.out, "Text,Farm\r\n\"line\nbreak\",\r\n");
  write(dir_ + "/notes.csv", "\xEF\xBB\xBF" + notes.out);  // as a spreadsheet saves it
  ASSERT_EQ(tablectl("--dir " + dir_ + " load Note " + dir_ + "/notes.csv").code, 0);
  EXPECT_EQ(tablectl("--dir " + dir_ + " count note").out, "2\n");
  EXPECT_EQ(tablectl("--dir " + dir_ + " check").code, 0);
  // A record whose only field is blank is written "", and reads back as a record.
  ASSERT_TRUE(admin::createTablesFromText(dir_, "table Tag\n  field Word alpha 5\n", "tag", false));
  add("Tag", {Value()});
  add("Tag", {"x"});
  CtlResult tags = tablectl("--dir " + dir_ + " dump Tag");
  EXPECT_EQ(tags.out, "Word\r\n\"\"\r\nx\r\n");
  write(dir_ + "/tags.csv", tags.out);
  ASSERT_EQ(tablectl("--dir " + dir_ + " load Tag " + dir_ + "/tags.csv").code, 0);
  EXPECT_EQ(rows("Tag"), (std::vector<std::string>{"", "x", "", "x"}));
}

TEST_F(EngineTest, TablectlBadInputGivesOneLineAndChangesNothing) {
  farms({"Green"});
  write(dir_ + "/bad.tables", "table X\n  field A alpha 5\n  field B blob\n");
  write(dir_ + "/dup.tables", "table Farm\n  field Name alpha 5\n");
  write(dir_ + "/badref.tables",
        "table Y\n  field A alpha 5\n  refint R (A) references Nowhere (Z)\n");
  write(dir_ + "/bad.csv", "Name,Acres\nBlue,1\nRed,lots\n");
  write(dir_ + "/quote.csv", "Name,Acres\n\"Blue,1\n");
  write(dir_ + "/field.csv", "Name,Hectares\nBlue,1\n");
  write(dir_ + "/dupkey.csv", "Name,Acres\nBlue,1\nGreen,2\n");
  fs::create_directory(dir_ + "/junk");
  write(dir_ + "/junk/tables.sqlite", "this is not a database at all, just text\n");
  struct Case {
    std::string args, error;  // the error line after "tablectl: "
  };
  const Case cases[] = {
      {"create " + dir_ + "/bad.tables", dir_ + "/bad.tables:3: unknown field type 'blob'"},
      {"create " + dir_ + "/dup.tables", dir_ + "/dup.tables:1: table Farm already exists"},
      {"create " + dir_ + "/badref.tables",
       dir_ + "/badref.tables:1: constraint R refers to unknown table Nowhere"},
      {"create " + dir_ + "/none.tables", dir_ + "/none.tables: cannot read the file"},
      {"load Farm " + dir_ + "/bad.csv",
       dir_ + "/bad.csv:3: Value \"lots\" does not fit field Acres"},
      {"load Farm " + dir_ + "/quote.csv", dir_ + "/quote.csv:2: unterminated quoted field"},
      {"load Farm " + dir_ + "/field.csv",
       dir_ + "/field.csv:1: table Farm has no field \"Hectares\""},
      {"load Farm " + dir_ + "/dupkey.csv",
       dir_ + "/dupkey.csv:3: A record with key Green already exists"},
      {"dump Barn", "No table Barn in "},
      {"describe :NOPE:Farm", "Unknown alias NOPE"},
  };
  for (const auto& c : cases) {
    CtlResult r = tablectl("--dir " + dir_ + " " + c.args);
    EXPECT_NE(r.code, 0) << c.args;
    EXPECT_EQ(r.err.rfind("tablectl: " + c.error, 0), 0u) << c.args << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  CtlResult junk = tablectl("--dir " + dir_ + "/junk list");
  EXPECT_NE(junk.code, 0);
  EXPECT_NE(junk.err.find("not a table store"), std::string::npos) << junk.err;
  EXPECT_EQ(rows("Farm"), (std::vector<std::string>{"Green|10"}));
  CtlResult list = tablectl("--dir " + dir_ + " list");
  EXPECT_EQ(list.out.find("X\t"), std::string::npos);
  EXPECT_EQ(list.out.find("Y\t"), std::string::npos);
}

// Asked for, the usage is the answer: on standard output, exit 0.  A usage error names what
// is wrong before the usage, on standard error, and exits 2.
TEST_F(EngineTest, TablectlHelpAndUsageErrors) {
  for (const char* ask : {"--help", "-h", "--dir . --help"}) {
    CtlResult help = tablectl(ask);
    EXPECT_EQ(help.code, 0) << ask;
    EXPECT_EQ(help.out.rfind("usage: tablectl", 0), 0u) << ask << "\n" << help.out;
    EXPECT_EQ(help.err, "") << ask;
  }
  struct Case {
    std::string args, error;
  };
  const Case cases[] = {
      {"--bogus list", "unknown option --bogus"},
      {"--dir", "--dir needs a value"},
      {"--user=\x01 list", "The network user name"},
      {"--dir " + dir_, "no command given"},
      {"--dir " + dir_ + " frobnicate", "unknown command \"frobnicate\""},
  };
  for (const auto& c : cases) {
    CtlResult r = tablectl(c.args);
    EXPECT_EQ(r.code, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err.rfind("tablectl: " + c.error, 0), 0u) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("\nusage: tablectl"), std::string::npos) << c.args << "\n" << r.err;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (enginetest::runPeerIfAsked(argc, argv, code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
