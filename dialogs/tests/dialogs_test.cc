// Progrelle and Notelle, run as the real .form modules of the run tree through
// the run time and its headless front end, whose transcript shows what the user saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dialogs/progrelle.h"
#include "engine/admin.h"
#include "rt/headless.h"
#include "rt/rt.h"

namespace fs = std::filesystem;

namespace {

const fs::path kDemo = fs::path(DBKIT_RUN_DIR) / "demo";
const std::string kPcMsg = "Percentage of Deletions Remaining";

// Gives each test a fresh transcript and headless front end and an empty error stack. The run time
// itself is one shared instance, so forms left open by a test must be closed before the next one
// starts.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headless_.setTranscript(&transcript_);
    rt::Runtime::instance().setFrontEnd(&headless_);
    engine::errorClear();
  }
  void TearDown() override {
    // Forms are closed while the front end is still installed; only then is it taken away.
    rt::Runtime::instance().closeAll();
    rt::Runtime::instance().setFrontEnd(nullptr);  // this one ends with the test
    engine::errorClear();
  }

  // Opens the form hidden. "pcMsg" has to be written first, because the title reads it once,
  // during its own open.
  rt::form openProgrelle() {
    rt::writeEnvironmentString("pcMsg", kPcMsg);
    rt::form fm;
    EXPECT_TRUE(fm.open((kDemo / "Progrelle").string(), rt::winStyleHidden))
        << engine::errorMessage();
    return fm;
  }

  // Progrelle as shown: "title | label | bar x,y,w,h | status line".
  std::string shown(rt::form& fm) {
    rt::Form* f = fm.get();
    if (f == nullptr) return "(not open)";
    const rt::Geometry& bar = f->find("bxProgress")->geometry();
    return f->find("txtTitle")->text() + " | " + f->find("txPercent")->text() + " | " +
           std::to_string(bar.x) + "," + std::to_string(bar.y) + "," + std::to_string(bar.w) + "," +
           std::to_string(bar.h) + " | " + statusLine();
  }

  // The noun goes in as a singular: the form adds the "s" itself for any liofTotal but 1.
  static void grow(rt::form& fm, const std::string& title, rt::longInt liResizeFreq,
                   rt::longInt liofTotal, rt::longInt liTotal) {
    fm.call<dialogs::GrowSig>("grow", title, std::string("deletion"), std::string("remaining"),
                              liResizeFreq, liofTotal, liTotal);
  }

  // The last status-line text, "(untouched)" when none was written.
  std::string statusLine() const {
    std::istringstream lines(transcript_.str());
    std::string line, last = "(untouched)";
    const std::string prefix = "status \"";
    // Scans the whole transcript, so the latest match wins. The length taken drops the prefix and
    // the closing quote: status "1 of 9 deletion remaining" yields the words between the quotes.
    while (std::getline(lines, line))
      if (line.rfind(prefix, 0) == 0)
        last = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    return last;
  }
  // The transcript outlives closeAll, so a test that opens several forms must clear it before it
  // can expect "(untouched)" again.
  void clearTranscript() { transcript_.str(""); }
  // The added newline makes the match end where a transcript line ends; its start is not anchored.
  bool saw(const std::string& line) const {
    return transcript_.str().find(line + "\n") != std::string::npos;
  }

  // Declared before headless_, which is given its address, so that it is destroyed after it.
  std::ostringstream transcript_;
  rt::HeadlessFrontEnd headless_;
};

TEST_F(DialogsTest, ProgrelleOpensEmptyUnderTheTitleFromPcMsg) {
  rt::form fm = openProgrelle();
  ASSERT_TRUE(fm.attach("Progrelle"));
  EXPECT_TRUE(fm.get()->find("grpProgress")->visible());
  EXPECT_EQ(shown(fm), kPcMsg + " | 0% | 15,15,1,375 | (untouched)");
}

TEST_F(DialogsTest, GrowShowsCountsAsBarLabelAndStatusLine) {
  struct Case {
    rt::longInt liofTotal, liTotal;
    const char* expected;  // label | bar | status line
  };
  // The width is 4000 * liofTotal / liTotal and the label is width / 40, both cut to whole
  // numbers: 1 of 9 gives 444, then 11%; 3999 of 4000 gives 3999, then 99%. Equal counts skip the
  // division, which is what makes 0 of 0 a full bar.
  const Case cases[] = {
      {9, 9, "100% | 15,15,4000,375 | 9 of 9 deletions remaining"},
      {3, 4, "75% | 15,15,3000,375 | 3 of 4 deletions remaining"},
      {1, 9, "11% | 15,15,444,375 | 1 of 9 deletion remaining"},
      {0, 9, "0% | 15,15,0,375 | 0 of 9 deletions remaining"},
      // Fractions are dropped: 100% and a full bar only once the counts meet.
      {2, 3, "66% | 15,15,2666,375 | 2 of 3 deletions remaining"},
      {3999, 4000, "99% | 15,15,3999,375 | 3999 of 4000 deletions remaining"},
      // Exact in integers, not one short through a rounding error.
      {7, 10, "70% | 15,15,2800,375 | 7 of 10 deletions remaining"},
      {0, 0, "100% | 15,15,4000,375 | 0 of 0 deletions remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.liofTotal) + " of " + std::to_string(c.liTotal));
    // Each case needs a newly opened form, since only the first call sets the title. With
    // liResizeFreq 1 the interval is 1 as well, so no count is held back.
    rt::form fm = openProgrelle();
    grow(fm, "Purging", 1, c.liofTotal, c.liTotal);
    EXPECT_EQ(engine::errorCode(), engine::peOK) << engine::errorMessage();
    EXPECT_EQ(shown(fm), std::string("Purging | ") + c.expected);
    rt::Runtime::instance().closeAll();
  }
}

TEST_F(DialogsTest, UpdateIntervalComesFromTheFirstCall) {
  struct Case {
    rt::longInt liResizeFreq, first;
    bool nextShown;  // is first + 1 shown?  first + 10 always is
  };
  // With liResizeFreq 1 the interval is 1. With 10, both first counts give 0 when divided by 4000,
  // so one digit and P = 10. The count 40 has as many digits as P, so the interval is 10 / 10 = 1
  // and 41 is shown; 400 has more, so it stays 10 and 401 is held back until 410.
  const Case cases[] = {{1, 40, true}, {1, 400, true}, {10, 40, true}, {10, 400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("liResizeFreq " + std::to_string(c.liResizeFreq) + ", first " +
                 std::to_string(c.first));
    auto status = [](rt::longInt n) { return std::to_string(n) + " of 4000 deletions remaining"; };
    rt::form fm = openProgrelle();
    grow(fm, "T", c.liResizeFreq, c.first, 4000);
    EXPECT_EQ(statusLine(), status(c.first));
    // Later calls keep the first interval whatever liResizeFreq they pass.
    grow(fm, "T", 1, c.first + 1, 4000);
    EXPECT_EQ(statusLine(), status(c.nextShown ? c.first + 1 : c.first));
    // With a total of 4000 the bar's width equals the count, so the width tells which call last
    // drew it.
    EXPECT_EQ(fm.get()->find("bxProgress")->geometry().w, c.nextShown ? c.first + 1 : c.first);
    grow(fm, "T", 1, c.first + 10, 4000);
    EXPECT_EQ(statusLine(), status(c.first + 10));
    rt::Runtime::instance().closeAll();
  }
}

TEST_F(DialogsTest, HugeUpdateIntervalNeitherOverflowsNorHidesTheEnd) {
  // 100000 ^ 5 fits no 16-bit (nor 64-bit) interval; only the counts' meeting is shown.
  rt::form fm = openProgrelle();
  // 40000000 / 4000 = 10000 has five digits, so the power is raised five times and stops at the
  // cap of 10^10. That has 11 digits against the count's 8, so it stays the interval, and 40000000
  // is no multiple of it.
  grow(fm, "T", 100000, 40000000, 80000000);
  EXPECT_EQ(engine::errorCode(), engine::peOK) << engine::errorMessage();
  EXPECT_EQ(statusLine(), "(untouched)");
  grow(fm, "T", 1, 80000000, 80000000);
  EXPECT_EQ(statusLine(), "80000000 of 80000000 deletions remaining");
}

// Hiding does not end the form's life: the second handle attaches to the same open form, whose
// interval is already set, so the later title is ignored while the counts still update.
TEST_F(DialogsTest, TitleKeptFromTheFirstCallThroughHideAndShow) {
  rt::form fm = openProgrelle();
  grow(fm, "First title", 1, 2, 4);
  ASSERT_TRUE(fm.hide());
  rt::form again;
  ASSERT_TRUE(again.attach("Progrelle"));
  ASSERT_TRUE(again.show());
  EXPECT_TRUE(saw("form show \"Progrelle\""));
  grow(again, "Second title", 1, 1, 4);
  EXPECT_EQ(shown(again), "First title | 25% | 15,15,1000,375 | 1 of 4 deletion remaining");
}

TEST_F(DialogsTest, BadArgumentsAreRefusedAndChangeNothing) {
  struct Case {
    rt::longInt liResizeFreq, liofTotal, liTotal;
    const char* named;  // the argument the error names
  };
  const Case cases[] = {
      {0, 1, 9, "liResizeFreq"}, {-1, 1, 9, "liResizeFreq"}, {1, -1, 9, "liofTotal"},
      {1, 10, 9, "liofTotal"},   {1, 1, 0, "liofTotal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.liResizeFreq) + ", " + std::to_string(c.liofTotal) + " of " +
                 std::to_string(c.liTotal));
    rt::form fm = openProgrelle();
    // Drops the status line that the previous case's accepted call wrote, which would otherwise be
    // read as this one's.
    clearTranscript();
    grow(fm, "Refused", c.liResizeFreq, c.liofTotal, c.liTotal);
    EXPECT_EQ(engine::errorCode(), engine::peArgument);
    EXPECT_NE(engine::errorMessage().find(c.named), std::string::npos) << engine::errorMessage();
    EXPECT_EQ(shown(fm), kPcMsg + " | 0% | 15,15,1,375 | (untouched)");
    // The refused call was not the first: the next good one still sets the title.
    engine::errorClear();
    grow(fm, "Accepted", 1, 1, 2);
    EXPECT_EQ(shown(fm), "Accepted | 50% | 15,15,2000,375 | 1 of 2 deletion remaining");
    rt::Runtime::instance().closeAll();
  }
}

// A real engine table of `n` records in a fresh directory.
class TempTable {
 public:
  // A constructor cannot use ASSERT, so any failure ends up in created_ for the test to check. The
  // process id keeps test processes running at the same time out of each other's directory, and a
  // leftover of the same name is removed first.
  explicit TempTable(int n) {
    dir_ = fs::temp_directory_path() / ("dialogs_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    engine::tCursor tc;
    created_ = engine::admin::createTablesFromText(
                   dir_.string(), "table Items\n  field Id long\n  key Id\n", "items", false) &&
               tc.open(name());
    // Stops at the first record that fails; the && chain skips the remaining steps for it.
    for (int i = 1; created_ && i <= n; ++i)
      created_ = tc.insertRecord() && tc.setField("Id", i) && tc.postRecord();
    created_ = created_ && tc.endEdit();
  }
  ~TempTable() { fs::remove_all(dir_); }
  bool created() const { return created_; }
  std::string name() const { return (dir_ / "Items").string(); }

 private:
  fs::path dir_;
  bool created_ = false;
};

TEST_F(DialogsTest, GrowTCTakesTheCountsFromTheCursor) {
  // Declared before the cursor, so the cursor is destroyed before the table's directory is
  // deleted.
  TempTable items(5);
  ASSERT_TRUE(items.created()) << engine::errorMessage();
  engine::tCursor tc;
  ASSERT_TRUE(tc.open(items.name())) << engine::errorMessage();
  rt::form fm = openProgrelle();
  // Holds tc by reference, so each call reports the record the cursor stands on at that moment:
  // record 2 of 5 gives 4000 * 2 / 5 = 1600 and 40%.
  auto growTC = [&] {
    fm.call<dialogs::GrowTCSig>("growTC", std::string("Scanning"), std::string("record"),
                                std::string("read"), 1, tc);
  };
  ASSERT_TRUE(tc.moveToRecord(2));
  growTC();
  EXPECT_EQ(shown(fm), "Scanning | 40% | 15,15,1600,375 | 2 of 5 records read");
  ASSERT_TRUE(tc.moveToRecord(5));
  growTC();
  EXPECT_EQ(shown(fm), "Scanning | 100% | 15,15,4000,375 | 5 of 5 records read");

  // A cursor that was never opened is refused before its counts are read, so the display keeps the
  // last good call.
  engine::tCursor closed;
  fm.call<dialogs::GrowTCSig>("growTC", std::string("x"), std::string("y"), std::string("z"), 1,
                              closed);
  EXPECT_EQ(engine::errorCode(), engine::peArgument);
  EXPECT_EQ(shown(fm), "Scanning | 100% | 15,15,4000,375 | 5 of 5 records read");
}

TEST_F(DialogsTest, NotelleShowsMsgFromItsOpenAndKeepsItWhenShownAgain) {
  const std::string first = "Searching for detail records...Please wait";
  rt::writeEnvironmentString("msg", first);
  rt::form fm;
  ASSERT_TRUE(fm.open((kDemo / "Notelle").string())) << engine::errorMessage();
  EXPECT_EQ(fm.get()->find("txtMsg")->text(), first);
  ASSERT_TRUE(fm.hide());

  // The page reads "msg" in its open event, and showing a hidden form again must not pick up this
  // new value.
  rt::writeEnvironmentString("msg", "Something else");
  rt::form again;
  ASSERT_TRUE(again.attach("Notelle"));
  ASSERT_TRUE(again.show());
  EXPECT_TRUE(saw("form show \"Notelle\""));
  EXPECT_EQ(again.get()->find("txtMsg")->text(), first);
}

// An 8-bit palette BMP decoded to rows of RGB, top row first.
struct Picture {
  std::uint32_t width = 0, height = 0, bitsPerPixel = 0, colours = 0;
  std::vector<std::vector<std::array<int, 3>>> rows;
};

// Reads a little-endian number by going from its highest byte down: 36 04 00 00 in hex becomes
// 0x436, or 1078. at() throws past the end, so a truncated file fails the test instead of reading
// stray memory.
std::uint32_t le(const std::vector<unsigned char>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

Picture readBmp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
  Picture p;
  // 54 bytes are the file header (14) plus the info header (40). A refused file comes back without
  // rows, which the caller must check before indexing.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return p;
  p.width = le(b, 18, 4);
  p.height = le(b, 22, 4);
  p.bitsPerPixel = le(b, 28, 2);
  p.colours = le(b, 46, 4);
  if (p.bitsPerPixel != 8 || le(b, 30, 4) != 0) return p;
  const std::size_t palette = 14 + le(b, 14, 4), pixels = le(b, 10, 4);
  // Stored rows are padded to a multiple of 4 bytes, so 18 pixels take 20.
  const std::size_t rowBytes = (p.width + 3) / 4 * 4;
  for (std::uint32_t r = 0; r < p.height; ++r) {  // stored bottom row first
    std::vector<std::array<int, 3>> row;
    for (std::uint32_t c = 0; c < p.width; ++c) {
      // Each pixel byte is an index into 4-byte palette entries stored as blue, green, red, 0,
      // hence the reversed order when the row is filled. For 18 rows, top row 0 is stored row 17,
      // at pixels + 340.
      const std::size_t entry = palette + 4 * b.at(pixels + (p.height - 1 - r) * rowBytes + c);
      row.push_back({b.at(entry + 2), b.at(entry + 1), b.at(entry)});
    }
    p.rows.push_back(row);
  }
  return p;
}

TEST_F(DialogsTest, NotellePictureIsAYellowBoltOutlinedInBlackOnTheBoxGray) {
  rt::form fm;
  ASSERT_TRUE(fm.open((kDemo / "Notelle").string(), rt::winStyleHidden));
  rt::Form* f = fm.get();
  const rt::UIObject* bolt = nullptr;
  for (const auto& o : f->page().children())
    if (o->kind() == rt::ObjectKind::Bitmap) bolt = o.get();
  ASSERT_NE(bolt, nullptr);
  // imagePath is relative to the directory of the form's file.
  const fs::path file = fs::path(f->filePath()).parent_path() / bolt->imagePath;
  ASSERT_TRUE(fs::exists(file)) << file;

  const Picture p = readBmp(file);
  EXPECT_EQ(p.width, 18u);
  EXPECT_EQ(p.height, 18u);
  EXPECT_EQ(p.bitsPerPixel, 8u);
  EXPECT_EQ(p.colours, 256u);
  // Must stop the test here, as the loops below index 18 rows.
  ASSERT_EQ(p.rows.size(), 18u);

  // Taken from the form, so the picture's ground is compared with the box it is drawn over.
  const rt::Color box = f->find("txtMsg")->fill;
  const std::array<int, 3> gray{box.r, box.g, box.b}, black{0, 0, 0}, yellow{255, 255, 0};
  EXPECT_EQ(gray, (std::array<int, 3>{192, 192, 192}));
  int yellowPixels = 0;
  for (int r = 0; r < 18; ++r) {
    for (int c = 0; c < 18; ++c) {
      const auto& px = p.rows[r][c];
      ASSERT_TRUE(px == gray || px == black || px == yellow) << r << "," << c;
      if (px != yellow) continue;
      ++yellowPixels;
      // Also keeps the neighbour lookups below within rows and columns 0 to 17.
      ASSERT_TRUE(r > 0 && c > 0 && r < 17 && c < 17)
          << "the bolt reaches the edge at " << r << "," << c;
      // The outline: the bolt never touches the ground.
      for (auto [dr, dc] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
        EXPECT_NE(p.rows[r + dr][c + dc], gray) << r << "," << c;
    }
  }
  // A plain gray picture would pass all the pixel checks above; this demands a real bolt. The
  // drawn one has 55 yellow pixels.
  EXPECT_GT(yellowPixels, 30);
  EXPECT_EQ(p.rows[0][0], gray);
  EXPECT_EQ(p.rows[17][17], gray);
}

}  // namespace
