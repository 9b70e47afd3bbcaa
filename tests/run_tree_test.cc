// The build lays out an installation, and every module in it is a loadable
// module of the kind its extension says.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "rt/module.h"
#include "testsupport/process.h"
#include "testsupport/server.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kRun = DBKIT_RUN_DIR;

struct Expected {
  const char* file;
  rt::ModuleKind kind;
  const char* name;
};

TEST(RunTree, ExecutablesAreLaidOut) {
  EXPECT_TRUE(fs::exists(kRun / "bin/formrun"));
  EXPECT_TRUE(fs::exists(kRun / "bin/tablectl"));
}

TEST(RunTree, EveryModuleLoadsWithItsKindAndName) {
  const Expected modules[] = {
      {"demo/Cascora.library", rt::ModuleKind::Library, "Cascora"},
      {"demo/Progrelle.form", rt::ModuleKind::Form, "Progrelle"},
      {"demo/Notelle.form", rt::ModuleKind::Form, "Notelle"},
      {"demo/Cascora.form", rt::ModuleKind::Form, "Cascora"},
      {"demo/Lonefold.form", rt::ModuleKind::Form, "Lonefold"},
      {"probes/Brimcount.script", rt::ModuleKind::Script, "Brimcount"},
      {"probes/Trapmere.script", rt::ModuleKind::Script, "Trapmere"},
      {"probes/Quorrin.script", rt::ModuleKind::Script, "Quorrin"},
  };
  for (const auto& m : modules) {
    SCOPED_TRACE(m.file);
    const fs::path path = kRun / m.file;
    ASSERT_TRUE(fs::exists(path));
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Entry = const rt::ModuleDescriptor* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "dbkit_module"));
    ASSERT_NE(entry, nullptr);
    const rt::ModuleDescriptor* d = entry();
    EXPECT_EQ(d->interfaceVersion, rt::kModuleInterfaceVersion);
    EXPECT_EQ(d->kind, m.kind);
    EXPECT_STREQ(d->name, m.name);
    dlclose(handle);
  }
}

// `make demo-server` plays the demo from a copy of the run tree's demo directory whose
// tables are on a server: every file of the demo that is not a table file goes with it,
// Notelle's picture too.
TEST(RunTree, TheServerDemoTakesEveryFileOfTheDemoButItsTables) {
  const testsupport::TempDir tmp("run_tree");
  const fs::path run = fs::path(tmp.path()) / "run";
  fs::create_directory(run);
  for (const char* dir : {"bin", "lib", "demo"})
    fs::create_directory_symlink(kRun / dir, run / dir);
  const testsupport::RunResult r = testsupport::run(
      {DBKIT_SOURCE_DIR "/scripts/demo_server.sh", run.string(), testsupport::testServerUrl()},
      {{"DISPLAY=", "WAYLAND_DISPLAY="}, true});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("status \"Purge of farm record and details completed\"\n"),
            std::string::npos)
      << r.out;
  for (const auto& e : fs::directory_iterator(kRun / "demo")) {
    const std::string file = e.path().filename().string();
    if (file.rfind("tables.", 0) == 0) continue;
    EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / "run-server/demo" / file)) << file;
  }
}

}  // namespace
