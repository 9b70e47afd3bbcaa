// The installed kit as its users meet it: installed into a temporary prefix,
// the example project built against it with nothing but the prefix, its form
// played through the installed formrun, a module built with the pkg-config
// file, and the demo run from the installed files.  Nothing is written inside
// the prefix once it is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::RunResult;

namespace {

// Every path under `root` (files, links and directories), relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(root))
    paths.insert(fs::relative(e.path(), root).string());
  return paths;
}

RunResult ok(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  RunResult r = testsupport::run(argv, {env, true});
  EXPECT_EQ(r.exitCode, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ":\n" << r.out;
  return r;
}

class InstalledKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir("dbkit_install");
    const RunResult r = testsupport::run(
        {CMAKE_COMMAND, "--install", DBKIT_BUILD_DIR, "--prefix", prefix().string()}, {{}, true});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    installed_ = new std::set<std::string>(tree(prefix()));
  }
  static void TearDownTestSuite() {
    delete installed_;
    delete tmp_;
  }
  void TearDown() override {
    EXPECT_EQ(tree(prefix()), *installed_) << "something was written inside the prefix";
  }

  static fs::path prefix() { return fs::path(tmp_->path()) / "prefix"; }
  static std::string bin(const std::string& program) {
    return (prefix() / "bin" / program).string();
  }
  static fs::path data() { return prefix() / DBKIT_INSTALL_DATADIR; }
  static fs::path work() { return tmp_->path(); }

  // Makes the example's tables in `dir` from its definition and sample data.
  static void exampleTables(const fs::path& dir) {
    const fs::path ex = data() / "examples";
    ok({bin("tablectl"), "--dir", dir.string(), "create", (ex / "apiary.tables").string()});
    for (const char* t : {"Apiary", "Hive"})
      ok({bin("tablectl"), "--dir", dir.string(), "load", t,
          (ex / "data" / (std::string(t) + ".csv")).string()});
  }
  static std::string count(const fs::path& dir, const std::string& table) {
    return ok({bin("tablectl"), "--dir", dir.string(), "count", table}).out;
  }
  // Plays `scenario` through the installed formrun, headless; the transcript.
  static std::string play(const fs::path& scenario, const fs::path& module) {
    return ok({bin("formrun"), "--headless", "--play", scenario.string(), "--transcript", "-",
               module.string()})
        .out;
  }

 private:
  static testsupport::TempDir* tmp_;
  static std::set<std::string>* installed_;
};
testsupport::TempDir* InstalledKit::tmp_ = nullptr;
std::set<std::string>* InstalledKit::installed_ = nullptr;

TEST_F(InstalledKit, TheExampleBuildsAgainstItAndPlaysThroughTheInstalledFormrun) {
  const fs::path build = work() / "example";
  ok({CMAKE_COMMAND, "-S", (data() / "examples").string(), "-B", build.string(), "-G",
      CMAKE_GENERATOR, "-DCMAKE_PREFIX_PATH=" + prefix().string(),
      "-DCMAKE_CXX_COMPILER=" CXX_COMPILER});
  ok({CMAKE_COMMAND, "--build", build.string(), "-j4"});
  const fs::path run = build / "run";
  // The form opens the installed library from its own directory.
  EXPECT_EQ(fs::read_symlink(run / "Cascora.library"),
            prefix() / DBKIT_INSTALL_LIBDIR / "dbkit/modules/Cascora.library");

  exampleTables(run);
  const std::string t = play(data() / "examples/delete_apiary.scenario", run / "Apiary");
  for (const char* line : {
           "form open \"Apiaries\"\n",
           "box info \"Hives of Clover Hill\" \"3\" -> OK\n",
           "box question \"Delete?\" \"Are you really, absolutely sure you want to delete this "
           "apiary record?",
           "box question \"Details...details...\"",
           "form open \"Progrelle\"\n",
           "status \"Purge of apiary record and details completed\"\n",
           "box info \"Hives of Heather Moor\" \"1\" -> OK\n",
       }) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\nin:\n" << t;
  }
  EXPECT_EQ(t.substr(t.size() - 4), "end\n") << t;
  EXPECT_EQ(count(run, "Apiary"), "2\n");
  EXPECT_EQ(count(run, "Hive"), "3\n");

  const fs::path none = work() / "none.scenario";
  std::ofstream(none) << "";
  EXPECT_EQ(play(none, run / "Census"),
            "box info \"Census\" \"Heather Moor: 1\\nLinden Row: 2\\n\" -> OK (default)\n"
            "status \"3 hives in 2 apiaries\"\n"
            "end\n");
}

// The pkg-config file gives what it takes to build a module without CMake.
TEST_F(InstalledKit, AModuleBuildsWithThePkgConfigFile) {
  const std::string pcPath =
      "PKG_CONFIG_PATH=" + (prefix() / DBKIT_INSTALL_LIBDIR / "pkgconfig").string();
  const RunResult flags = ok({"/usr/bin/pkg-config", "--cflags", "--libs", "dbkit"}, {pcPath});
  std::vector<std::string> argv = {
      CXX_COMPILER, "-std=c++20",          "-shared",
      "-fPIC",      "-fvisibility=hidden", (data() / "examples/census_script.cc").string()};
  std::istringstream words(flags.out);
  for (std::string w; words >> w;) argv.push_back(w);
  const fs::path dir = work() / "pkgconfig";
  fs::create_directories(dir);
  argv.insert(argv.end(), {"-o", (dir / "Census.script").string()});
  ok(argv);

  exampleTables(dir);
  const fs::path none = work() / "none.scenario";
  std::ofstream(none) << "";
  EXPECT_NE(play(none, dir / "Census").find("status \"6 hives in 3 apiaries\"\n"),
            std::string::npos);
}

// The demo runs from the installed modules; its tables go to a directory of the user's.
TEST_F(InstalledKit, TheDemoRunsFromTheInstalledFilesWithItsTablesOutsideThePrefix) {
  const fs::path dir = work() / "demo-home";
  const RunResult r =
      ok({bin("dbkit-demo"), "--dir", dir.string()}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_NE(r.out.find("playing the headless walkthrough"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status \"Purge of farm record and details completed\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_symlink(dir / "demo/Cascora.form"));
  EXPECT_TRUE(fs::is_regular_file(dir / "demo/tables.sqlite"));
  EXPECT_TRUE(fs::is_symlink(dir / "probes/Brimcount.script"));
  EXPECT_EQ(count(dir / "probes", "Feeding"), "300\n");
  // The installed tablectl purges through the installed library.
  const std::string preview = ok({bin("tablectl"), "--dir", (dir / "demo").string(), "purge",
                                  "--preview", "Farm", "Name=Tamsel's Farm"})
                                  .out;
  EXPECT_NE(preview.find("total"), std::string::npos) << preview;

  // A demo directory inside the installation is refused.
  const RunResult inside = testsupport::run(
      {bin("dbkit-demo"), "--setup-only", "--dir", (prefix() / "share").string()}, {{}, true});
  EXPECT_EQ(inside.exitCode, 2);
  EXPECT_NE(inside.out.find("lies inside the kit's installation"), std::string::npos) << inside.out;
}

// Every relative link of the installed README and pages (outside code blocks) leads to an
// installed file: the pages, their pictures, the example.
TEST_F(InstalledKit, TheInstalledPagesLinkToInstalledFiles) {
  const fs::path doc = prefix() / DBKIT_INSTALL_DOCDIR;
  std::vector<fs::path> pages = {doc / "README.md"};
  for (const auto& e : fs::directory_iterator(doc / "docs"))
    if (e.path().extension() == ".md") pages.push_back(e.path());
  int links = 0;
  for (const fs::path& page : pages) {
    std::ifstream in(page);
    bool code = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("```", 0) == 0) code = !code;
      if (code) continue;
      for (auto at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
        std::string target = line.substr(at + 2, line.find_first_of(")#", at + 2) - at - 2);
        if (target.empty() || target.find("://") != std::string::npos) continue;
        ++links;
        EXPECT_TRUE(fs::exists(page.parent_path() / target)) << page << " links to " << target;
      }
    }
  }
  EXPECT_GT(links, 0);
}

// The Debian package: its dependencies come from the libraries its files use, and
// unpacked anywhere its demo runs (the package's files, stripped, still load).
TEST(DebianPackage, DependsOnItsLibrariesAndRunsTheDemoUnpacked) {
  const testsupport::TempDir tmp("dbkit_package");
  ok({CPACK_COMMAND, "--config", DBKIT_BUILD_DIR "/CPackConfig.cmake", "-B", tmp.path()});
  fs::path deb;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty());
  const std::string depends = ok({"/usr/bin/dpkg-deb", "--field", deb.string(), "Depends"}).out;
  for (const char* package : {"libsqlite3-0", "libstdc++6", "libc6"})
    EXPECT_NE(depends.find(package), std::string::npos) << depends;

  const fs::path root = tmp / "root";
  ok({"/usr/bin/dpkg-deb", "--extract", deb.string(), root.string()});
  const RunResult demo = ok({(root / "usr/bin/dbkit-demo").string(), "--dir", tmp / "demo"},
                            {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_NE(demo.out.find("status \"Purge of farm record and details completed\"\n"),
            std::string::npos)
      << demo.out;
}

}  // namespace
