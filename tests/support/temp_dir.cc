#include "testsupport/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace testsupport {

std::string makeTempDir(const std::string& stem) {
  std::string pattern = "/tmp/" + stem + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a directory like " + pattern + ": " +
                             std::strerror(errno));
  return pattern;
}

TempDir::TempDir(const std::string& stem) : path_(makeTempDir(stem)) {}

TempDir::~TempDir() {
  std::error_code ignored;  // a test that failed half-way may have left it odd; never throw here
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
