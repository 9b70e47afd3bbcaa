#include "lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "catalog.h"

namespace engine::detail {
namespace {

constexpr off_t kHeaderLockByte = off_t{1} << 39;  // serialises slot claims
constexpr off_t kSlotBase = off_t{1} << 40;
constexpr off_t kTableBase = off_t{1} << 41;
constexpr off_t kRecordBase = off_t{1} << 50;
constexpr int kMaxSlots = 1024;
constexpr off_t kSlotData = 4096;
// Room for a quarter of a million record locks per session: a purge of a
// large tree under record locks holds one per record at once.
constexpr off_t kSlotBytes = 4 * 1024 * 1024;
constexpr off_t kSlotHeaderBytes = 512;
constexpr int kMaxEntries = static_cast<int>((kSlotBytes - kSlotHeaderBytes) / 16);
constexpr char kFileMagic[8] = {'D', 'B', 'K', 'L', 'O', 'C', 'K', '1'};
constexpr std::uint32_t kSlotMagic = 0x534c4f54;  // "SLOT"

struct FileHeader {
  char magic[8];
  std::uint32_t slotsUsed;
};

struct SlotHeader {
  std::uint32_t magic;
  std::int32_t pid;
  std::uint32_t count;  // entries written so far (high-water mark)
  std::uint32_t reserved;
  char user[128];
  char session[128];
  char host[128];
};

struct Entry {
  std::uint8_t kind;
  std::uint8_t pad[3];
  std::int32_t tid;
  std::int64_t rid;
};
static_assert(sizeof(Entry) == 16);
// The byte map holds every table: each table's record bytes (its tid above a
// 40-bit record id) fit in an off_t, its open and gate bytes lie below the
// record area, the slot bytes below the table bytes, and the holder records
// below them all.
static_assert((off_t{kMaxTables} << 40) <= std::numeric_limits<off_t>::max() - kRecordBase);
static_assert(kTableBase + off_t{4} * kMaxTables <= kRecordBase);
static_assert(kSlotBase + kMaxSlots <= kTableBase);
static_assert(kHeaderLockByte < kSlotBase);
static_assert(kSlotData + off_t{kMaxSlots} * kSlotBytes <= kHeaderLockByte);
static_assert(sizeof(SlotHeader) <= kSlotHeaderBytes);

off_t slotOffset(int slot) { return kSlotData + slot * kSlotBytes; }

bool lockOp(int fd, int cmd, short type, off_t byte) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fcntl(fd, cmd, &fl) == 0;
}

bool isHeld(int fd, off_t byte) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  // GETLK fails only for a bad descriptor or range, neither possible here.
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

void copyName(char* dst, size_t cap, const std::string& s) {
  std::memset(dst, 0, cap);
  std::memcpy(dst, s.data(), std::min(s.size(), cap - 1));
}

std::string nameOf(const char* src, size_t cap) { return std::string(src, strnlen(src, cap)); }

std::uint32_t slotsUsed(int fd) {
  FileHeader h = {};
  if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return 0;
  if (std::memcmp(h.magic, kFileMagic, sizeof h.magic) != 0) return 0;
  return std::min<std::uint32_t>(h.slotsUsed, kMaxSlots);
}

// Reads slot k's holder and entries; false when the slot is unused or damaged.
bool readSlot(int fd, int k, Holder& who, std::vector<Entry>& entries) {
  SlotHeader h = {};
  if (pread(fd, &h, sizeof h, slotOffset(k)) != static_cast<ssize_t>(sizeof h)) return false;
  if (h.magic != kSlotMagic) return false;
  who.user = nameOf(h.user, sizeof h.user);
  who.session = nameOf(h.session, sizeof h.session);
  who.host = nameOf(h.host, sizeof h.host);
  who.pid = h.pid;
  std::uint32_t n = std::min<std::uint32_t>(h.count, kMaxEntries);
  entries.resize(n);
  if (n == 0) return true;
  ssize_t want = static_cast<ssize_t>(n * sizeof(Entry));
  ssize_t got = pread(fd, entries.data(), want, slotOffset(k) + kSlotHeaderBytes);
  if (got < 0) return false;
  entries.resize(static_cast<size_t>(got) / sizeof(Entry));
  return true;
}

}  // namespace

const char* lockKindName(LockKind k) {
  switch (k) {
    case LockKind::Open:
      return "open";
    case LockKind::Write:
      return "Write";
    case LockKind::Exclusive:
      return "Exclusive";
    case LockKind::Record:
      return "record";
    case LockKind::Writing:
      return "writing";
    default:
      return "?";
  }
}

off_t LockFile::openByte(int tid) { return kTableBase + off_t{4} * tid; }
off_t LockFile::gateByte(int tid) { return kTableBase + off_t{4} * tid + 1; }
off_t LockFile::recordByte(int tid, std::int64_t rid) {
  return kRecordBase + (static_cast<off_t>(tid % kMaxTables) << 40) +
         (rid & ((off_t{1} << 40) - 1));
}

Status LockFile::open(const std::string& path, const Holder& self, std::unique_ptr<LockFile>& out) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(peStorage, "Cannot open lock file " + path + ": " + strerror(errno));
  // Claim the first free slot under the header lock, so that two sessions
  // never take the same slot and the high-water mark only grows.
  if (!lockOp(fd, F_OFD_SETLKW, F_WRLCK, kHeaderLockByte)) {
    int e = errno;
    ::close(fd);
    return Err(peStorage, "Cannot lock " + path + ": " + strerror(e));
  }
  int slot = -1;
  for (int k = 0; k < kMaxSlots; ++k) {
    if (lockOp(fd, F_OFD_SETLK, F_WRLCK, kSlotBase + k)) {
      slot = k;
      break;
    }
  }
  Status st;
  if (slot < 0) {
    st = Err(peSessionErr, "Too many sessions on " + path);
  } else {
    SlotHeader h = {};
    h.magic = kSlotMagic;
    h.pid = static_cast<std::int32_t>(getpid());
    h.count = 0;
    copyName(h.user, sizeof h.user, self.user);
    copyName(h.session, sizeof h.session, self.session);
    copyName(h.host, sizeof h.host, self.host);
    FileHeader fh = {};
    std::memcpy(fh.magic, kFileMagic, sizeof fh.magic);
    fh.slotsUsed = std::max<std::uint32_t>(slotsUsed(fd), static_cast<std::uint32_t>(slot + 1));
    if (pwrite(fd, &h, sizeof h, slotOffset(slot)) != static_cast<ssize_t>(sizeof h) ||
        pwrite(fd, &fh, sizeof fh, 0) != static_cast<ssize_t>(sizeof fh)) {
      st = Err(peStorage, "Cannot write lock file " + path + ": " + strerror(errno));
    }
  }
  // Unlocking a byte we hold cannot conflict; should it fail, closing the
  // descriptor below (on an error) or the session's end frees it all the same.
  lockOp(fd, F_OFD_SETLK, F_UNLCK, kHeaderLockByte);
  if (!st.ok()) {
    ::close(fd);
    return st;
  }
  out.reset(new LockFile(fd, slot));
  return Status::OK();
}

LockFile::~LockFile() {
  // Clear the slot's list first, so that no reader meets stale entries while
  // the kernel drops the locks with the descriptor.
  // A failed write is harmless: the slot byte is freed with the descriptor
  // below, and a slot whose slot byte is free is never read.
  std::uint32_t zero = 0;
  (void)!pwrite(fd_, &zero, sizeof zero, slotOffset(slot_) + offsetof(SlotHeader, count));
  ::close(fd_);
}

bool LockFile::set(off_t byte, Mode m, Status& err) {
  short type = m == Mode::Write ? F_WRLCK : m == Mode::Read ? F_RDLCK : F_UNLCK;
  if (lockOp(fd_, F_OFD_SETLK, type, byte)) return true;
  if (errno != EAGAIN && errno != EACCES) {
    err = Err(peStorage, std::string("Lock system call failed: ") + strerror(errno));
  }
  return false;
}

bool LockFile::isLocked(off_t byte) const { return isHeld(fd_, byte); }

Status LockFile::addEntry(LockKind kind, int tid, std::int64_t rid, int& index) {
  index = -1;
  int at;
  const bool reused = !freeEntries_.empty();
  if (reused) {
    at = freeEntries_.back();
  } else {
    if (entryCount_ >= kMaxEntries) {
      return Err(peRecLockLimit,
                 "Record lock limit reached: the lock file has no room for more "
                 "record locks of this session");
    }
    at = entryCount_;
  }
  // The entry first, then the count that makes readers look at it.
  Entry e = {};
  e.kind = static_cast<std::uint8_t>(kind);
  e.tid = tid;
  e.rid = rid;
  if (pwrite(fd_, &e, sizeof e, slotOffset(slot_) + kSlotHeaderBytes + at * sizeof(Entry)) !=
      static_cast<ssize_t>(sizeof e)) {
    return Err(peStorage, std::string("Cannot write a lock holder entry: ") + strerror(errno));
  }
  if (reused) {
    freeEntries_.pop_back();
  } else {
    std::uint32_t count = static_cast<std::uint32_t>(entryCount_ + 1);
    if (pwrite(fd_, &count, sizeof count, slotOffset(slot_) + offsetof(SlotHeader, count)) !=
        static_cast<ssize_t>(sizeof count)) {
      return Err(peStorage, std::string("Cannot write a lock holder entry: ") + strerror(errno));
    }
    ++entryCount_;
  }
  index = at;
  return Status::OK();
}

Status LockFile::removeEntry(int index) {
  if (index < 0) return Status::OK();
  Entry e = {};
  if (pwrite(fd_, &e, sizeof e, slotOffset(slot_) + kSlotHeaderBytes + index * sizeof(Entry)) !=
      static_cast<ssize_t>(sizeof e)) {
    // The entry stays, and so does its place: reusing it would let a stale
    // entry name this session as the holder of a lock it gave up.
    return Err(peStorage, std::string("Cannot clear a lock holder entry: ") + strerror(errno));
  }
  freeEntries_.push_back(index);
  return Status::OK();
}

std::optional<Holder> LockFile::findHolder(std::initializer_list<LockKind> kinds, int tid,
                                           std::int64_t rid) const {
  std::uint32_t n = slotsUsed(fd_);
  Holder who;
  std::vector<Entry> entries;
  for (LockKind want : kinds) {
    for (int k = 0; k < static_cast<int>(n); ++k) {
      if (k == slot_ || !isHeld(fd_, kSlotBase + k)) continue;
      if (!readSlot(fd_, k, who, entries)) continue;
      for (const Entry& e : entries) {
        if (static_cast<LockKind>(e.kind) == want && e.tid == tid &&
            (want != LockKind::Record || rid < 0 || e.rid == rid)) {
          return who;
        }
      }
    }
  }
  return std::nullopt;
}

Status LockFile::list(const std::string& path, std::vector<HeldLock>& out) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Status::OK();  // nobody has used the tables yet
    return Err(peStorage, "Cannot open lock file " + path + ": " + strerror(errno));
  }
  std::uint32_t n = slotsUsed(fd);
  Holder who;
  std::vector<Entry> entries;
  for (int k = 0; k < static_cast<int>(n); ++k) {
    if (!isHeld(fd, kSlotBase + k) || !readSlot(fd, k, who, entries)) continue;
    for (const Entry& e : entries) {
      auto kind = static_cast<LockKind>(e.kind);
      if (kind == LockKind::None) continue;
      // Skip an entry whose lock is not (or no longer) placed: an attempt in flight.
      off_t byte = kind == LockKind::Record ? recordByte(e.tid, e.rid)
                   : (kind == LockKind::Write || kind == LockKind::Writing) ? gateByte(e.tid)
                                                                            : openByte(e.tid);
      if (!isHeld(fd, byte)) continue;
      out.push_back(HeldLock{kind, e.tid, e.rid, who});
    }
  }
  ::close(fd);
  return Status::OK();
}

}  // namespace engine::detail
