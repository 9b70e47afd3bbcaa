// formrun end to end: scenarios played on real modules and tables, with the
// transcript compared line for line, and the ways a play can fail.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tables.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;
using rt_test::kModules;
using rt_test::kRun;
using rt_test::LinkedTables;

struct Outcome {
  int code;
  std::string transcript, errors;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FormrunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tables_.ok()); }

  // formrun --headless --play (the lines) --transcript FILE ARGS...
  Outcome play(const std::string& lines, const std::string& module, const std::string& extra = "") {
    const fs::path scenario = tables_.dir() / "s.scenario";
    const fs::path transcript = tables_.dir() / "transcript.txt";
    std::ofstream(scenario) << lines;
    fs::remove(transcript);
    // `extra`: more arguments, words separated by spaces (no shell; our paths hold none).
    std::vector<std::string> argv = {(kRun / "bin/formrun").string(), "--headless"};
    std::istringstream words(extra);
    for (std::string w; words >> w;) argv.push_back(w);
    argv.insert(argv.end(),
                {"--play", scenario.string(), "--transcript", transcript.string(), module});
    const testsupport::RunResult r = testsupport::run(argv);
    return {r.exitCode, slurp(transcript), r.err};
  }

  LinkedTables tables_{"formrun"};
};

TEST_F(FormrunTest, AScenarioPlayedEndToEnd) {
  const std::string script = (kModules / "ProbeScript.script").string();
  const Outcome r = play(
      "# Delete the second detail of Alpha with the form's button, then change the first.\n"
      "hover \"Delete Current\"\n"
      "edit\n"
      "locate DETAIL Item=a2\n"
      "hover btnDelete\n"
      "press \"Delete Current\"\n"
      "leave \"Delete Current\"\n"
      "answer OK\n"
      "open \"" +
          script +
          "\"\n"
          "set DETAIL Qty 7\n"
          "view\n"
          "close\n",
      (kModules / "Data").string(), "--workdir " + tables_.dir().string());
  EXPECT_EQ(r.code, 0) << r.errors;
  EXPECT_EQ(r.transcript,
            "form open \"Data\"\n"
            "status \"Delete the current master record\"\n"
            "status \"Delete the current detail record\"\n"
            "status \"\"\n"
            "box info \"Ran\" \"42\" -> OK\n"
            "form close \"Data\"\n"
            "end\n");
  EXPECT_EQ(LinkedTables::details(), "Alpha/a1=7 Beta/b1=30");
}

TEST_F(FormrunTest, AScriptMeetsTheAnswersQueuedBeforeIt) {
  const Outcome r = play("answer OK\n", (kModules / "ProbeScript").string());
  EXPECT_EQ(r.code, 0) << r.errors;
  EXPECT_EQ(r.transcript, "box info \"Ran\" \"42\" -> OK\nend\n");
}

TEST_F(FormrunTest, PlaysThatCannotGoOnStopWithAReason) {
  const std::string data = (kModules / "Data").string();
  const std::string wd = "--workdir " + tables_.dir().string();
  struct Case {
    std::string lines, module, extra;
    int code;
    std::string transcriptStart, error;
  };
  const Case cases[] = {
      {"edit\nfly away\n", data, wd, 2, "form open \"Data\"\n", "s.scenario:2: unknown verb fly"},
      {"set DETAIL Colour red\n", data, wd, 2, "form open \"Data\"\n",
       "s.scenario:1: the object DETAIL shows no field Colour"},
      {"locate NOBODY Name=x\n", data, wd, 2, "form open \"Data\"\n",
       "s.scenario:1: the form \"Data\" has no object NOBODY"},
      {"edit\n", (kModules / "Nothing").string(), wd, 1, "error peModule \"The form ",
       "the module could not be opened"},
      // The form's tables are not in this working directory.
      {"edit\n", data, "--workdir " + kModules.string(), 1, "error ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines + " on " + c.module);
    const Outcome r = play(c.lines, c.module, c.extra);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.transcript.rfind(c.transcriptStart, 0), 0u) << r.transcript;
    EXPECT_EQ(r.transcript.find("end\n"), std::string::npos);
    EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
  }
  EXPECT_EQ(
      testsupport::run({(kRun / "bin/formrun").string(), "--headless", "--bogus", "x"}).exitCode,
      2);
  // A module that crashes as it loads, and a transcript that cannot be written.
  const Outcome crash = play("edit\n", (kModules / "Crash").string(), wd);
  EXPECT_EQ(crash.code, 5);
  EXPECT_NE(crash.errors.find("Crash.form crashed while it was being loaded"), std::string::npos)
      << crash.errors;
  const fs::path scenario = tables_.dir() / "edit.scenario";
  std::ofstream(scenario) << "edit\n";
  // One that fills up, and one whose directory is missing.
  for (const std::string& transcript :
       {std::string("/dev/full"), (tables_.dir() / "missing/t.txt").string()}) {
    const testsupport::RunResult r =
        testsupport::run({(kRun / "bin/formrun").string(), "--headless", "--workdir",
                          tables_.dir().string(), "--play", scenario.string(), "--transcript",
                          transcript, data});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("cannot write the transcript " + transcript), std::string::npos) << r.err;
  }
}

// --desktop forces the desktop front end as --headless forces the other: with
// no display to draw on it is a clear error, and the two exclude each other.
TEST_F(FormrunTest, DesktopWithoutADisplayIsAClearError) {
  const std::string formrun = (kRun / "bin/formrun").string();
  const std::string form = (kModules / "Data").string();
  testsupport::RunOptions noDisplay;
  noDisplay.environment = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  const fs::path scenario = tables_.dir() / "d.scenario";
  std::ofstream(scenario) << "edit\n";
  testsupport::RunResult r =
      testsupport::run({formrun, "--desktop", "--play", scenario.string(), form}, noDisplay);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--desktop: no display to draw on"), std::string::npos) << r.err;
  r = testsupport::run({formrun, "--desktop", "--headless", form});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("exclude each other"), std::string::npos) << r.err;
}

// A scenario is any file that reads, a pipe included; a directory or a missing file is not.
TEST_F(FormrunTest, AScenarioIsAnyFileThatReads) {
  const std::string formrun = (kRun / "bin/formrun").string();
  const std::string script = (kModules / "ProbeScript").string();
  testsupport::RunResult r =
      testsupport::run({formrun, "--headless", "--play", "/dev/stdin", script});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "box info \"Ran\" \"42\" -> OK (default)\nend\n");
  for (const std::string& bad : {tables_.dir().string(), (tables_.dir() / "none").string()}) {
    r = testsupport::run({formrun, "--headless", "--play", bad, script});
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_NE(r.err.find("cannot read the scenario " + bad), std::string::npos) << r.err;
  }
}

}  // namespace
