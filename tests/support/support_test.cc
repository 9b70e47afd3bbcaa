// The shared test support over real processes (/bin/sh) and real directories.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::run;

int openDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e;
  ++n;
  return n;
}

TEST(TempDir, IsFreshEachTimeAndGoesWithEverythingInIt) {
  std::string kept;
  {
    testsupport::TempDir a("support_test"), b("support_test");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a / "sub/deeper");
    std::ofstream(a / "sub/file") << "x";
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
  // The slashes make mkdtemp look for a parent /tmp/no/such, which it does not create, so it
  // fails.
  EXPECT_THROW(testsupport::makeTempDir("no/such/parent"), std::runtime_error);
}

TEST(Child, TalksLineByLineAndWaitsForAReply) {
  Child c({"/bin/sh", "-c", "echo ready; while read l; do echo \"got $l\"; done; echo bye"});
  EXPECT_TRUE(c.waitFor("ready"));
  c.sendLine("one");
  EXPECT_EQ(c.readLine(), "got one");
  c.send("two\nthree\n");
  // Reads past "got two" on the way; the transcript check at the end shows that skipped lines are
  // still recorded.
  EXPECT_TRUE(c.waitFor("got three"));
  // End of input ends the shell's read loop, which lets it reach the last echo.
  c.closeInput();
  EXPECT_EQ(c.readLine(), "bye");
  EXPECT_EQ(c.readLine(), "");  // the end
  // The previous read met the end and closed the pipe, so this returns false at once instead of
  // waiting for the bound.
  EXPECT_FALSE(c.waitFor("never"));
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(c.transcript(), "ready\ngot one\ngot two\ngot three\nbye\n");
}

TEST(Child, GetsItsEnvironmentAndReportsHowItEnded) {
  setenv("SUPPORT_TEST_KEPT", "kept", 1);
  setenv("SUPPORT_TEST_SWAPPED", "old", 1);
  testsupport::ChildOptions options;
  // One entry replaces an inherited variable and one is new; SUPPORT_TEST_KEPT is in neither and
  // must come through from this process.
  options.environment = {"SUPPORT_TEST_SWAPPED=new", "SUPPORT_TEST_NEW=added"};
  Child c({"/bin/sh", "-c",
           "echo $SUPPORT_TEST_KEPT $SUPPORT_TEST_SWAPPED $SUPPORT_TEST_NEW; "
           "printf 'no newline'; exit 3"},
          options);
  EXPECT_EQ(c.readLine(), "kept new added");
  // Output without a final newline stays pending until the end, and readRest hands it over as it
  // is.
  EXPECT_EQ(c.readRest(), "no newline");
  EXPECT_EQ(c.wait(), 3);

  // With exec, cat takes over the shell's process id, so the signal reaches the process that holds
  // the input open. Reading "held" first proves the shell had started before it is killed.
  Child held({"/bin/sh", "-c", "echo held; exec cat >/dev/null"});
  ASSERT_EQ(held.readLine(), "held");
  held.kill(SIGKILL);
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137. The kill has to come
  // before wait, because Child::kill does nothing once the child is reaped.
  EXPECT_EQ(held.wait(), 128 + SIGKILL);
}

TEST(Child, WritesItsOutputToAFileWhenAsked) {
  testsupport::TempDir dir("support_test");
  {
    testsupport::ChildOptions options;
    options.outputFile = dir / "out.txt";
    Child c({"/bin/sh", "-c", "echo to the file"}, options);
    // With an output file there is no pipe, so the read reports the end immediately.
    EXPECT_EQ(c.readLine(), "");
    // The file is read only after this wait, when the shell has finished writing it.
    EXPECT_EQ(c.wait(), 0);
  }
  std::ifstream in(dir / "out.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "to the file");
}

// A start that fails leaves no descriptor open, for the child or for run.
TEST(Child, AFailedStartLeaksNothing) {
  const int before = openDescriptors();
  for (int i = 0; i < 3; ++i) {
    // The same failure reaches the caller in two ways: the constructor lets the exception out,
    // while run catches it and returns its text in err.
    EXPECT_THROW(Child({"/no/such/program"}), std::runtime_error);
    const auto r = run({"/no/such/program"});
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_NE(r.err.find("cannot start /no/such/program"), std::string::npos) << r.err;
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Run, KeepsOutputAndErrorApartOrTogether) {
  const std::string script = "echo out; echo err >&2; echo more; exit 5";
  const auto apart = run({"/bin/sh", "-c", script});
  EXPECT_EQ(apart.exitCode, 5);
  EXPECT_EQ(apart.out, "out\nmore\n");
  EXPECT_EQ(apart.err, "err\n");
  testsupport::RunOptions merged;
  merged.stderrToStdout = true;
  const auto together = run({"/bin/sh", "-c", script}, merged);
  // Both streams share one pipe here, so the order of the three echoes survives; with two pipes it
  // would be lost.
  EXPECT_EQ(together.out, "out\nerr\nmore\n");
  EXPECT_EQ(together.err, "");
  // Standard input is empty, and a great deal on both pipes does not stall it.
  const auto big = run({"/bin/sh", "-c",
                        "cat; head -c 200000 /dev/zero | tr '\\0' a; "
                        "head -c 200000 /dev/zero | tr '\\0' b >&2"});
  // This is the status of the last pipeline. Reaching it also shows that cat met the end of its
  // input at once.
  EXPECT_EQ(big.exitCode, 0);
  EXPECT_EQ(big.out, std::string(200000, 'a'));
  EXPECT_EQ(big.err, std::string(200000, 'b'));
}

}  // namespace
