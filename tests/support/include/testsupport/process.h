// Other programs for tests: a child process driven line by line over pipes (another user
// holding locks, formrun playing a scenario, this binary re-run with a hidden switch), and a
// program run to its end with what it printed collected.
//
// Every read of a child's output is bounded (kReplyBound): a child that hangs fails the test
// with an exception instead of hanging the suite.  The bound is a safety net only; no result
// depends on how long anything takes.
//
// Not thread-safe: each test drives its children from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr std::chrono::seconds kReplyBound{120};

// The path of the running test binary, for re-running it with a hidden switch.
std::string selfPath();

struct ChildOptions {
  // "NAME=value" entries that are added to this process's environment or replace the
  // variable of the same name there.
  std::vector<std::string> environment;
  // When set, the child's standard output goes to this file (made or truncated) instead of
  // a pipe, and there is nothing to read.
  std::string outputFile;
};

// A running child: standard input a pipe from the test (closing it tells a holding child to
// let go), standard output a pipe the test reads line by line.  Standard error is the test's.
class Child {
 public:
  // Starts argv[0] (a path; no shell, no search) with argv.  Throws std::runtime_error, with
  // nothing left open, when it cannot start.
  // REQUIRES: !argv.empty().
  explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // Closes its input, reads what is left of its output and reaps it.  A child that did not
  // answer within the bound is killed first.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& text);      // as it stands; a child already gone is ignored
  void sendLine(const std::string& line);  // with a newline after it
  void closeInput();

  // The next line it prints, without its newline; "" at the end of its output.  Throws
  // std::runtime_error when no line comes within the bound.
  std::string readLine();
  // Reads lines up to and including one equal to `wanted`: true, or false at the end of its
  // output.
  bool waitFor(const std::string& wanted);
  // Reads to the end of its output and returns what came after the last line read.
  std::string readRest();
  // Everything read from it so far, newlines included.
  const std::string& transcript() const { return transcript_; }

  void kill(int signal);  // sends the signal; wait() reaps
  // Closes its input and waits for its end: its exit code, or 128 + the signal that ended it.
  int wait();

 private:
  bool fill();  // reads more output into pending_; false at the end

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_, transcript_;
  bool waited_ = false, silent_ = false;
  int status_ = 0;
};

struct RunOptions {
  std::vector<std::string> environment;  // as in ChildOptions
  bool stderrToStdout = false;           // both in `out`, in the order printed
};
struct RunResult {
  int exitCode = -1;  // -1 when it did not exit normally or could not start
  std::string out, err;
};
// Runs a program (no shell, standard input empty) to its end.  A program that cannot start
// gives exitCode -1 and says so in `err` (in `out` with stderrToStdout).
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace testsupport
