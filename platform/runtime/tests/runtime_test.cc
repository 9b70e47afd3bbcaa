// The run time without tables: value helpers, module loading, events, boxes,
// the status line, environment strings, file names and the headless front end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "rt/headless.h"
#include "rt/rt.h"
#include "rt/scenario.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// RT_TEST_MODULES must be defined by the build as a string literal. Most tests append a bare name
// such as "Probe", and opening adds the extension of the kind asked for: .form, .library or
// .script.
const fs::path kModules = RT_TEST_MODULES;

// Puts a headless front end into the process-wide runtime for the length of one test and collects
// what it writes in seen_. Forms, errors and environment strings live outside the fixture, so both
// ends of a test reset what the next one could trip over.
class RuntimeTest : public ::testing::Test {
 protected:
  // "trail" and "refuse" are emptied because the probe form appends to the one and obeys the
  // other. The strings that steer ProbeScript are not reset here; a test that sets one must see
  // that it ends up empty again.
  void SetUp() override {
    fe_.setTranscript(&seen_);
    rt::Runtime::instance().setFrontEnd(&fe_);
    engine::errorClear();
    rt::writeEnvironmentString("trail", "");
    rt::writeEnvironmentString("refuse", "");
  }
  void TearDown() override {
    // Forms are closed while the front end is still in place. It is then taken out of the runtime,
    // which outlives the test, before fe_ is destroyed with the fixture.
    rt::Runtime::instance().closeAll();
    rt::Runtime::instance().setFrontEnd(nullptr);
    engine::errorClear();
  }
  // The transcript so far, emptied.
  std::string seen() {
    std::string s = seen_.str();
    seen_.str("");
    return s;
  }
  static std::string trail() { return rt::readEnvironmentString("trail"); }

  std::ostringstream seen_;
  // Declared after seen_, so it is destroyed first and its transcript stream outlives it.
  rt::HeadlessFrontEnd fe_;
};

// The helpers run while the table is being built, before the first comparison; a helper that
// throws therefore ends the test with no row checked.
TEST(Values, HelpersAsATableOfCases) {
  struct Case {
    std::string got, expected;
  };
  const Case cases[] = {
      {rt::lower("FeedTime.DB"), "feedtime.db"},
      {rt::format("cc", rt::lower("FARM")), "Farm"},
      {rt::format("cc", "fEEDtIME"), "Feedtime"},
      {rt::format("cc", ""), ""},
      {rt::format("W20", 3), std::string(19, ' ') + "3"},
      {rt::lTrim(rt::string(rt::format("W20", 12345))), "12345"},
      {rt::lTrim(rt::format("W20", 2.5)), "2.5"},
      {rt::format("W3", 12345), "12345"},  // never cut
      {rt::lTrim("  \t x "), "x "},
      {rt::strVal(9), "9"},
      {rt::strVal(rt::Value()), ""},
      {rt::string(-40), "-40"},
      {rt::string(true), "True"},
      {rt::iif(true, "Yes", "No"), "Yes"},
      {rt::iif(false, std::string("s"), std::string("")), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);

  // Blank means no value or an empty text. Zero is a value and a single space is a text, so
  // neither counts.
  EXPECT_TRUE(rt::isBlank(rt::Value()));
  EXPECT_TRUE(rt::isBlank(""));
  EXPECT_FALSE(rt::isBlank(0));
  EXPECT_FALSE(rt::isBlank(" "));
  std::optional<std::string> unset, set = "x";
  EXPECT_FALSE(rt::isAssigned(unset));
  EXPECT_TRUE(rt::isAssigned(set));

  engine::errorClear();
  EXPECT_EQ(rt::format("Z9", 5), "5");  // an unknown pattern is reported, the text kept
  EXPECT_EQ(engine::errorCode(), engine::peArgument);
  engine::errorClear();
}

// Every character of the separator text splits on its own, and a run of them counts as one break:
// "\n\r." between b and c leaves no empty word. Separators at the ends add none either, so " :. "
// gives an empty array.
TEST(Values, BreakApartArraysAndMaps) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Record locked by u207.", {"Record", "locked", "by", "u207"}},
      {"a:b\n\r.c  d", {"a", "b", "c", "d"}},
      {"", {}},
      {" :. ", {}},
  };
  for (const Case& c : cases) {
    rt::array<std::string> ary;
    ary.grow(3);  // emptied first
    rt::breakApart(c.text, ary, " :\n\r.");
    // The size must match before the loop, since reading past the end of an rt::array throws. The
    // loop adds 1 because these arrays count from 1 and the vector from 0.
    ASSERT_EQ(ary.size(), static_cast<rt::longInt>(c.words.size())) << c.text;
    for (std::size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(ary[static_cast<rt::longInt>(i + 1)], c.words[i]);
  }
  rt::array<rt::longInt> a;
  a.grow(2);
  a[1] = 5;
  a[2] = 7;
  EXPECT_EQ(a.indexOf(7), 2);
  // With positions starting at 1, the result 0 is free to mean "not found".
  EXPECT_EQ(a.indexOf(9), 0);
  EXPECT_TRUE(a.contains(5));
  // With two elements the valid indexes are 1 and 2, so 0 and 3 are the nearest ones on either
  // side that must throw.
  EXPECT_THROW(a[0], std::out_of_range);
  EXPECT_THROW(a[3], std::out_of_range);
  rt::dynArray<bool> dy;
  dy["/x/FARM.DB"] = true;
  EXPECT_TRUE(dy.contains("/x/FARM.DB"));
  // Keys are compared with their case, even when they look like file names.
  EXPECT_FALSE(dy.contains("/x/farm.db"));
  EXPECT_EQ(dy.size(), 1);
}

// The parts keep their punctuation: the drive its colon, the path its closing separator, the
// extension its dot. Joined in order they give the name back, as "C:" + "\dat\" + "FARM" + ".DB"
// does, and the probe form counts on this to find its neighbour with drive + path.
TEST(Values, SplitFullFileNameBothForms) {
  std::string drive, path, file, ext;
  ASSERT_TRUE(rt::splitFullFileName("/a/b/Cascora.library", drive, path, file, ext));
  EXPECT_EQ(drive + "|" + path + "|" + file + "|" + ext, "|/a/b/|Cascora|.library");
  ASSERT_TRUE(rt::splitFullFileName("C:\\dat\\FARM.DB", drive, path, file, ext));
  EXPECT_EQ(drive + "|" + path + "|" + file + "|" + ext, "C:|\\dat\\|FARM|.DB");
  rt::dynArray<std::string> dy;
  ASSERT_TRUE(rt::splitFullFileName(":WORK:FEEDTIME.DB", dy));
  EXPECT_EQ(dy["Name"], "FEEDTIME");
  EXPECT_EQ(dy["Ext"], ".DB");
  // The same dy is used again on purpose of the check: ".DB" from the split before must not
  // survive when the new name has no extension.
  ASSERT_TRUE(rt::splitFullFileName("Farm", dy));
  EXPECT_EQ(dy["Name"] + "|" + dy["Path"] + "|" + dy["Ext"], "Farm||");
  engine::errorClear();
  EXPECT_FALSE(rt::splitFullFileName("", dy));
  EXPECT_EQ(engine::errorCode(), engine::peArgument);
  engine::errorClear();
}

// rt::getFileName() answers for the module whose code is running, so the expected file changes as
// calls pass from the test to the form, to the library and back.
TEST_F(RuntimeTest, ModulesKnowTheirOwnFiles) {
  rt::form fm;
  ASSERT_TRUE(fm.open((kModules / "Probe").string(), rt::winStyleHidden)) << engine::errorMessage();
  const std::string formFile = (kModules / "Probe.form").string();
  EXPECT_EQ(fm.call<std::string()>("fileName"), formFile);
  EXPECT_EQ(fm.call<int(int)>("twice", 21), 42);
  // The library's method runs as the library; its caller's file comes back after.
  const std::string libFile = (kModules / "ProbeLib.library").string();
  // The parts are, in order, the library's file during the call, the file its onOpen saw, the name
  // of rt::self() inside the library, and the form's own file as askLibrary reads it.
  EXPECT_EQ(fm.call<std::string()>("askLibrary"),
            libFile + "|opened " + libFile + "|self Page|" + formFile);
  // Back in the test no module is running, so there is no file to name.
  EXPECT_EQ(rt::getFileName(), "");

  EXPECT_TRUE(rt::runScript((kModules / "ProbeScript").string()));
  EXPECT_EQ(rt::readEnvironmentString("script"), "ProbeScript.script");
  // A hidden form still reports its opening. The box had no queued answer, hence "(default)", and
  // the number 42 is shown as text.
  EXPECT_EQ(seen(), "form open \"Probe\"\nbox info \"Ran\" \"42\" -> OK (default)\n");
}

// A script that an untrapped error ends has it shown, and the play goes on:
// the script did open and run.
TEST_F(RuntimeTest, AScriptEndedByAnUntrappedErrorShowsItAndThePlayGoesOn) {
  // Makes ProbeScript turn trapping on and open a table that does not exist. The error is thrown
  // and nothing in the script catches it, so msgInfo is not reached.
  rt::writeEnvironmentString("scriptTraps", "yes");
  rt::ScenarioPlayer player(fe_);
  std::istringstream in("open \"" + (kModules / "ProbeScript.script").string() + "\"\n");
  const bool played = player.play(in, "s");
  // Emptied straight after the play, because SetUp does not do it and later runs of ProbeScript in
  // this process would fail the same way.
  rt::writeEnvironmentString("scriptTraps", "");
  EXPECT_TRUE(played) << player.error();
  // The script turned trapping on and was cut off before it could turn it off, so the runtime must
  // have restored the state from before the call.
  EXPECT_FALSE(engine::errorTrapping());
  const std::string s = seen();
  EXPECT_EQ(s.rfind("error ", 0), 0u) << s;
  EXPECT_NE(s.find("NoSuchTable"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 4), "end\n") << s;
}

// A failure shown at the end of a nested module call leaves the outer call's
// trapping as it was.
TEST_F(RuntimeTest, ANestedCallsFailureKeepsTheCallersTrapping) {
  // The outer run empties "scriptNests" before it calls itself, so the nesting is one level deep.
  // It then sets "scriptTraps" so that the inner run fails on the missing table.
  rt::writeEnvironmentString("scriptNests", "yes");
  EXPECT_TRUE(rt::runScript((kModules / "ProbeScript").string()));
  // Written by the outer run after the inner one has failed; "on" shows that cleaning up after the
  // inner failure did not switch off the outer run's trapping.
  EXPECT_EQ(rt::readEnvironmentString("trapAfterNested"), "on");
  EXPECT_FALSE(engine::errorTrapping());
  EXPECT_NE(seen().find("NoSuchTable"), std::string::npos);
}

TEST_F(RuntimeTest, BadModulesAreRefusedWithAClearError) {
  // Not in the shared module directory: the test may run beside itself (once per backend).
  const testsupport::TempDir tmp("rt_bad");
  const fs::path text = fs::path(tmp.path()) / "Text.form";
  // The temporary stream is closed at the end of this statement, so the text is on disk before any
  // case tries to load it.
  std::ofstream(text) << "not a shared object\n";
  struct Case {
    std::string path;
    rt::ModuleKind kind;
    std::string says;
  };
  // A bare name gets the extension of the kind asked for, so ProbeLib opened as a form is looked
  // up as ProbeLib.form and is missing. With the extension written out the file is found, and the
  // mismatch of kinds is reported instead. Future declares the interface version plus 98, which is
  // 1 + 98 = 99 in its message.
  const Case cases[] = {
      {(kModules / "Missing").string(), rt::ModuleKind::Form, "does not exist"},
      {text.string(), rt::ModuleKind::Form, "cannot be loaded"},
      {(kModules / "NoEntry").string(), rt::ModuleKind::Form, "is not a module"},
      {(kModules / "Future").string(), rt::ModuleKind::Form, "interface version 99, not 1"},
      {(kModules / "Later").string(), rt::ModuleKind::Form,
       "Later.form was built for dbkit " LATER_VERSION " and does not fit this run time, dbkit " +
           std::string(DBKIT_VERSION) + ": rebuild it against dbkit " DBKIT_VERSION},
      {(kModules / "Garbled").string(), rt::ModuleKind::Form,
       "was built for an unreadable version of dbkit"},
      {(kModules / "ProbeLib").string(), rt::ModuleKind::Form, "ProbeLib.form does not exist"},
      {(kModules / "ProbeLib.library").string(), rt::ModuleKind::Form, "is a library, not a form"},
      {(kModules / "Probe.form").string(), rt::ModuleKind::Library, "is a form, not a library"},
      {(kModules / "Probe.form").string(), rt::ModuleKind::Script, "is a form, not a script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this the error of the case before could satisfy the checks on code and message
    // below.
    engine::errorClear();
    bool ok = true;
    if (c.kind == rt::ModuleKind::Form) {
      rt::form fm;
      ok = fm.open(c.path);
      // A refused open must leave the handle empty, not holding a half-loaded module. Scripts have
      // no handle, so their branch checks the result alone.
      EXPECT_FALSE(fm.isAssigned());
    } else if (c.kind == rt::ModuleKind::Library) {
      rt::library lb;
      ok = lb.open(c.path);
      EXPECT_FALSE(lb.isAssigned());
    } else {
      ok = rt::runScript(c.path);
    }
    EXPECT_FALSE(ok);
    // All refusals share one code; the text alone tells them apart, which is why each case carries
    // a piece of it.
    EXPECT_EQ(engine::errorCode(), engine::peModule);
    EXPECT_NE(engine::errorMessage().find(c.says), std::string::npos) << engine::errorMessage();
  }

  // Calls that do not fit are errors too, never a crash.
  engine::errorClear();
  rt::library lb;
  ASSERT_TRUE(lb.open((kModules / "ProbeLib").string()));
  // whoAmI is registered as returning std::string, so asking for an int does not match. The call
  // reports the error and returns an empty value of the type asked for, here 0.
  EXPECT_EQ(lb.call<int()>("whoAmI"), 0);
  EXPECT_EQ(engine::errorCode(), engine::peForm);
  EXPECT_NE(engine::errorMessage().find("another signature"), std::string::npos);
  EXPECT_EQ(lb.call<int()>("nothing"), 0);
  EXPECT_NE(engine::errorMessage().find("does not exist"), std::string::npos);
  rt::form none;
  // A handle that was never opened behaves like a call that does not fit: 0 comes back and peForm
  // is set.
  EXPECT_EQ(none.call<int(int)>("twice", 1), 0);
  EXPECT_EQ(engine::errorCode(), engine::peForm);
  // The failures stay on the error stack for the caller to read; neither a refused module nor a
  // bad call writes to the transcript.
  EXPECT_EQ(seen(), "");
}

// Counterpart of the Later case above: a difference in the patch release alone does not get a
// module refused.
TEST_F(RuntimeTest, AModuleOfALaterPatchReleaseRuns) {
  rt::form fm;
  ASSERT_TRUE(fm.open((kModules / "Patched").string(), rt::winStyleHidden)) << seen();
  // The title holds the version the module was compiled with, so it shows that the module's own
  // build function ran.
  EXPECT_EQ(fm.get()->title(), "Built for " PATCHED_VERSION);
  fm.close();
}

TEST_F(RuntimeTest, AModuleCopiedOverInPlaceRunsAgain) {
  // Copying over a loaded module rewrites the file under its old mapping; the
  // next open must load what the file now holds, not run the ruins.
  const testsupport::TempDir tmp("rt_copy");
  const fs::path dir = tmp.path();
  // The first round copies into an empty directory; the second and third overwrite a file that has
  // already been loaded and run.
  for (int run = 1; run <= 3; ++run) {
    fs::copy_file(kModules / "ProbeScript.script", dir / "ProbeScript.script",
                  fs::copy_options::overwrite_existing);
    // Emptied each round, or the name written by the round before would hide a script that did not
    // run.
    rt::writeEnvironmentString("script", "");
    EXPECT_TRUE(rt::runScript((dir / "ProbeScript").string())) << run;
    EXPECT_EQ(rt::readEnvironmentString("script"), "ProbeScript.script");
  }
}

TEST_F(RuntimeTest, FormHandlesOpenAttachShowHideClose) {
  rt::form fm;
  // Styles are combined by adding them; with winStyleHidden in the sum the form opens without
  // being shown.
  ASSERT_TRUE(fm.open((kModules / "Probe").string(), rt::winStyleDefault + rt::winStyleHidden));
  EXPECT_FALSE(fm.get()->isVisible());
  rt::form other;
  EXPECT_FALSE(other.attach("Nothing"));
  // The second handle refers to the same open form, so showing and hiding through it changes what
  // fm sees.
  ASSERT_TRUE(other.attach("Probe"));
  EXPECT_TRUE(other.show());
  EXPECT_TRUE(fm.get()->isVisible());
  EXPECT_TRUE(other.hide());
  EXPECT_TRUE(fm.close());
  EXPECT_FALSE(other.isAssigned());  // every handle sees the close
  EXPECT_FALSE(other.show());
  EXPECT_EQ(engine::errorCode(), engine::peNotOpen);
  // Four lines for the whole life of the form: attaching writes none, and neither does the show
  // that failed after the close.
  EXPECT_EQ(
      seen(),
      "form open \"Probe\"\nform show \"Probe\"\nform hide \"Probe\"\nform close \"Probe\"\n");
  // Every open builds fresh objects.
  rt::form a, b;
  ASSERT_TRUE(a.open((kModules / "Probe").string()));
  ASSERT_TRUE(b.open((kModules / "Probe").string()));
  // Two opens of one module file are two forms. A change to an object of the first must not appear
  // in the second, which still has the text set by build.
  a.get()->find("txtInfo")->setText("changed");
  EXPECT_EQ(b.get()->find("txtInfo")->text(), "start");
}

// An action goes to the form as a prefilter, then to the target, then outward through its
// containers: btnGo, grpOuter, the page. Each handler notes its own name, so the trail spells out
// the route.
TEST_F(RuntimeTest, EventsReachTheFormFirstThenBubbleUp) {
  rt::form fm;
  ASSERT_TRUE(fm.open((kModules / "Probe").string()));
  // The open of an object: the form sees it as a prefilter.
  EXPECT_EQ(trail(), "form:open:pre;");
  rt::UIObject* btn = fm.get()->find("btnGo");

  struct Case {
    const char* refuse;
    std::string trail;
    bool result;
  };
  // In the second case grpOuter notes the event and then sets an error code. That ends the climb
  // before the page and makes action return false.
  const Case cases[] = {
      {"", "form:dataRefresh;btn:dataRefresh;grp:dataRefresh;page:dataRefresh;", true},
      {"grp", "form:dataRefresh;btn:dataRefresh;grp:dataRefresh;", false},
  };
  for (const Case& c : cases) {
    rt::writeEnvironmentString("refuse", c.refuse);
    // Opening the form and the case before have both left entries, and the handlers only append.
    rt::writeEnvironmentString("trail", "");
    EXPECT_EQ(btn->action(rt::dataRefresh), c.result);
    EXPECT_EQ(trail(), c.trail);
  }
}

TEST_F(RuntimeTest, PressingAButtonKeepsTheFocusAndSelfIsTheButton) {
  rt::form fm;
  ASSERT_TRUE(fm.open((kModules / "Probe").string()));
  rt::Form& f = *fm.get();
  // Focus is placed on another object first, so that rt::active() and rt::self() have different
  // answers while the button's handler runs.
  f.setFocus(f.find("txtInfo"));
  // A button can be named by its label or by its object name. The label is stored as "Go\r\nNow",
  // and its line break matches the space in "Go Now".
  std::istringstream scenario("hover \"Go Now\"\npress btnGo\nleave btnGo\n");
  rt::ScenarioPlayer player(fe_);
  ASSERT_TRUE(player.play(scenario, "s")) << player.error();
  EXPECT_EQ(trail(), "form:open:pre;btn:push:self=btnGo:active=txtInfo;");
  EXPECT_EQ(&rt::active(), f.find("txtInfo"));
  // One status line for each of the three verbs, from the enter, push and exit handlers; the
  // player adds "end" once the play has succeeded.
  EXPECT_EQ(seen(),
            "form open \"Probe\"\nstatus \"Go now\"\nstatus \"pushed start\"\n"
            "status \"\"\nend\n");
}

// A box without a usable answer takes the one that does least: No for a question, Cancel where
// there is one, OK for a plain notice. The transcript marks these with "(default)".
TEST_F(RuntimeTest, BoxesTakeQueuedAnswersElseTheOneThatChangesNothing) {
  fe_.queueAnswer("Yes");
  EXPECT_EQ(rt::msgQuestion("Delete?", "Sure?\n\n\tYes - Delete"), "Yes");
  EXPECT_EQ(rt::msgQuestion("Again?", "say \"no\" \\ now"), "No");
  EXPECT_EQ(rt::msgYesNoCancel("Save?", "x"), "Cancel");
  fe_.queueAnswer("Cancel");
  EXPECT_EQ(rt::msgQuestion("Fit?", "x"), "No");  // Cancel does not fit a question
  // The Cancel that did not fit was used up by the question before. Had it stayed in the queue,
  // this box would have taken it, as Cancel fits here, and not the No.
  fe_.queueAnswer("No");
  EXPECT_EQ(rt::msgYesNoCancel("Save?", "y"), "No");
  rt::msgStop("Error", "stopped");
  rt::msgInfo("Count", 3);
  // Line breaks, tabs, quotes and backslashes inside a text are written as escapes, so each box
  // stays on a single transcript line.
  EXPECT_EQ(seen(),
            "box question \"Delete?\" \"Sure?\\n\\n\\tYes - Delete\" -> Yes\n"
            "box question \"Again?\" \"say \\\"no\\\" \\\\ now\" -> No (default)\n"
            "box yesnocancel \"Save?\" \"x\" -> Cancel (default)\n"
            "box question \"Fit?\" \"x\" -> No (default, queued Cancel does not fit)\n"
            "box yesnocancel \"Save?\" \"y\" -> No\n"
            "box stop \"Error\" \"stopped\" -> OK (default)\n"
            "box info \"Count\" \"3\" -> OK (default)\n");
}

TEST_F(RuntimeTest, ErrorShowStatusAndEnvironmentStrings) {
  engine::pushError(engine::peDetailRecordsExist, "Farm has details");
  engine::pushError(engine::peTCursorErr, "Cursor failed");
  // Shows the whole stack, newest entry first, and leaves it empty: the cursor's failure comes
  // before the detail records that were pushed earlier.
  rt::errorShow();
  EXPECT_EQ(engine::errorCode(), engine::peOK);
  rt::errorShow();  // an empty stack shows nothing
  rt::message("3 deletions");
  // A repeated message is written again rather than merged with the one before, and an empty
  // message is written too.
  rt::message("3 deletions");
  rt::message("");
  EXPECT_EQ(seen(),
            "error peTCursorErr \"Cursor failed\"\n"
            "error peDetailRecordsExist \"Farm has details\"\n"
            "status \"3 deletions\"\nstatus \"3 deletions\"\nstatus \"\"\n");
  // A string that was never written reads as empty, with no way to tell it from one set to "".
  EXPECT_EQ(rt::readEnvironmentString("never written"), "");
  rt::writeEnvironmentString("msg", "Searching");
  EXPECT_EQ(rt::readEnvironmentString("msg"), "Searching");
}

// Quotes may start in the middle of a word and only keep its spaces together, so Name="Hill Top"
// is the single word Name=Hill Top. Inside them a backslash keeps the next quote or backslash as
// text, and "" alone is a word of its own, empty but counted.
TEST_F(RuntimeTest, ScenarioLinesSplitIntoWords) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"press \"Delete Current\"", {"press", "Delete Current"}},
      {"locate FARM Name=\"Hill Top\" Acres=5", {"locate", "FARM", "Name=Hill Top", "Acres=5"}},
      {"locate ANIMAL Name=\"Old \\\"Red\\\"\"", {"locate", "ANIMAL", "Name=Old \"Red\""}},
      {"set ANIMAL Type \"Dairy cow\"  ", {"set", "ANIMAL", "Type", "Dairy cow"}},
      {"set X F \"a\\\\b\" \"\"", {"set", "X", "F", "a\\b", ""}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(rt::ScenarioPlayer::splitWords(c.line, words, error)) << c.line;
    EXPECT_EQ(words, c.words) << c.line;
  }
  std::vector<std::string> words;
  std::string error;
  // A quote left open is the one input here that fails, rather than being closed at the end of the
  // line.
  EXPECT_FALSE(rt::ScenarioPlayer::splitWords("press \"open", words, error));
}

TEST_F(RuntimeTest, BadScenarioLinesStopThePlayNamingTheLine) {
  rt::form fm;
  ASSERT_TRUE(fm.open((kModules / "Probe").string()));
  struct Case {
    std::string line, error;
  };
  const Case cases[] = {
      {"jump", "s:2: unknown verb jump"},
      {"press Nowhere", "s:2: the form \"Probe\" has no button \"Nowhere\""},
      {"focus Nowhere", "s:2: the form \"Probe\" has no object Nowhere"},
      {"next txtInfo", "s:2: the object txtInfo is not a data-bound object"},
      {"answer Maybe", "s:2: an answer is Yes, No, Cancel or OK, not Maybe"},
      {"wait soon", "s:2: wait takes a number of seconds, not soon"},
      {"press", "s:2: the verb press takes 1 argument, not 0"},
      {"press \"Go", "s:2: a quoted text is not closed"},
  };
  for (const Case& c : cases) {
    // The comment line makes the bad line number 2, which shows that skipped lines are counted.
    // The hover after it would write a status line if the play went on.
    std::istringstream in("# a comment\n" + c.line + "\nhover btnGo\n");
    rt::ScenarioPlayer player(fe_);
    EXPECT_FALSE(player.play(in, "s"));
    EXPECT_EQ(player.error(), c.error);
  }
  // One check after all the cases: no hover was played, and a play that stops early does not write
  // "end" either.
  EXPECT_EQ(seen(), "form open \"Probe\"\n");  // nothing after a bad line is played
}

}  // namespace
