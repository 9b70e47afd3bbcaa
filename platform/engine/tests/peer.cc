#include "peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "engine/engine.h"

extern char** environ;

namespace enginetest {

Peer::Peer(const std::string& dir, const std::string& user) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {"peer", "--peer", dir, user};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) self.assign(exe, n);
  posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

Peer::~Peer() {
  if (in_ >= 0) close(in_);  // the child ends at end of input
  if (out_ >= 0) close(out_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

void Peer::send(const std::string& command) {
  std::string line = command + "\n";
  (void)!write(in_, line.data(), line.size());
}

std::string Peer::reply() {
  std::string line;
  char c;
  while (read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string Peer::run(const std::string& command) {
  send(command);
  return reply();
}

void Peer::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool runPeerIfAsked(int argc, char** argv, int& exitCode) {
  if (argc < 4 || std::strcmp(argv[1], "--peer") != 0) return false;
  engine::settings::setWorkingDirectory(argv[2]);
  engine::settings::setNetworkUserName(argv[3]);
  engine::setRetryPeriod(0);
  engine::tCursor tc;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a;
    std::getline(in >> std::ws, b);
    bool ok = false;
    engine::errorClear();
    if (cmd == "open")
      ok = tc.open(a);
    else if (cmd == "find")
      ok = tc.setGenFilter({{a, "\"" + b + "\""}}) && tc.home() && !tc.eot();
    else if (cmd == "lock")
      ok = tc.edit() && tc.lockRecord();
    else if (cmd == "unlock")
      ok = tc.unlockRecord();
    else if (cmd == "tlock")
      ok = tc.lock(a);
    else if (cmd == "tunlock")
      ok = tc.unlock(a);
    else if (cmd == "set")
      ok = tc.edit() && tc.setField(a, engine::Value(b));
    else if (cmd == "post")
      ok = tc.postRecord();
    else if (cmd == "close")
      ok = tc.close();
    std::string reply = "ok";
    if (!ok) {
      auto stack = engine::errorStack();
      reply = "fail";
      for (const auto& e : stack) {
        if (e.code != engine::peTCursorErr) {
          reply += " " + std::to_string(e.code) + " " + e.message;
          break;
        }
      }
    }
    std::cout << reply << std::endl;
  }
  exitCode = 0;
  return true;
}

}  // namespace enginetest
