// Test fixtures over real tables: a fresh directory with the Master and Detail
// tables (made with tablectl) and formrun children that play another user.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "engine/engine.h"
#include "testsupport/process.h"
#include "testsupport/server.h"
#include "testsupport/temp_dir.h"

namespace rt_test {

namespace fs = std::filesystem;

const fs::path kRun = DBKIT_RUN_DIR;
const fs::path kModules = RT_TEST_MODULES;

// Master(Name, Size) with Alpha, Beta and Gamma; Detail(Master, Item, Qty)
// with Alpha: a1, a2 and Beta: b1, linked to Master by referential integrity.
class LinkedTables {
 public:
  explicit LinkedTables(const std::string& tag) {
    // A fresh name each time: the engine may keep a directory's store open.
    dir_ = testsupport::makeTempDir("rt_" + tag);
    testsupport::useTestBackend(dir_.string());
    ok_ = engine::admin::createTablesFromText(
        dir_.string(),
        "table Master\n"
        "  field Name alpha 20\n"
        "  field Size long\n"
        "  key Name\n"
        "table Detail\n"
        "  field Master alpha 20\n"
        "  field Item alpha 20\n"
        "  field Qty long\n"
        "  key Master, Item\n"
        "  refint DetailMaster (Master) references Master (Name)\n",
        "linked.tables", false);
    engine::settings::setWorkingDirectory(dir_.string());
    ok_ = ok_ && add("Master", {{"Name", "Alpha"}, {"Size", 1}}) &&
          add("Master", {{"Name", "Beta"}, {"Size", 2}}) &&
          add("Master", {{"Name", "Gamma"}, {"Size", 3}}) &&
          add("Detail", {{"Master", "Alpha"}, {"Item", "a1"}, {"Qty", 10}}) &&
          add("Detail", {{"Master", "Alpha"}, {"Item", "a2"}, {"Qty", 20}}) &&
          add("Detail", {{"Master", "Beta"}, {"Item", "b1"}, {"Qty", 30}});
  }
  ~LinkedTables() { fs::remove_all(dir_); }
  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }

  // "Alpha/a1=10 Alpha/a2=20 ..." : the stored Detail records.
  static std::string details() {
    engine::tCursor tc;
    if (!tc.open("Detail")) return "(cannot open: " + engine::errorMessage() + ")";
    std::string out;
    tc.scan([&](engine::tCursor& c) {
      out += (out.empty() ? "" : " ") + c.field("Master").asString() + "/" +
             c.field("Item").asString() + "=" + c.field("Qty").asString();
      return engine::ScanStep::Loop;
    });
    return out;
  }
  static std::string masters() {
    engine::tCursor tc;
    if (!tc.open("Master")) return "(cannot open)";
    std::string out;
    tc.scan([&](engine::tCursor& c) {
      out += (out.empty() ? "" : " ") + c.field("Name").asString();
      return engine::ScanStep::Loop;
    });
    return out;
  }

 private:
  static bool add(const std::string& table,
                  const std::vector<std::pair<std::string, engine::Value>>& values) {
    engine::tCursor tc;
    if (!tc.open(table) || !tc.edit() || !tc.insertRecord()) return false;
    for (const auto& [field, v] : values)
      if (!tc.setField(field, v)) return false;
    return tc.postRecord() && tc.endEdit() && tc.close();
  }

  fs::path dir_;
  bool ok_ = false;
};

// formrun as a child process, standard input a pipe (closing it ends a hold), its
// transcript read line by line from standard output.
class Formrun : public testsupport::Child {
 public:
  explicit Formrun(const std::vector<std::string>& args) : Child(withFormrun(args)) {}

 private:
  static std::vector<std::string> withFormrun(const std::vector<std::string>& args) {
    std::vector<std::string> all = {(kRun / "bin/formrun").string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

}  // namespace rt_test
