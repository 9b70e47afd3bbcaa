// Children are started with posix_spawn from pipes made close-on-exec, so that a child
// inherits only its own ends (as 0, 1 and 2) and never another child's: a holder that kept a
// sibling's input open would not see it close.  Every failure to start closes what was made.
#include "testsupport/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "testsupport/server.h"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// This process's environment with `changes` ("NAME=value") put in.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& c : changes) replaced = replaced || c.substr(0, c.find('=')) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), changes.begin(), changes.end());
  return out;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The file descriptors a start made, closed on every way out unless released.
struct Pipes {
  int fds[6] = {-1, -1, -1, -1, -1, -1};
  ~Pipes() {
    for (int& fd : fds) closeFd(fd);
  }
  void make(int at) {
    if (::pipe2(fds + at, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  int release(int at) {
    const int fd = fds[at];
    fds[at] = -1;
    return fd;
  }
};

// Starts argv with the file actions given; throws when it cannot.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            posix_spawn_file_actions_t* actions) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environmentWith(environment);
  auto argp = pointersTo(args);
  auto envp = pointersTo(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), actions, nullptr, argp.data(), envp.data());
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  Pipes p;  // [0,1] to the child, [2,3] from it
  FileActions actions;
  p.make(0);
  posix_spawn_file_actions_adddup2(&actions.fa, p.fds[0], 0);
  if (options.outputFile.empty()) {
    p.make(2);
    posix_spawn_file_actions_adddup2(&actions.fa, p.fds[3], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, 1, options.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_ = spawn(argv, options.environment, &actions.fa);
  in_ = p.release(1);
  out_ = p.release(2);
}

Child::~Child() {
  if (!waited_) {
    if (silent_) ::kill(pid_, SIGKILL);
    closeInput();
    try {
      readRest();  // a child blocked on a full pipe would never end
    } catch (const std::runtime_error&) {
      ::kill(pid_, SIGKILL);
    }
    wait();
  }
  closeFd(out_);
}

void Child::send(const std::string& text) {
  for (std::size_t done = 0; in_ >= 0 && done < text.size();) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // gone already: what it did is in its output and exit code
    done += static_cast<std::size_t>(n);
  }
}

void Child::sendLine(const std::string& line) { send(line + "\n"); }

void Child::closeInput() { closeFd(in_); }

bool Child::fill() {
  if (out_ < 0) return false;
  const auto deadline = Clock::now() + kReplyBound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{out_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      silent_ = true;
      throw std::runtime_error("no output from child " + std::to_string(pid_) + " within " +
                               std::to_string(kReplyBound.count()) + " s");
    }
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closeFd(out_);
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    transcript_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string Child::readLine() {
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (!fill()) {
      std::string rest;
      rest.swap(pending_);
      return rest;
    }
  }
}

bool Child::waitFor(const std::string& wanted) {
  while (!pending_.empty() || out_ >= 0)
    if (readLine() == wanted) return true;
  return false;
}

std::string Child::readRest() {
  while (fill()) {
  }
  std::string rest;
  rest.swap(pending_);
  return rest;
}

void Child::kill(int signal) {
  if (!waited_) ::kill(pid_, signal);
}

int Child::wait() {
  if (!waited_) {
    closeInput();  // a child reading to the end of its input would otherwise never end
    status_ = reap(pid_);
    waited_ = true;
    awaitServerLetGo(pid_);
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  Pipes p;  // [0,1] its standard output, [2,3] its standard error
  pid_t pid = -1;
  try {
    FileActions actions;
    p.make(0);
    if (!options.stderrToStdout) p.make(2);
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.fa, p.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions.fa, options.stderrToStdout ? p.fds[1] : p.fds[3], 2);
    pid = spawn(argv, options.environment, &actions.fa);
  } catch (const std::runtime_error& e) {
    (options.stderrToStdout ? result.out : result.err) = e.what();
    return result;
  }
  closeFd(p.fds[1]);
  closeFd(p.fds[3]);

  // Both pipes at once, so that a program that fills one while we wait on the other goes on.
  std::string* into[2] = {&result.out, &result.err};
  for (;;) {
    pollfd pfds[2] = {{p.fds[0], POLLIN, 0}, {p.fds[2], POLLIN, 0}};
    if (pfds[0].fd < 0 && pfds[1].fd < 0) break;
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(pfds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        closeFd(p.fds[2 * i]);
      else
        into[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
  const int status = reap(pid);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  awaitServerLetGo(pid);
  return result;
}

}  // namespace testsupport
