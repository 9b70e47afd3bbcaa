// A temporary directory for one test: made fresh under /tmp and removed with everything in
// it when the owner goes.  Each one has a new name, because the engine may keep a directory's
// store open after its tables were closed.
//
// Not thread-safe: one owner.
#pragma once

#include <string>

namespace testsupport {

// A new, empty directory /tmp/STEM_XXXXXX; the caller removes it.  Throws
// std::runtime_error when it cannot be made.
std::string makeTempDir(const std::string& stem);

class TempDir {
 public:
  // REQUIRES: `stem` holds no '/'.
  explicit TempDir(const std::string& stem);
  ~TempDir();  // removes the directory and all it holds
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
