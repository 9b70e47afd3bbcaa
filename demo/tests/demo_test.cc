// The farm demo end to end: scenarios played through the built `formrun
// --headless` on the Cascora, Lonefold and a generic-handler test form, over
// tables made from demo/farm.tables in a temp directory and filled by
// demo/reload.sh from small CSV files of the test's own.  Each test compares
// the transcript (whole, or the lines that matter) and then the tables, as
// `tablectl dump` shows them.  Another user is a second formrun process that
// holds a record until the test lets it go.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/server.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kRunDir = DBKIT_RUN_DIR;
const std::string kSourceDir = DBKIT_SOURCE_DIR;
const std::string kTestForms = DEMO_TEST_FORMS;

// Four farms: one bare, one whose animals have no feeds, one with the full
// tree, and a neighbour with a tree of its own that no test may touch.
const char kFarmCsv[] =
    "Name,Acres,Farmer_First,Farmer_Last,Farmer_MI\n"
    "Bare Acre,10,Ann,Lee,B\n"
    "Goat Hill,30,Gus,Hale,T\n"
    "Home Farm,80,Hal,Moss,K\n"
    "Next Door,50,Ida,Ross,\n";
const char kAnimalCsv[] =
    "Farm,Name,Type\n"
    "Goat Hill,Billy,Goat\n"
    "Goat Hill,Kid,Goat\n"
    "Goat Hill,Nanny,Goat\n"
    "Home Farm,Daisy,Cow\n"
    "Home Farm,Rex,Dog\n"
    "Next Door,Molly,Mule\n";
const char kFeedCsv[] =
    "Farm,Name,Frequency,No_Per_Freq\n"
    "Home Farm,Daisy,Daily,2\n"
    "Home Farm,Daisy,Weekly,1\n"
    "Home Farm,Rex,Daily,1\n"
    "Next Door,Molly,Daily,1\n";
const char kPortionCsv[] =
    "Farm,Name,Frequency,No_Per_Freq,Food,Quantity,Unit_of_Measure\n"
    "Home Farm,Daisy,Daily,2,Hay,10,lb\n"
    "Home Farm,Daisy,Daily,2,Oats,2.5,lb\n"
    "Home Farm,Daisy,Weekly,1,Salt,4,oz\n"
    "Home Farm,Rex,Daily,1,Kibble,2,cup\n"
    "Next Door,Molly,Daily,1,Hay,8,lb\n";
const char kFeedTimeCsv[] =
    "Farm,Name,Frequency,No_Per_Freq,When\n"
    "Home Farm,Daisy,Daily,2,2024-03-04 06:00:00\n"
    "Home Farm,Daisy,Daily,2,2024-03-04 18:00:00\n"
    "Home Farm,Daisy,Weekly,1,2024-03-03 09:00:00\n"
    "Home Farm,Rex,Daily,1,2024-03-04 07:00:00\n"
    "Next Door,Molly,Daily,1,2024-03-04 06:00:00\n";

const char kAskDeleteFarm[] =
    "\"Are you really, absolutely sure you want to delete this farm forever?\"";
const char kAskAnimals[] =
    "\"This farm has animals that belong to it.\\n\\nDeleting it means destroying all of its "
    "cute, cuddly, adorable, little animals as well.  Do you really want to wipe out the farm "
    "and animals?\\n\\n\\tYes - Delete farm and animals\\n\\n\\tNo - Cancel\"";

const std::string kOpenCascora = "form open \"Cascora Demo (Tamsel's Data)\"";
const std::string kOpenLonefold = "form open \"Tamsel's Farm Animal Tracking System\"";

// The library's questions about a record of `table` (lower case).
std::string askDelete(const std::string& table) {
  return "box question \"Delete?\" \"Are you really, absolutely sure you want to delete this " +
         table + " record?\\n\\n\\tYes - Delete\\n\\n\\tNo - Cancel\"";
}
std::string askDetails(const std::string& table) {
  return "box question \"Details...details...\" \"This " + table +
         " record has detail data.\\n\\nTo delete this record, all of its details must be "
         "deleted also.  Depending on the number of records, this process can be time "
         "consuming.\\n\\n\\t        Continue?\\n\\n\\tYes - Delete everything\\n\\n\\tNo - "
         "Cancel\"";
}
// A purge with details, both questions answered Yes, seen for the first time
// (the dialogs open) or again (they are shown again).
Lines purgeWithDetails(const std::string& table, bool first) {
  Lines out = {askDelete(table) + " -> Yes", askDetails(table) + " -> Yes"};
  if (first) {
    out.insert(out.end(), {"form open \"Notelle\"", "form hide \"Notelle\"",
                           "form open \"Progrelle\"", "form show \"Progrelle\""});
  } else {
    out.insert(out.end(),
               {"form show \"Notelle\"", "form hide \"Notelle\"", "form show \"Progrelle\""});
  }
  out.push_back("form hide \"Progrelle\"");
  return out;
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Result {
  int exitCode = -1;
  std::string out;
};

// Runs a shell command; its standard output, and its exit code.
Result run(const std::string& cmd) {
  Result r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Lines splitLines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// The lines of a CSV text (records in key order, as a dump shows them)
// without those that contain `gone`.
Lines csvWithout(const std::string& csv, const std::vector<std::string>& gone = {}) {
  Lines out;
  for (const auto& l : splitLines(csv))
    if (std::none_of(gone.begin(), gone.end(),
                     [&](const std::string& g) { return l.find(g) != std::string::npos; }))
      out.push_back(l);
  return out;
}

// The lines of a transcript that start with one of the prefixes.
Lines only(const Lines& lines, const std::vector<std::string>& prefixes) {
  Lines out;
  for (const auto& l : lines)
    for (const auto& p : prefixes)
      if (l.rfind(p, 0) == 0) {
        out.push_back(l);
        break;
      }
  return out;
}
Lines boxesAndForms(const Lines& lines) { return only(lines, {"box ", "error ", "form "}); }

std::string joined(const Lines& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Another user: formrun as bob, playing `scenario` up to its `hold`, which
// keeps every lock until release() closes its standard input.
class OtherUser {
 public:
  OtherUser(const std::string& dir, const std::string& scenario)
      : child_(formrunArgs(dir, scenario)) {
    holding_ = child_.waitFor("hold");  // or its end, when it fails before
  }
  bool holding() const { return holding_; }
  const std::string& transcript() const { return child_.transcript(); }
  void release() {
    child_.closeInput();
    child_.readRest();  // the rest of its transcript, so that it can finish writing
    child_.wait();
  }

 private:
  static std::vector<std::string> formrunArgs(const std::string& dir, const std::string& scenario) {
    const std::string s = dir + "/bob.scenario";
    std::ofstream(s) << scenario;
    return {
        kRunDir + "/bin/formrun", "--headless", "--user", "bob", "--play", s, "--transcript", "-",
        dir + "/Cascora.form"};
  }

  testsupport::Child child_;
  bool holding_ = false;
};

// A farm directory laid out like build/run/demo: the modules side by side
// (lib/ beside it, as the modules expect), the ten tables from farm.tables,
// the backups loaded from the test's CSV files and added to the live tables.
class FarmDemo : public ::testing::Test {
 protected:
  void SetUp() override { makeFarm(""); }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(fs::path(dir_).parent_path());
  }

  // `dropTable`: a table of farm.tables to leave out ("" for none).
  // `sampleData`: the demo's own sample data (demo/data) instead of the test's.
  void makeFarm(const std::string& dropTable, bool sampleData = false) {
    if (!dir_.empty()) fs::remove_all(fs::path(dir_).parent_path());
    char tmpl[] = "/tmp/demo_test_XXXXXX";
    const fs::path top = mkdtemp(tmpl);
    dir_ = (top / "demo").string();
    fs::create_directories(dir_);
    testsupport::useTestBackend(dir_);
    fs::create_directory_symlink(fs::path(kRunDir) / "lib", top / "lib");
    for (const char* m : {"Cascora.form", "Lonefold.form", "Cascora.library", "Progrelle.form",
                          "Notelle.form", "Notelle.bmp"})
      fs::copy_file(fs::path(kRunDir) / "demo" / m, fs::path(dir_) / m);
    fs::copy_file(fs::path(kTestForms) / "GenericFarm.form", fs::path(dir_) / "GenericFarm.form");

    const std::string def = (top / "farm.tables").string();
    writeDefinition(def, dropTable);
    Result c = tablectl("create " + shellQuote(def));
    ASSERT_EQ(c.exitCode, 0) << c.out;

    const fs::path data = top / "data";
    fs::create_directory(data);
    std::ofstream(data / "Farm_bk.csv") << kFarmCsv;
    std::ofstream(data / "Anml_bk.csv") << kAnimalCsv;
    std::ofstream(data / "Feed_bk.csv") << kFeedCsv;
    std::ofstream(data / "Portn_bk.csv") << kPortionCsv;
    std::ofstream(data / "FdTm_bk.csv") << kFeedTimeCsv;
    if (dropTable.empty()) {
      Result r = run(kSourceDir + "/demo/reload.sh " + shellQuote(kRunDir + "/bin/tablectl") + " " +
                     shellQuote(dir_) + (sampleData ? "" : " " + shellQuote(data.string())));
      ASSERT_EQ(r.exitCode, 0) << r.out;
    } else {
      // Only the backups that exist, and the live tables left empty: the
      // form's Reload Data does the adding.
      for (const char* b : {"Farm_bk", "Anml_bk", "Feed_bk", "Portn_bk", "FdTm_bk"}) {
        if (dropTable == b) continue;
        Result r = tablectl(std::string("load ") + b + " " +
                            shellQuote((data / (std::string(b) + ".csv")).string()));
        ASSERT_EQ(r.exitCode, 0) << r.out;
      }
    }
  }

  // farm.tables without the table `drop`.
  static void writeDefinition(const std::string& path, const std::string& drop) {
    std::ifstream in(kSourceDir + "/demo/farm.tables");
    std::ofstream out(path);
    bool skipping = false;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("table ", 0) == 0) skipping = !drop.empty() && l == "table " + drop;
      if (!skipping) out << l << "\n";
    }
  }

  Result tablectl(const std::string& args) const {
    return run(shellQuote(kRunDir + "/bin/tablectl") + " --dir " + shellQuote(dir_) + " " + args);
  }

  // The table's records as tablectl dumps them, one a line.
  Lines dump(const std::string& table) const {
    Result r = tablectl("dump " + table);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return splitLines(r.out);
  }

  // Plays `scenario` on the form `form` (a module in the farm directory) and
  // returns the transcript; the play must finish.
  Lines play(const std::string& form, const std::string& scenario, const std::string& extra = "",
             int exitCode = 0) {
    const std::string s = dir_ + "/play.scenario", t = dir_ + "/play.transcript";
    std::ofstream(s) << scenario;
    Result r = run(shellQuote(kRunDir + "/bin/formrun") + " --headless --user alice " + extra +
                   " --play " + shellQuote(s) + " --transcript " + shellQuote(t) + " " +
                   shellQuote(dir_ + "/" + form));
    std::ifstream in(t);
    std::stringstream text;
    text << in.rdbuf();
    Lines lines = splitLines(text.str());
    for (auto& l : lines)  // the farm directory's name changes from run to run
      for (std::size_t at; (at = l.find(dir_)) != std::string::npos;)
        l.replace(at, dir_.size(), "DIR");
    EXPECT_EQ(r.exitCode, exitCode) << r.out << "\n" << text.str();
    if (exitCode == 0) {
      EXPECT_FALSE(lines.empty() || lines.back() != "end") << text.str();
    }
    return lines;
  }

  // The five live tables hold the test's data, without the lines that contain
  // one of the texts given for that table; a table in `changed` holds that
  // CSV text instead.
  void expectLive(const std::map<std::string, std::vector<std::string>>& gone = {},
                  const std::map<std::string, std::string>& changed = {}) const {
    static const std::vector<std::pair<std::string, const char*>> kTables = {
        {"Farm", kFarmCsv},
        {"Animal", kAnimalCsv},
        {"Feed", kFeedCsv},
        {"Portion", kPortionCsv},
        {"FeedTime", kFeedTimeCsv}};
    for (const auto& [table, csv] : kTables) {
      auto g = gone.find(table);
      auto c = changed.find(table);
      const Lines expected = c != changed.end() ? splitLines(c->second)
                             : g != gone.end()  ? csvWithout(csv, g->second)
                                                : csvWithout(csv);
      EXPECT_EQ(joined(dump(table)), joined(expected)) << table;
    }
  }

  std::string dir_;
};

// Every farm of Home Farm's tree, in every table.
const std::map<std::string, std::vector<std::string>> kHomeFarmGone = {{"Farm", {"Home Farm"}},
                                                                       {"Animal", {"Home Farm"}},
                                                                       {"Feed", {"Home Farm"}},
                                                                       {"Portion", {"Home Farm"}},
                                                                       {"FeedTime", {"Home Farm"}}};

// -------------------------------------------------------------------- tables

TEST_F(FarmDemo, TablesAreLinkedAsTheFormsLinkThem) {
  // Farm is master of Animal; Animal is detail of Farm and master of Feed;
  // Feed is master of Portion and of FeedTime through the same four fields.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Farm", "Y,,DIR/ANIMAL.DB,Name,Farm,FarmAnimals\n"},
      {"Animal",
       "Y,Y,DIR/FARM.DB,Farm,Name,FarmAnimals\n"
       "Y,,DIR/FEED.DB,Farm,Farm,AnimalFeeds\n,,DIR/FEED.DB,Name,Name,AnimalFeeds\n"},
      {"Feed",
       "Y,Y,DIR/ANIMAL.DB,Farm,Farm,AnimalFeeds\n,Y,DIR/ANIMAL.DB,Name,Name,AnimalFeeds\n"
       "Y,,DIR/PORTION.DB,Farm,Farm,FeedPortions\n,,DIR/PORTION.DB,Name,Name,FeedPortions\n"
       ",,DIR/PORTION.DB,No_Per_Freq,No_Per_Freq,FeedPortions\n"
       ",,DIR/PORTION.DB,Frequency,Frequency,FeedPortions\n"
       "Y,,DIR/FEEDTIME.DB,Farm,Farm,FeedTimes\n,,DIR/FEEDTIME.DB,Name,Name,FeedTimes\n"
       ",,DIR/FEEDTIME.DB,No_Per_Freq,No_Per_Freq,FeedTimes\n"
       ",,DIR/FEEDTIME.DB,Frequency,Frequency,FeedTimes\n"},
      {"Portion",
       "Y,Y,DIR/FEED.DB,Farm,Farm,FeedPortions\n,Y,DIR/FEED.DB,Name,Name,FeedPortions\n"
       ",Y,DIR/FEED.DB,No_Per_Freq,No_Per_Freq,FeedPortions\n"
       ",Y,DIR/FEED.DB,Frequency,Frequency,FeedPortions\n"},
      {"Farm_bk", ""},
  };
  for (const auto& [table, rows] : cases) {
    Result r = tablectl("refint " + table);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::string out = r.out;
    for (std::size_t at; (at = out.find(dir_)) != std::string::npos;)
      out.replace(at, dir_.size(), "DIR");
    EXPECT_EQ(joined(splitLines(out)),
              "infoHeader,Slave,OtherTable,aiThisTabField,aiOthTabField,RefName\n" + rows)
        << table;
  }
}

TEST_F(FarmDemo, TablesRefuseBadValuesAndOrphans) {
  // Each refused load changes nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Feed", "Farm,Name,Frequency,No_Per_Freq\nHome Farm,Daisy,Hourly,1\n"},
      {"Portion",
       "Farm,Name,Frequency,No_Per_Freq,Food,Quantity,Unit_of_Measure\n"
       "Home Farm,Daisy,Daily,2,Corn,1,bushel\n"},
      {"Animal", "Farm,Name,Type\nNo Such Farm,Ghost,Cat\n"},
      {"FeedTime", "Farm,Name,Frequency,No_Per_Freq,When\nHome Farm,Daisy,Weekly,3,2024-03-04\n"},
  };
  for (const auto& [table, csv] : cases) {
    const std::string file = dir_ + "/bad.csv";
    std::ofstream(file) << csv;
    EXPECT_NE(tablectl("load " + table + " " + shellQuote(file)).exitCode, 0) << table;
  }
  expectLive();
}

TEST_F(FarmDemo, TablesRefuseToDeleteAMasterThatHasDetails) {
  // A feed is master of two constraints: either one alone keeps it.  The
  // empty is all or nothing, so each refusal changes nothing.
  struct Case {
    const char* emptiedFirst;
    const char* table;
    const char* refusal;
  };
  for (const Case& c :
       {Case{"", "Farm", "detail records exist in ANIMAL.DB (FarmAnimals)"},
        Case{"", "Animal", "detail records exist in FEED.DB (AnimalFeeds)"},
        Case{"FeedTime", "Feed", "detail records exist in PORTION.DB (FeedPortions)"},
        Case{"Portion", "Feed", "detail records exist in FEEDTIME.DB (FeedTimes)"}}) {
    SCOPED_TRACE(std::string(c.table) + " after emptying " + c.emptiedFirst);
    makeFarm("");
    std::map<std::string, std::string> changed;
    if (*c.emptiedFirst != '\0') {
      ASSERT_EQ(tablectl(std::string("empty ") + c.emptiedFirst).exitCode, 0);
      changed[c.emptiedFirst] = dump(c.emptiedFirst).front() + "\n";
    }
    Result r = tablectl(std::string("empty ") + c.table);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
    expectLive({}, changed);
  }
}

// The demo's own sample data, played through the walkthrough of `make demo`:
// it purges Tamsel's Farm and its reload puts everything back.
TEST_F(FarmDemo, WalkthroughPurgesTamselsFarmOfTheSampleData) {
  makeFarm("", true);
  std::map<std::string, std::string> before;
  for (const char* table : {"Farm", "Animal", "Feed", "Portion", "FeedTime"})
    before[table] = joined(dump(table));
  std::ifstream in(kSourceDir + "/demo/walkthrough.scenario");
  std::stringstream scenario;
  scenario << in.rdbuf();
  Lines t = play("Cascora.form", scenario.str());
  EXPECT_EQ(joined(boxesAndForms(t)), joined(Lines{kOpenCascora} + purgeWithDetails("farm", true)));
  EXPECT_EQ(joined(only(t, {"status \"Purge"})),
            "status \"Purge of farm record and details completed\"\n");
  for (const auto& [table, text] : before) EXPECT_EQ(joined(dump(table)), text) << table;
}

// The walkthrough's answers are queued before its delete, so the farm must be
// there: played after Tamsel's Farm was purged, it puts the data back first
// and still purges that farm, not the first farm with a user's own animal.
TEST_F(FarmDemo, WalkthroughAfterAnEarlierPurgeStillPurgesOnlyTamselsFarm) {
  makeFarm("", true);
  std::map<std::string, Lines> full;
  for (const char* table : {"Farm", "Animal", "Feed", "Portion", "FeedTime"})
    full[table] = dump(table);
  const std::string ghost = dir_ + "/ghost.csv";
  std::ofstream(ghost) << "Farm,Name,Type\nBarren Hollow,Ghost,Cat\n";
  ASSERT_EQ(tablectl("load Animal " + shellQuote(ghost)).exitCode, 0);
  full["Animal"].insert(full["Animal"].begin() + 1, "Barren Hollow,Ghost,Cat");
  play("Cascora.form",
       "edit\nlocate FARM Name=\"Tamsel's Farm\"\nanswer Yes\nanswer Yes\npress DeleteCurrent\n");
  ASSERT_EQ(joined(only(dump("Farm"), {"Tamsel"})), "");

  std::ifstream in(kSourceDir + "/demo/walkthrough.scenario");
  std::stringstream scenario;
  scenario << in.rdbuf();
  Lines t = play("Cascora.form", scenario.str());
  EXPECT_EQ(joined(boxesAndForms(t)), joined(Lines{kOpenCascora} + purgeWithDetails("farm", true)));
  for (const auto& [table, lines] : full) EXPECT_EQ(joined(dump(table)), joined(lines)) << table;
}

// ---------------------------------------------------------------- Cascora form

TEST_F(FarmDemo, CascoraPurgesAFullFarmAndReloadPutsItBack) {
  Lines t = play("Cascora.form",
                 "edit\n"
                 "locate FARM Name=\"Home Farm\"\n"
                 "answer Yes\nanswer Yes\n"
                 "press DeleteCurrent\n"
                 "view\n");
  EXPECT_EQ(joined(boxesAndForms(t)), joined(Lines{kOpenCascora} + purgeWithDetails("farm", true)));
  // The wait dialog's counts, the progress down to none left, and the end.
  Lines status = only(t, {"status "});
  ASSERT_GE(status.size(), 3u);
  EXPECT_EQ(status.front(), "status \"1 table to complete the purge\"");
  EXPECT_EQ(status[status.size() - 2], "status \"0 of 10 deletions remaining\"");
  EXPECT_EQ(status.back(), "status \"Purge of farm record and details completed\"");
  expectLive(kHomeFarmGone);

  play("Cascora.form", "press ReloadData\n");
  expectLive();
}

TEST_F(FarmDemo, CascoraDeletesAFeedingTimeAfterOneQuestion) {
  Lines t = play("Cascora.form",
                 "edit\n"
                 "locate FARM Name=\"Home Farm\"\n"
                 "locate ANIMAL Name1=Daisy\n"
                 "locate FEEDING When=\"2024-03-04 18:00:00\"\n"
                 "answer Yes\n"
                 "press DeleteCurrent\n");
  EXPECT_EQ(joined(boxesAndForms(t)), joined({kOpenCascora, askDelete("feedtime") + " -> Yes"}));
  EXPECT_EQ(joined(only(t, {"status "})), "status \"Purge of feedtime record completed\"\n");
  expectLive({{"FeedTime", {"Daisy,Daily,2,2024-03-04 18:00:00"}}});
}

TEST_F(FarmDemo, CascoraDiscardsAnUnsavedNewRecordWithoutAsking) {
  Lines t = play("Cascora.form",
                 "edit\n"
                 "locate FARM Name=\"Goat Hill\"\n"
                 "insert ANIMAL\n"
                 "press DeleteCurrent\n"
                 "view\n");
  EXPECT_EQ(joined(t), joined({kOpenCascora, "end"}));
  expectLive();
}

TEST_F(FarmDemo, CascoraHintsNameTheFocusedTable) {
  Lines t = play("Cascora.form",
                 "locate FARM Name=\"Home Farm\"\n"
                 "hover DeleteCurrent\nhover PassTCursor\nhover DeleteAnimal\n"
                 "focus FEEDING\n"
                 "hover DeleteCurrent\nhover PassTCursor\nhover DeleteAnimal\nleave DeleteAnimal\n"
                 "focus Quantity\nhover \"Delete Current\"\n"
                 "focus FEED\nhover DeleteCurrent\n"
                 "hover ReloadData\nleave ReloadData\n");
  EXPECT_EQ(joined(only(t, {"status "})),
            "status \"Delete the current farm record\"\n"
            "status \"Delete the current farm record by passing a tCursor\"\n"
            "status \"Delete the current animal record\"\n"
            "status \"Delete the current feedtime record\"\n"
            "status \"Delete the current feedtime record by passing a tCursor\"\n"
            "status \"Delete the current animal record\"\n"
            "status \"\"\n"
            "status \"Delete the current portion record\"\n"
            "status \"Delete the current feed record\"\n"
            "status \"Add test data back to the source tables\"\n"
            "status \"\"\n");
}

TEST_F(FarmDemo, CascoraPassTCursorAndDeleteAnimalPurgeTheAnimal) {
  // Pass tCursor with the focus on Rex; Delete Animal from the farm record
  // purges the current animal, Daisy.
  Lines t = play("Cascora.form",
                 "edit\n"
                 "locate FARM Name=\"Home Farm\"\n"
                 "locate ANIMAL Name1=Rex\n"
                 "answer Yes\nanswer Yes\n"
                 "press PassTCursor\n"
                 "focus FARM\n"
                 "answer Yes\nanswer Yes\n"
                 "press DeleteAnimal\n");
  EXPECT_EQ(joined(boxesAndForms(t)),
            joined(Lines{kOpenCascora} + purgeWithDetails("animal", true) +
                   purgeWithDetails("animal", false)));
  EXPECT_EQ(joined(only(t, {"status \"Purge"})),
            "status \"Purge of animal record and details completed\"\n"
            "status \"Purge of animal record and details completed\"\n");
  expectLive({{"Animal", {"Home Farm"}},
              {"Feed", {"Home Farm"}},
              {"Portion", {"Home Farm"}},
              {"FeedTime", {"Home Farm"}}});
}

TEST_F(FarmDemo, CascoraReloadWithABackupMissingShowsOneErrorAndAddsTheRest) {
  makeFarm("FdTm_bk");
  Lines t = play("Cascora.form", "press ReloadData\n");
  EXPECT_EQ(joined(boxesAndForms(t)),
            joined({kOpenCascora, "error peNoSuchTable \"No table FdTm_bk in DIR\""}));
  EXPECT_EQ(joined(dump("FeedTime")), "Farm,Name,Frequency,No_Per_Freq,When\n");
  EXPECT_EQ(joined(dump("Portion")), joined(csvWithout(kPortionCsv)));
  EXPECT_EQ(joined(dump("Farm")), joined(csvWithout(kFarmCsv)));
  // The other four tables, Animal and Feed included, hold every backup record.
  expectLive({}, {{"FeedTime", "Farm,Name,Frequency,No_Per_Freq,When\n"}});
}

TEST_F(FarmDemo, CascoraPassTCursorShowsAFailedAttachAndStops) {
  // With the focus on no data-bound object there is nothing to attach to.
  Lines t = play("Cascora.form", "focus Page\npress PassTCursor\n");
  EXPECT_EQ(joined(t),
            joined({kOpenCascora, "error peTCursorErr \"Cursor operation attach failed\"",
                    "error peNotOpen \"The object shows no table\"", "end"}));
  expectLive();
}

TEST_F(FarmDemo, CascoraClosesWhenItsLibraryIsMissing) {
  fs::remove(fs::path(dir_) / "Cascora.library");
  Lines t = play("Cascora.form", "", "", 1);
  EXPECT_EQ(joined(t), joined({kOpenCascora,
                               "error peModule \"The library DIR/Cascora.library does not exist\"",
                               "form close \"Cascora Demo (Tamsel's Data)\""}));
}

// A purge meets another user (a second formrun, user bob) editing one of
// the portions: the box names bob and nothing is deleted.
TEST_F(FarmDemo, CascoraPurgeNamesAnotherUserHoldingADetail) {
  OtherUser bob(dir_,
                "edit\n"
                "locate FARM Name=\"Home Farm\"\n"
                "locate ANIMAL Name1=Daisy\n"
                "set PORTION Quantity 3\n"
                "hold\n"
                "cancel PORTION\n");
  ASSERT_TRUE(bob.holding()) << bob.transcript();
  Lines t = play("Cascora.form",
                 "edit\n"
                 "locate FARM Name=\"Home Farm\"\n"
                 "answer Yes\nanswer Yes\n"
                 "press DeleteCurrent\n");
  EXPECT_EQ(joined(only(t, {"box stop \"Detail Record Locked!\""})),
            "box stop \"Detail Record Locked!\" \"Network user bob has a detail record locked in "
            "the Portion table.  This prohibits deleting all of the details for this farm record.  "
            "Try again after the record is unlocked.\\n\\n                     Delete aborted.\" "
            "-> OK (default)\n");
  Lines status = only(t, {"status "});
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back(), "status \"Purge of farm record aborted\"");
  bob.release();
  expectLive();
}

// ------------------------------------- the record the user sees, both front ends

// One case: alice's play (a `hold` where another user comes in), bob's play
// while she holds ("" for none), lines alice's transcript must hold, and what
// is gone from the tables afterwards.
struct SeenRecordCase {
  const char* name;
  const char* alice;
  const char* bob;
  Lines expected;
  std::map<std::string, std::vector<std::string>> gone;
};

// Alice's transcript, played through `frontEnd` (--headless, or --desktop on
// Qt's offscreen screen); bob's play, when there is one, runs once she holds.
Lines playSeen(const std::string& dir, const std::string& frontEnd, const SeenRecordCase& c) {
  const std::string s = dir + "/alice.scenario";
  std::ofstream(s) << c.alice;
  testsupport::ChildOptions options;
  options.environment = {"QT_QPA_PLATFORM=offscreen",
                         std::string("XDG_RUNTIME_DIR=") + XDG_RUNTIME};
  testsupport::Child alice({kRunDir + "/bin/formrun", frontEnd, "--user", "alice", "--play", s,
                            "--transcript", "-", dir + "/Cascora.form"},
                           options);
  if (*c.bob != '\0') {
    EXPECT_TRUE(alice.waitFor("hold")) << alice.transcript();
    const std::string b = dir + "/bob.scenario";
    std::ofstream(b) << c.bob;
    Result r = run(shellQuote(kRunDir + "/bin/formrun") + " --headless --user bob --play " +
                   shellQuote(b) + " --transcript /dev/null " + shellQuote(dir + "/Cascora.form"));
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }
  alice.closeInput();
  alice.readRest();
  EXPECT_EQ(alice.wait(), 0) << alice.transcript();
  return splitLines(alice.transcript());
}

const char kAtGoatHill[] = "edit\nlocate FARM Name=\"Goat Hill\"\n";
const char kAtKid[] = "edit\nlocate FARM Name=\"Goat Hill\"\nlocate ANIMAL Name1=Kid\n";

// Delete Current, Delete Animal and Pass tCursor on a new record typed in, on
// one not typed in, and on a record another user deleted after the edit began;
// a value refused in a plain field and in a table frame's cell.  Each is played
// through both front ends, which must show the same; then the tables, the
// focus (the hint names the focused table) and the locks (none) are checked.
TEST_F(FarmDemo, EveryActionIsOnTheRecordTheUserSeesInBothFrontEnds) {
#ifndef DEMO_HAS_DESKTOP
  GTEST_SKIP() << "this build of formrun has no desktop front end";
#endif
  const std::string hintFarm = "status \"Delete the current farm record\"";
  const std::string hintAnimal = "status \"Delete the current animal record\"";
  const std::string notStored =
      "box stop \"Error\" \"peNoCurrentRecord - The new record in ANIMAL.DB is not stored yet\" "
      "-> OK (default)";
  const Lines farmGone = {"error peTCursorErr \"Cursor operation attach failed\"",
                          "error peNoCurrentRecord \"The record shown in FARM has been deleted\""};
  const Lines animalGone = {
      "error peTCursorErr \"Cursor operation attach failed\"",
      "error peNoCurrentRecord \"The record shown in ANIMAL has been deleted\""};
  const std::string bobPurgesGoatHill =
      std::string(kAtGoatHill) + "answer Yes\nanswer Yes\npress DeleteCurrent\n";
  const std::string bobDeletesKid = std::string(kAtKid) + "answer Yes\npress DeleteAnimal\n";
  const std::map<std::string, std::vector<std::string>> goatHillGone = {
      {"Farm", {"Goat Hill"}}, {"Animal", {"Goat Hill"}}};
  const std::map<std::string, std::vector<std::string>> kidGone = {{"Animal", {"Kid"}}};

  const std::string a1 = std::string(kAtGoatHill) +
                         "insert FARM\nset FARM Name Zed\nanswer Yes\npress DeleteCurrent\n"
                         "hover DeleteCurrent\n";
  const std::string a2 = std::string(kAtKid) +
                         "insert ANIMAL\nset ANIMAL Name1 Zed\nanswer Yes\npress DeleteAnimal\n"
                         "hover DeleteCurrent\n";
  const std::string a3 = std::string(kAtKid) +
                         "insert ANIMAL\nset ANIMAL Name1 Zed\npress PassTCursor\n"
                         "hover DeleteCurrent\ncancel ANIMAL\n";
  const std::string a4 = std::string(kAtGoatHill) + "insert FARM\npress DeleteCurrent\n"
                                                    "hover DeleteCurrent\n";
  const std::string a5 = std::string(kAtKid) + "insert ANIMAL\npress DeleteAnimal\n"
                                               "hover DeleteCurrent\n";
  const std::string a6 = std::string(kAtKid) + "insert ANIMAL\npress PassTCursor\n"
                                               "hover DeleteCurrent\ncancel ANIMAL\n";
  const std::string a7 = std::string(kAtGoatHill) +
                         "hold\nanswer Yes\nanswer Yes\npress DeleteCurrent\nhover DeleteCurrent\n";
  const std::string a8 =
      std::string(kAtKid) + "hold\nanswer Yes\npress DeleteAnimal\nhover DeleteCurrent\n";
  const std::string a9 =
      std::string(kAtKid) + "hold\nanswer Yes\npress PassTCursor\nhover DeleteCurrent\n";
  const std::string a10 = std::string(kAtGoatHill) +
                          "hold\nset FARM Acres 444\nhover DeleteCurrent\ncancel FARM\n"
                          "next FARM\nset FARM Acres 81\npost FARM\n";
  const std::string a11 = std::string(kAtGoatHill) +
                          "set FARM Acres abc\nhover DeleteCurrent\ncancel FARM\n";
  const std::string a12 = "edit\nlocate FARM Name=\"Home Farm\"\nlocate ANIMAL Name1=Daisy\n"
                          "locate PORTION Food=Oats\nset PORTION Quantity abc\n"
                          "hover DeleteCurrent\ncancel PORTION\n";
  const std::string a13 = "edit\nlocate FARM Name=\"Home Farm\"\nlocate ANIMAL Name1=Daisy\n"
                          "set ANIMAL Name1 X\npost ANIMAL\nhover DeleteCurrent\ncancel ANIMAL\n";

  const std::string a14 = std::string(kAtGoatHill) +
                          "insert FARM\nhold\ncancel FARM\nanswer Yes\nanswer Yes\n"
                          "press DeleteCurrent\nhover DeleteCurrent\n";
  const std::string bobDeletesBareAcre =
      "edit\nlocate FARM Name=\"Bare Acre\"\nanswer Yes\npress DeleteCurrent\n";

  const std::string atOats =
      "edit\nlocate FARM Name=\"Home Farm\"\nlocate ANIMAL Name1=Daisy\nlocate PORTION Food=Oats\n";
  const std::string a15 =
      atOats + "hold\nset PORTION Quantity 7\nhover DeleteCurrent\ncancel PORTION\n";
  const std::string bobDeletesOats = atOats + "answer Yes\npress DeleteCurrent\n";

  const std::string a0 = "edit\nlocate FARM Name=\"Home Farm\"\nanswer Yes\nanswer Yes\n"
                         "press DeleteCurrent\nhover DeleteCurrent\n";
  const std::vector<SeenRecordCase> cases = {
      {"Delete Current purges the farm shown with everything under it", a0.c_str(), "",
       purgeWithDetails("farm", true) +
           Lines{"status \"Purge of farm record and details completed\"", hintFarm},
       kHomeFarmGone},
      {"Delete Current on a typed new farm purges that farm alone", a1.c_str(), "",
       {askDelete("farm") + " -> Yes", "status \"Purge of farm record completed\"", hintFarm},
       {}},
      {"Delete Animal on a typed new animal purges that animal alone", a2.c_str(), "",
       {askDelete("animal") + " -> Yes", "status \"Purge of animal record completed\"",
        hintAnimal},
       {}},
      {"Pass tCursor on a typed new animal is refused", a3.c_str(), "", {notStored, hintAnimal},
       {}},
      {"Delete Current on an untouched new farm discards it", a4.c_str(), "", {hintFarm}, {}},
      {"Delete Animal on an untouched new animal discards it", a5.c_str(), "", {hintAnimal}, {}},
      {"Pass tCursor on an untouched new animal is refused", a6.c_str(), "",
       {notStored, hintAnimal},
       {}},
      {"Delete Current on a farm another user purged", a7.c_str(), bobPurgesGoatHill.c_str(),
       farmGone + Lines{hintFarm}, goatHillGone},
      {"Delete Animal on an animal another user deleted", a8.c_str(), bobDeletesKid.c_str(),
       animalGone + Lines{hintAnimal}, kidGone},
      {"Pass tCursor on an animal another user deleted", a9.c_str(), bobDeletesKid.c_str(),
       animalGone + Lines{hintAnimal}, kidGone},
      {"A value typed into a farm another user purged lands nowhere", a10.c_str(),
       bobPurgesGoatHill.c_str(),
       {"status \"The record shown in FARM has been deleted\"", hintFarm},
       goatHillGone},
      {"A refused value in a field leaves the record and the focus", a11.c_str(), "",
       {"status \"\\\"abc\\\" does not fit the field Acres: not a whole number\"", hintFarm},
       {}},
      {"A refused value in a cell leaves the record and the focus", a12.c_str(), "",
       {"status \"\\\"abc\\\" does not fit the field Quantity: not a number\"",
        "status \"Delete the current portion record\""},
       {}},
      {"A post the engine refuses is a reason on the status line", a13.c_str(), "",
       {"status \"Cannot change the link fields of the ANIMAL.DB record: detail records exist "
        "in FEED.DB (AnimalFeeds)\"",
        hintAnimal},
       {}},
      {"A cancelled insert returns to its farm when another user's delete moved the numbers",
       a14.c_str(), bobDeletesBareAcre.c_str(),
       {"status \"Purge of farm record and details completed\"", hintFarm},
       {{"Farm", {"Bare Acre", "Goat Hill"}}, {"Animal", {"Goat Hill"}}}},
      {"A value typed into a portion another user deleted leaves the cell and the focus",
       a15.c_str(), bobDeletesOats.c_str(),
       {"status \"The record shown in PORTION has been deleted\"",
        "status \"Delete the current portion record\""},
       {{"Portion", {"Oats"}}}},
  };
  for (const SeenRecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Lines> seen;
    for (const char* frontEnd : {"--headless", "--desktop"}) {
      SCOPED_TRACE(frontEnd);
      makeFarm("");
      seen[frontEnd] = playSeen(dir_, frontEnd, c);
      std::map<std::string, std::string> changed;
      if (std::string(c.name).find("lands nowhere") != std::string::npos)
        changed["Farm"] = "Name,Acres,Farmer_First,Farmer_Last,Farmer_MI\n"
                          "Bare Acre,10,Ann,Lee,B\n"
                          "Home Farm,81,Hal,Moss,K\n"
                          "Next Door,50,Ida,Ross,\n";
      expectLive(c.gone, changed);
      EXPECT_EQ(splitLines(tablectl("locks").out).size(), 1u) << tablectl("locks").out;
    }
    EXPECT_EQ(joined(seen["--desktop"]), joined(seen["--headless"]));
    const Lines& t = seen["--headless"];
    for (const std::string& line : c.expected)
      EXPECT_NE(std::find(t.begin(), t.end(), line), t.end()) << line << "\n" << joined(t);
  }
}

// --------------------------------------------------------------- Lonefold form

struct LonefoldCase {
  const char* name;
  const char* scenario;
  Lines boxes;
  std::map<std::string, std::vector<std::string>> gone;
};

TEST_F(FarmDemo, LonefoldDeletesFarmsAndAnimalsItself) {
  const std::string ask = "box question \"Delete?\" " + std::string(kAskDeleteFarm);
  const std::string animals = "box question \"This Farm has Animals!\" " + std::string(kAskAnimals);
  const std::vector<LonefoldCase> cases = {
      {"a farm without animals: one question",
       "edit\nlocate FARM Name=\"Bare Acre\"\nanswer Yes\npress Delete\n",
       {ask + " -> Yes"},
       {{"Farm", {"Bare Acre"}}}},
      {"three animals without feeds: three questions",
       "edit\nlocate FARM Name=\"Goat Hill\"\nanswer Yes\nanswer Yes\nanswer Yes\npress Delete\n",
       {ask + " -> Yes", animals + " -> Yes", ask + " -> Yes"},
       {{"Farm", {"Goat Hill"}}, {"Animal", {"Goat Hill"}}}},
      {"an animal with feeds: the engine's error, the farm stays",
       "edit\nlocate FARM Name=\"Home Farm\"\nanswer Yes\nanswer Yes\npress Delete\n",
       {ask + " -> Yes", animals + " -> Yes",
        "error peTCursorErr \"Cursor operation empty failed on DIR/ANIMAL.DB\"",
        "error peDetailRecordsExist \"Cannot delete the ANIMAL.DB record: detail records exist "
        "in FEED.DB (AnimalFeeds)\""},
       {}},
      {"No to Delete?",
       "edit\nlocate FARM Name=\"Bare Acre\"\nanswer No\npress Delete\n",
       {ask + " -> No"},
       {}},
      {"No to This Farm has Animals!",
       "edit\nlocate FARM Name=\"Goat Hill\"\nanswer Yes\nanswer No\npress Delete\n",
       {ask + " -> Yes", animals + " -> No"},
       {}},
      {"No to the second Delete?: the farm stays without animals",
       "edit\nlocate FARM Name=\"Goat Hill\"\nanswer Yes\nanswer Yes\nanswer No\npress Delete\n",
       {ask + " -> Yes", animals + " -> Yes", ask + " -> No"},
       {{"Animal", {"Goat Hill"}}}},
      {"view mode: nothing of the form's own",
       "locate FARM Name=\"Bare Acre\"\npress Delete\n",
       {},
       {}},
      {"the focus in the animal frame: one animal without a question",
       "edit\nlocate FARM Name=\"Goat Hill\"\nlocate ANIMAL Name1=Kid\npress Delete\n",
       {},
       {{"Animal", {"Goat Hill,Kid"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeFarm("");
    Lines t = play("Lonefold.form", c.scenario);
    Lines boxes = boxesAndForms(t);
    EXPECT_EQ(joined(boxes), joined(Lines{kOpenLonefold} + c.boxes));
    expectLive(c.gone);
  }
}

TEST_F(FarmDemo, LonefoldReloadPutsBackFarmsAndAnimalsOnly) {
  play("Cascora.form",
       "edit\nlocate FARM Name=\"Home Farm\"\nanswer Yes\nanswer Yes\npress DeleteCurrent\n");
  Lines t = play("Lonefold.form", "press ReloadData\n");
  EXPECT_EQ(joined(boxesAndForms(t)), joined({kOpenLonefold}));
  expectLive({{"Feed", {"Home Farm"}}, {"Portion", {"Home Farm"}}, {"FeedTime", {"Home Farm"}}});
}

TEST_F(FarmDemo, LonefoldHints) {
  Lines t = play("Lonefold.form",
                 "hover Delete\n"
                 "focus ANIMAL\nhover Delete\nleave Delete\n"
                 "hover ReloadData\nleave ReloadData\n");
  EXPECT_EQ(joined(only(t, {"status "})),
            "status \"Delete the current farm record\"\n"
            "status \"Delete the current animal record\"\n"
            "status \"\"\n"
            "status \"Add test data back to the source tables\"\n"
            "status \"\"\n");
}

// ------------------------------------------------ the generic action handlers

TEST_F(FarmDemo, GenericHandlersAskBeforeSavingAndExplainADuplicate) {
  Lines t = play("GenericFarm.form",
                 "edit\n"
                 "locate FARM Name=\"Goat Hill\"\n"
                 // Unchanged: no question.
                 "post ANIMAL\n"
                 // No: the stored record comes back.
                 "set ANIMAL Type Sheep\nanswer No\npost ANIMAL\n"
                 // Cancel: still editing; then Yes saves.
                 "next ANIMAL\nset ANIMAL Type Ram\nanswer Cancel\npost ANIMAL\n"
                 "answer Yes\npost ANIMAL\n"
                 // A second farm with an existing name.
                 "insert FARM\nset FARM Name \"Bare Acre\"\npost FARM\ncancel FARM\n"
                 "view\n");
  const std::string save =
      "box yesnocancel \"Save?\" \"This record is about to be saved.  Continue?\\n\\n\\tYes - "
      "Save\\n\\tNo - Do NOT save and restore old record\\n\\tCancel - Continue making "
      "changes\"";
  EXPECT_EQ(joined(boxesAndForms(t)),
            joined({"form open \"Generic Farm Handlers\"", save + " -> No", save + " -> Cancel",
                    save + " -> Yes",
                    "box stop \"Duplicate\" \"A record with this value already exists in this "
                    "table.  It cannot be saved again.\" -> OK (default)"}));
  // Only Kid's change was saved.
  std::string animals = kAnimalCsv;
  animals.replace(animals.find("Kid,Goat"), 8, "Kid,Ram");
  expectLive({}, {{"Animal", animals}});
}

TEST_F(FarmDemo, GenericHandlersRouteADeletionIntoThePurge) {
  Lines t = play("GenericFarm.form",
                 "edit\n"
                 "locate FARM Name=\"Home Farm\"\n"
                 "locate ANIMAL Name1=Rex\n"
                 "answer Yes\nanswer Yes\n"
                 "delete ANIMAL\n");
  EXPECT_EQ(joined(boxesAndForms(t)), joined(Lines{"form open \"Generic Farm Handlers\""} +
                                             purgeWithDetails("animal", true)));
  expectLive({{"Animal", {"Home Farm,Rex"}},
              {"Feed", {"Home Farm,Rex"}},
              {"Portion", {"Home Farm,Rex"}},
              {"FeedTime", {"Home Farm,Rex"}}});

  // "No" refuses the event, so the platform's own delete does not take the
  // animal (which has no details and would go) either.
  t = play("GenericFarm.form",
           "edit\n"
           "locate FARM Name=\"Goat Hill\"\n"
           "locate ANIMAL Name1=Kid\n"
           "answer No\n"
           "delete ANIMAL\n");
  EXPECT_EQ(joined(boxesAndForms(t)),
            joined({"form open \"Generic Farm Handlers\"", askDelete("animal") + " -> No"}));
  expectLive({{"Animal", {"Home Farm,Rex"}},
              {"Feed", {"Home Farm,Rex"}},
              {"Portion", {"Home Farm,Rex"}},
              {"FeedTime", {"Home Farm,Rex"}}});
}

}  // namespace
