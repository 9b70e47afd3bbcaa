#include "testsupport/server.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {

std::string testServerUrl(bool tcp) {
  const char* dir = std::getenv("DBKIT_TEST_PG_DIR");
  if (!dir || !*dir) throw std::runtime_error("DBKIT_TEST_PG_DIR is not set (run the tests with ctest)");
  const std::string path = std::string(dir) + (tcp ? "/conninfo.tcp" : "/conninfo");
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) {
    throw std::runtime_error("no test server: " + path + " is missing (the postgres_start test starts it)");
  }
  return line;
}

}  // namespace testsupport
