// Another user for tests: this test binary run again as a child process
// (hidden switch --peer DIR USER), driven one command a line over a pipe.
//
//   open TABLE | find FIELD VALUE | lock | unlock | tlock KIND | tunlock KIND |
//   set FIELD VALUE | post | delete | close | retry SECONDS | begin | commit
// Each reply is "ok" or "fail CODE MESSAGE".
#pragma once

#include <string>

#include "testsupport/process.h"

namespace enginetest {

class Peer {
 public:
  Peer(const std::string& dir, const std::string& user);
  std::string run(const std::string& command);  // the reply line
  void kill();                                  // SIGKILL, and wait for it
  // Sends a command without waiting for the reply (read it with reply()).
  void send(const std::string& command);
  std::string reply();

 private:
  testsupport::Child child_;
};

// Runs the peer loop when argv asks for it; returns true when it did.
bool runPeerIfAsked(int argc, char** argv, int& exitCode);

}  // namespace enginetest
