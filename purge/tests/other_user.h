// Another network user for the purge's tests: this test binary re-run with
// --hold, holding a record lock in a process of its own until it is let go.
#pragma once

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "testsupport/process.h"

namespace purgetest {

class OtherUser {
 public:
  OtherUser(const std::string& dir, const std::string& user, const std::string& table,
            const std::vector<std::string>& fieldValues)
      : child_(holdArgs(dir, user, table, fieldValues)) {
    locked_ = child_.readLine().rfind("locked", 0) == 0;
  }
  bool locked() const { return locked_; }
  void release() { child_.wait(); }  // closes its input: it lets go and ends

 private:
  static std::vector<std::string> holdArgs(const std::string& dir, const std::string& user,
                                           const std::string& table,
                                           const std::vector<std::string>& fieldValues) {
    std::vector<std::string> args = {testsupport::selfPath(), "--hold", dir, user, table};
    args.insert(args.end(), fieldValues.begin(), fieldValues.end());
    return args;
  }
  testsupport::Child child_;
  bool locked_ = false;
};

// The child's side (main calls it for --hold DIR USER TABLE FIELD VALUE ...): lock the
// record whose fields have these values, say so, and hold it until standard input ends.
inline int holdLock(int argc, char** argv) {
  engine::settings::setWorkingDirectory(argv[2]);
  engine::settings::setNetworkUserName(argv[3]);
  engine::tCursor tc;
  engine::Criteria crit;
  for (int i = 5; i + 1 < argc; i += 2) crit[argv[i]] = "\"" + std::string(argv[i + 1]) + "\"";
  if (!tc.open(argv[4]) || !tc.setGenFilter(crit) || !tc.home() || !tc.edit() || !tc.lockRecord()) {
    std::cout << "failed" << std::endl;
    return 1;
  }
  std::cout << "locked" << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace purgetest
