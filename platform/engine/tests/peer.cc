#include "peer.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "engine/engine.h"

namespace enginetest {

Peer::Peer(const std::string& dir, const std::string& user)
    : child_({testsupport::selfPath(), "--peer", dir, user}) {}

void Peer::send(const std::string& command) { child_.sendLine(command); }

std::string Peer::reply() { return child_.readLine(); }

std::string Peer::run(const std::string& command) {
  send(command);
  return reply();
}

void Peer::kill() {
  child_.kill(SIGKILL);
  child_.wait();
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
    else if (cmd == "retry")
      ok = engine::setRetryPeriod(std::atoi(a.c_str()));
    else if (cmd == "delete")
      ok = tc.deleteRecord();
    else if (cmd == "begin")
      ok = engine::session::defaultSession().beginTransaction();
    else if (cmd == "commit")
      ok = engine::session::defaultSession().commitTransaction();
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
