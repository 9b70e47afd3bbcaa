// Test fixtures over real tables: a fresh directory with the Master and Detail
// tables (made with tablectl) and formrun children that play another user.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "engine/engine.h"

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
    static int made = 0;
    dir_ = fs::temp_directory_path() /
           ("rt_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++made));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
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

// formrun as a child process, standard input a pipe, its transcript read
// line by line from standard output.
class Formrun {
 public:
  explicit Formrun(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> all = {(kRun / "bin/formrun").string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ~Formrun() { wait(); }

  // The next transcript line, "" at the end.
  std::string line() {
    if (stdout_ == nullptr) return "";
    std::string s;
    int c;
    while ((c = std::fgetc(stdout_)) != EOF && c != '\n') s += static_cast<char>(c);
    return s;
  }
  // Reads up to and including `wanted`; false at the end of the output.
  bool waitFor(const std::string& wanted) {
    for (std::string s = line(); !s.empty() || !std::feof(stdout_); s = line())
      if (s == wanted) return true;
    return false;
  }
  // Closes standard input (ends a hold) and returns the exit code.
  int wait() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return code_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (stdout_ != nullptr) std::fclose(stdout_);
    stdout_ = nullptr;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return code_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
  int code_ = -1;
};

}  // namespace rt_test
