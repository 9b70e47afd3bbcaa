#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace stress {

const std::string kRunDir = DBKIT_RUN_DIR;
const std::string kSourceDir = DBKIT_SOURCE_DIR;

namespace {

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

const std::vector<std::string>& linkedTables() {
  static const std::vector<std::string> tables = {"Farm", "Animal", "Feed", "Portion", "FeedTime"};
  return tables;
}

int keySize(const std::string& table) {
  static const std::map<std::string, int> sizes = {
      {"Farm", 1}, {"Animal", 2}, {"Feed", 4}, {"Portion", 5}, {"FeedTime", 5}};
  return sizes.at(table);
}

int level(const std::string& table) {
  static const std::map<std::string, int> levels = {
      {"Farm", 0}, {"Animal", 1}, {"Feed", 2}, {"Portion", 3}, {"FeedTime", 3}};
  return levels.at(table);
}

std::string makeTempDir(const std::string& stem) {
  std::string pattern = "/tmp/" + stem + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void makeDemoTables(const std::string& dir) {
  const Output made = tablectl(dir, {"create", kSourceDir + "/demo/farm.tables"});
  if (made.exitCode != 0) throw std::runtime_error("tablectl create: " + made.text);
  const Output loaded =
      run({"/bin/bash", kSourceDir + "/demo/reload.sh", kRunDir + "/bin/tablectl", dir});
  if (loaded.exitCode != 0) throw std::runtime_error("reload.sh: " + loaded.text);
}

Output run(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = argv;
  auto cargv = argvOf(args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipeFds[1]);
  Output out;
  if (rc != 0) {
    close(pipeFds[0]);
    out.text = "cannot start " + args[0];
    return out;
  }
  char buf[4096];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

Output tablectl(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kRunDir + "/bin/tablectl", "--dir", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        row.push_back(field);
        rows.push_back(row);
      }
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any || !field.empty()) {
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

std::string describe(const RecordKey& r) {
  std::string out = r.table + "(";
  for (std::size_t i = 0; i < r.key.size(); ++i) out += (i ? ", " : "") + r.key[i];
  return out + ")";
}

Snapshot snapshot(const std::string& dir) {
  Snapshot out;
  for (const auto& table : linkedTables()) {
    const Output dump = tablectl(dir, {"dump", table});
    if (dump.exitCode != 0) throw std::runtime_error("tablectl dump " + table + ": " + dump.text);
    const auto rows = parseCsv(dump.text);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      RecordKey r{table, {}};
      const auto n = static_cast<std::size_t>(keySize(table));
      r.key.assign(rows[i].begin(),
                   rows[i].begin() + static_cast<long>(std::min(n, rows[i].size())));
      out.insert(r);
    }
  }
  return out;
}

bool covers(const RecordKey& master, const RecordKey& r) {
  if (level(master.table) > level(r.table)) return false;
  if (level(master.table) == level(r.table) && master.table != r.table) return false;
  if (master.key.size() > r.key.size()) return false;
  for (std::size_t i = 0; i < master.key.size(); ++i)
    if (master.key[i] != r.key[i]) return false;
  return true;
}

std::vector<std::string> lockRows(const std::string& dir) {
  const Output out = tablectl(dir, {"locks"});
  if (out.exitCode != 0) throw std::runtime_error("tablectl locks: " + out.text);
  std::vector<std::string> rows;
  std::istringstream in(out.text);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line))
    if (!line.empty()) rows.push_back(line);
  return rows;
}

Child::Child(const std::vector<std::string>& argv, const std::string& outputFile) {
  int toChild[2], fromChild[2] = {-1, -1};
  if (pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  if (outputFile.empty()) {
    if (pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  std::vector<std::string> args = argv;
  auto cargv = argvOf(args);
  if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, cargv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  in_ = toChild[1];
  if (fromChild[1] >= 0) close(fromChild[1]);
  out_ = fromChild[0];
}

Child::~Child() {
  if (!waited_) {
    closeInput();
    wait();
  }
  if (out_ >= 0) close(out_);
}

std::string Child::readLine() {
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return "";
    char buf[1024];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::send(const std::string& text) {
  if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) {
    // A child that has already gone reads nothing more; its exit code tells the rest.
  }
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::kill(int signal) {
  if (!waited_) ::kill(pid_, signal);
}

int Child::wait() {
  if (!waited_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    closeInput();
  }
  return decode(status_);
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace stress
