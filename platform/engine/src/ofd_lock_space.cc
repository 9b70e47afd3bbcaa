/*
 * Maps lock points onto single bytes of one lock file. byteOf and modeOf translate a point and a
 * mode, and the methods pass the result to the LockFile that open() obtained and this object owns.
 * Claims are separate from the byte locks: publish adds an entry to the file and hands back the
 * number that withdraw needs to remove it.
 */
#include "ofd_lock_space.h"

namespace engine::detail {
namespace {

// Only a record's byte depends on rid; the open and gate bytes depend on the table number, and the
// writer byte is one for the whole file.
off_t byteOf(const LockPoint& p) {
  switch (p.kind) {
    case LockPoint::Kind::Open:
      return LockFile::openByte(p.tid);
    case LockPoint::Kind::Gate:
      return LockFile::gateByte(p.tid);
    case LockPoint::Kind::Writer:
      return LockFile::writerByte();
    case LockPoint::Kind::Record:
      break;
  }
  return LockFile::recordByte(p.tid, p.rid);
}

LockFile::Mode modeOf(LockSpace::Mode m) {
  switch (m) {
    case LockSpace::Mode::Read:
      return LockFile::Mode::Read;
    case LockSpace::Mode::Write:
      return LockFile::Mode::Write;
    case LockSpace::Mode::Unlocked:
      break;
  }
  return LockFile::Mode::Unlocked;
}

}  // namespace

Status OfdLockSpace::open(const std::string& path, const Holder& self,
                          std::unique_ptr<LockSpace>& out) {
  std::unique_ptr<LockFile> file;
  ENGINE_RETURN_IF_ERROR(LockFile::open(path, self, file));
  out.reset(new OfdLockSpace(std::move(file), path));
  return Status::OK();
}

Status OfdLockSpace::trySet(const LockPoint& p, Mode m, bool& granted) {
  Status err;
  granted = file_->set(byteOf(p), modeOf(m), err);
  return err;
}

Status OfdLockSpace::heldByOther(const LockPoint& p, bool& held) {
  held = file_->isLocked(byteOf(p));
  return Status::OK();
}

Status OfdLockSpace::publish(LockKind kind, int tid, std::int64_t rid, int& claim) {
  return file_->addEntry(kind, tid, rid, claim);
}

Status OfdLockSpace::withdraw(int claim) { return file_->removeEntry(claim); }

Status OfdLockSpace::findHolder(std::initializer_list<LockKind> kinds, int tid, std::int64_t rid,
                                std::optional<Holder>& out) {
  out = file_->findHolder(kinds, tid, rid);
  return Status::OK();
}

// Reads through the path and not through file_, which is why the path is kept.
Status OfdLockSpace::list(std::vector<HeldLock>& out) { return LockFile::list(path_, out); }

}  // namespace engine::detail
