#include "testsupport/server.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {

Backend testBackend() {
  const char* b = std::getenv("DBKIT_TEST_BACKEND");
  return b && std::string(b) == "server" ? Backend::Server : Backend::Embedded;
}

const char* backendName(Backend b) { return b == Backend::Server ? "server" : "embedded"; }

void useTestBackend(const std::string& dir) {
  if (testBackend() != Backend::Server) return;
  // The whole path, so that directories of one name in different places
  // (demo/ in two test trees) never share a schema.
  std::string schema;
  for (char c : dir) {
    if (c == '/') {
      if (!schema.empty()) schema += '_';
    } else {
      schema += c;
    }
  }
  if (schema.size() > 63) schema = schema.substr(schema.size() - 63);
  std::ofstream out(dir + "/tables.server");
  out << "url = " << testServerUrl() << "\nschema = " << schema << "\n";
  if (!out.flush()) throw std::runtime_error("cannot write " + dir + "/tables.server");
}

std::string testServerUrl(bool tcp) {
  const char* dir = std::getenv("DBKIT_TEST_PG_DIR");
  if (!dir || !*dir) {
    throw std::runtime_error("DBKIT_TEST_PG_DIR is not set (run the tests with ctest)");
  }
  const std::string path = std::string(dir) + (tcp ? "/conninfo.tcp" : "/conninfo");
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) {
    throw std::runtime_error("no test server: " + path +
                             " is missing (the postgres_start test starts it)");
  }
  return line;
}

}  // namespace testsupport
