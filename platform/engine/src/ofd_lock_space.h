// The embedded lock space: the lock file beside a directory's tables
// (lockfile.h), one open file description per session.
#pragma once

#include <memory>
#include <string>

#include "lock_space.h"
#include "lockfile.h"

namespace engine::detail {

class OfdLockSpace : public LockSpace {
 public:
  // Opens (creating it when missing) the lock file at `path` as `self`.
  static Status open(const std::string& path, const Holder& self, std::unique_ptr<LockSpace>& out);

  Status trySet(const LockPoint& p, Mode m, bool& granted) override;
  Status heldByOther(const LockPoint& p, bool& held) override;
  Status publish(LockKind kind, int tid, std::int64_t rid, int& claim) override;
  Status withdraw(int claim) override;
  Status findHolder(std::initializer_list<LockKind> kinds, int tid, std::int64_t rid,
                    std::optional<Holder>& out) override;
  Status list(std::vector<HeldLock>& out) override;
  void beginChange(int tid) override { file_->beginChange(tid); }
  void endChange(int tid) override { file_->endChange(tid); }
  std::uint64_t changeMark(int tid) override { return file_->changeMark(tid); }
  bool unchangedSince(int tid, std::uint64_t mark) override {
    return file_->unchangedSince(tid, mark);
  }

 private:
  OfdLockSpace(std::unique_ptr<LockFile> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  std::unique_ptr<LockFile> file_;
  std::string path_;
};

}  // namespace engine::detail
