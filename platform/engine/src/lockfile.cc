#include "lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "catalog.h"
#include "engine/settings.h"

namespace engine::detail {
namespace {

constexpr off_t kHeaderLockByte = off_t{1} << 39;  // serialises slot claims
constexpr off_t kWriterByte = kHeaderLockByte + 1;
constexpr off_t kSlotBase = off_t{1} << 40;
constexpr off_t kTableBase = off_t{1} << 41;
constexpr off_t kRecordBase = off_t{1} << 50;
// On the directory: one byte per lock file, chosen by its inode.
constexpr off_t kAnchorBase = off_t{1} << 41;
constexpr off_t kAnchorSpan = off_t{1} << 40;
constexpr int kMaxSlots = 1024;
constexpr off_t kSlotData = 4096;
// A slot's list holds a session's table claims (record locks are in the
// record table): far more room than they need, kept so the layout stays.
constexpr off_t kSlotBytes = 4 * 1024 * 1024;
constexpr off_t kSlotHeaderBytes = 512;
constexpr int kMaxEntries = static_cast<int>((kSlotBytes - kSlotHeaderBytes) / 16);
constexpr char kFileMagic[8] = {'D', 'B', 'K', 'L', 'O', 'C', 'K', '1'};
constexpr std::uint32_t kSlotMagic = 0x534c4f54;  // "SLOT"
// A holder between the kernel's grant and its entry is named after a few
// looks; past them the holder is reported unknown rather than guessed.
constexpr int kHolderLooks = 20;
// The claim of every record lock (its holder is named by its cell in the
// record table, not by an entry in the slot).
constexpr int kRecordClaims = 1 << 30;

struct FileHeader {
  char magic[8];
  std::uint32_t slotsUsed;
  std::int32_t tableId;      // the record table's shared memory segment
  std::uint64_t tableToken;  // and what it must say it is (0: none made yet)
};

struct SlotHeader {
  std::uint32_t magic;
  std::int32_t pid;
  std::uint32_t count;  // entries written so far (high-water mark)
  std::uint32_t claim;  // bumped by each session that claims the slot
  char user[128];
  char session[128];
  char host[128];
};

struct Entry {
  std::uint8_t kind;
  std::uint8_t held;  // 1 while the lock is placed
  std::uint8_t pad[2];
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
static_assert(kWriterByte < kSlotBase);
static_assert(kSlotData + off_t{kMaxSlots} * kSlotBytes <= kHeaderLockByte);
static_assert(sizeof(SlotHeader) <= kSlotHeaderBytes);

off_t slotOffset(int slot) { return kSlotData + slot * kSlotBytes; }
off_t slotEnd(int slot) { return slotOffset(slot) + static_cast<off_t>(sizeof(SlotHeader)); }
off_t anchorByte(ino_t ino) {
  return kAnchorBase + static_cast<off_t>(ino & static_cast<ino_t>(kAnchorSpan - 1));
}

// The record table: two arrays of cells, one in use; the other receives the
// live cells when dead and freed ones fill the one in use.  Every change is
// one store that leaves the table whole, so a session that dies holding the
// mutex leaves nothing to repair.
constexpr std::uint32_t kCells = std::uint32_t{1} << 21;
constexpr std::uint32_t kMaxUsed = kCells / 4 * 3;  // probes stay short below this
// Neighbouring records of a table share a block of cells, one page of the
// segment, so that a few thousand locks fill a few pages, not thousands.
constexpr std::uint32_t kBlockCells = 256;
constexpr std::uint32_t kBlocks = kCells / kBlockCells;
static_assert(kBlockCells * 16 == 4096);
constexpr std::uint64_t kFreed = ~std::uint64_t{0};
constexpr char kTableMagic[8] = {'D', 'B', 'K', 'R', 'E', 'C', 'S', '2'};

std::uint64_t loadWord(const std::uint64_t& w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
void storeWord(std::uint64_t& w, std::uint64_t v) { __atomic_store_n(&w, v, __ATOMIC_RELEASE); }

}  // namespace

struct RecordTable {
  struct Cell {
    std::uint64_t key;    // record byte - RECORD; 0: empty; kFreed: free again
    std::uint64_t owner;  // generation << 16 | slot
  };
  char magic[8];
  std::uint64_t token;
  std::uint64_t lastGen;
  std::uint64_t active;          // which array is in use
  std::uint64_t used;            // cells of that array ever filled (live, dead or freed)
  std::uint64_t gen[kMaxSlots];  // the generation of the session in each slot
  pthread_mutex_t mu;
  std::uint64_t touched[2][kBlocks / 64];  // blocks of each array ever written
  // Each table's gate point, under the mutex: the session holding it Write
  // (generation << 16 | slot; 0: none), and each slot's hold for reading
  // (the holder's generation; 0: none).  Judged live as a cell is.
  std::uint64_t gateWriter[kMaxTables];
  std::uint64_t gateReaders[kMaxTables][kMaxSlots];
  // Each table's writes, begun and ended (LockFile::changeMark); atomic, no mutex.
  std::uint64_t writesBegun[kMaxTables];
  std::uint64_t writesEnded[kMaxTables];
  alignas(4096) Cell cells[2][kCells];  // a block of cells on a page of its own
};

namespace {

using Cell = RecordTable::Cell;

// The table's mutex, waited for no longer than the lock file's header: a
// process stopped while it holds the mutex (a debugger, Ctrl-Z) must not
// block every other session on the directory without end.
class TableLock {
 public:
  explicit TableLock(RecordTable* t) : t_(t) {
    int rc = pthread_mutex_trylock(&t_->mu);
    if (rc == 0 || rc == EOWNERDEAD) {
      if (rc == EOWNERDEAD) pthread_mutex_consistent(&t_->mu);
      held_ = true;
      return;
    }
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const long long ms = settings::lockFileWaitMs();
    until.tv_sec += static_cast<time_t>(ms / 1000);
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_timedlock(&t_->mu, &until);
    // Whoever died holding it left the table whole (one store per change).
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&t_->mu);
    held_ = rc == 0 || rc == EOWNERDEAD;
  }
  ~TableLock() {
    if (held_) pthread_mutex_unlock(&t_->mu);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  bool held() const { return held_; }
  static Status timedOut(const std::string& path) {
    return Err(peLockTimeout, "Gave up after " + std::to_string(settings::lockFileWaitMs()) +
                                  " ms waiting for the record lock table of " + path +
                                  ": another process holds it and does not let go (stopped or hung?)");
  }

 private:
  RecordTable* t_;
  bool held_ = false;
};

std::uint32_t cellOf(std::uint64_t key) {
  const auto block = static_cast<std::uint32_t>(((key / kBlockCells) * 0x9E3779B97F4A7C15ull) >> 51);
  static_assert(kBlocks == std::uint32_t{1} << (64 - 51));
  return block * kBlockCells + static_cast<std::uint32_t>(key % kBlockCells);
}

void markTouched(RecordTable& t, std::uint64_t array, std::uint32_t cell) {
  const std::uint32_t block = cell / kBlockCells;
  std::uint64_t& w = t.touched[array][block / 64];
  storeWord(w, w | (std::uint64_t{1} << (block % 64)));
}

// Calls f(cell index) for each cell of the blocks of `array` ever written:
// the rest are empty, and reading them would only fill the segment's pages.
template <typename F>
void forEachWritten(const RecordTable& t, std::uint64_t array, F f) {
  for (std::uint32_t w = 0; w < kBlocks / 64; ++w) {
    const std::uint64_t bits = loadWord(t.touched[array][w]);
    for (std::uint32_t b = 0; b < 64; ++b) {
      if ((bits >> b & 1) == 0) continue;
      const std::uint32_t first = (w * 64 + b) * kBlockCells;
      for (std::uint32_t i = first; i < first + kBlockCells; ++i) f(i);
    }
  }
}
std::uint64_t ownerWord(int slot, std::uint64_t gen) {
  return (gen << 16) | static_cast<std::uint64_t>(slot);
}

bool isHeld(int fd, off_t byte, off_t len = 1, bool writeOnly = false);

// True when `owner` is a live session other than `self`: its slot's byte is
// held, by the session that wrote the cell (the slot's generation is the cell's).
bool liveOther(const RecordTable& t, int fd, std::uint64_t owner, std::uint64_t self) {
  const std::uint64_t k = owner & 0xffff;
  if (owner == self || k >= kMaxSlots) return false;
  return loadWord(t.gen[k]) == owner >> 16 && isHeld(fd, kSlotBase + static_cast<off_t>(k));
}

// The cell holding `key` in the array in use, or null.
Cell* findCell(RecordTable& t, std::uint64_t key) {
  Cell* cells = t.cells[loadWord(t.active) & 1];
  for (std::uint32_t i = cellOf(key), n = 0; n < kCells; ++n, i = (i + 1) & (kCells - 1)) {
    const std::uint64_t k = loadWord(cells[i].key);
    if (k == key) return &cells[i];
    if (k == 0) return nullptr;
  }
  return nullptr;
}

// Under the mutex: copies the live cells into the other array, then makes it
// the one in use.
void compact(RecordTable& t, int fd, std::uint64_t self) {
  const std::uint64_t fromArray = t.active & 1, toArray = (t.active + 1) & 1;
  Cell* from = t.cells[fromArray];
  Cell* to = t.cells[toArray];
  forEachWritten(t, toArray, [&](std::uint32_t i) { to[i] = Cell{0, 0}; });
  std::memset(t.touched[toArray], 0, sizeof t.touched[toArray]);
  std::uint64_t used = 0;
  signed char live[kMaxSlots] = {};  // 0: not looked at yet
  forEachWritten(t, fromArray, [&](std::uint32_t i) {
    const Cell c = from[i];
    if (c.key == 0 || c.key == kFreed || (c.owner & 0xffff) >= kMaxSlots) return;
    signed char& l = live[c.owner & 0xffff];
    if (c.owner != self) {
      // An earlier session of the slot first: what is learnt of the slot's
      // byte holds only for its present session.
      if (loadWord(t.gen[c.owner & 0xffff]) != c.owner >> 16) return;
      if (l == 0) l = liveOther(t, fd, c.owner, self) ? 1 : -1;
      if (l < 0) return;
    }
    std::uint32_t j = cellOf(c.key);
    while (to[j].key != 0) j = (j + 1) & (kCells - 1);
    markTouched(t, toArray, j);  // first: the next compaction clears what this one wrote
    to[j] = c;
    ++used;
  });
  storeWord(t.used, used);
  storeWord(t.active, (t.active + 1) & 1);
}

enum class Placed { Granted, Conflict, Full };

// Under the mutex: places `self` on `key`, unless a live other session holds it.
Placed placeRecord(RecordTable& t, int fd, std::uint64_t key, std::uint64_t self) {
  for (int round = 0; round < 2; ++round) {
    Cell* cells = t.cells[t.active & 1];
    Cell* spare = nullptr;
    std::uint32_t spareAt = 0;
    std::uint32_t i = cellOf(key);
    for (std::uint32_t n = 0; n < kCells; ++n, i = (i + 1) & (kCells - 1)) {
      Cell& c = cells[i];
      if (c.key == key) {
        if (c.owner == self) return Placed::Granted;
        if (liveOther(t, fd, c.owner, self)) return Placed::Conflict;
        storeWord(c.owner, self);  // a dead session's: ours now
        return Placed::Granted;
      }
      if (spare == nullptr && (c.key == kFreed || c.key == 0)) {
        spare = &c;
        spareAt = i;
      }
      if (c.key == 0) break;
    }
    if (spare != nullptr && (spare->key == kFreed || t.used < kMaxUsed)) {
      if (spare->key == 0) storeWord(t.used, t.used + 1);
      markTouched(t, t.active & 1, spareAt);
      storeWord(spare->owner, self);
      storeWord(spare->key, key);
      return Placed::Granted;
    }
    if (round == 0) compact(t, fd, self);
  }
  return Placed::Full;
}

// Under the mutex: moves self's hold on gate `tix` to m, unless another live
// session's hold is in the way (another's Write meets any hold, another's
// Read meets Write).  Holds of dead sessions met on the way are cleared.
bool placeGate(RecordTable& t, int fd, int tix, LockFile::Mode m, std::uint64_t self) {
  std::uint64_t& writer = t.gateWriter[tix];
  std::uint64_t* readers = t.gateReaders[tix];
  const int mySlot = static_cast<int>(self & 0xffff);
  if (m != LockFile::Mode::Unlocked) {
    const std::uint64_t w = loadWord(writer);
    if (w != 0 && w != self) {
      if (liveOther(t, fd, w, self)) return false;
      storeWord(writer, 0);
    }
  }
  if (m == LockFile::Mode::Write) {
    for (int k = 0; k < kMaxSlots; ++k) {
      const std::uint64_t g = loadWord(readers[k]);
      if (k == mySlot || g == 0) continue;
      if (liveOther(t, fd, ownerWord(k, g), self)) return false;
      storeWord(readers[k], 0);
    }
  }
  if (m == LockFile::Mode::Write) {
    storeWord(writer, self);
  } else if (loadWord(writer) == self) {
    storeWord(writer, 0);
  }
  storeWord(readers[mySlot], m == LockFile::Mode::Unlocked ? 0 : self >> 16);
  return true;
}

// True when a live session other than self holds gate `tix` (writeOnly: holds it Write).
// A look without the mutex: each word is one store.
bool gateHeld(const RecordTable& t, int fd, int tix, std::uint64_t self, bool writeOnly) {
  const std::uint64_t w = loadWord(t.gateWriter[tix]);
  if (w != 0 && liveOther(t, fd, w, self)) return true;
  if (writeOnly) return false;
  for (int k = 0; k < kMaxSlots; ++k) {
    const std::uint64_t g = loadWord(t.gateReaders[tix][k]);
    if (g != 0 && liveOther(t, fd, ownerWord(k, g), self)) return true;
  }
  return false;
}

bool isGateByte(off_t byte) {
  return byte >= kTableBase && byte < kRecordBase && (byte - kTableBase) % 4 == 1;
}
int gateIndex(off_t byte) { return static_cast<int>(((byte - kTableBase) / 4) % kMaxTables); }

RecordTable* attachTable(int id, std::uint64_t token, bool readOnly) {
  struct shmid_ds ds;
  if (token == 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz != sizeof(RecordTable)) {
    return nullptr;
  }
  void* p = shmat(id, nullptr, readOnly ? SHM_RDONLY : 0);
  if (p == reinterpret_cast<void*>(-1)) return nullptr;
  auto* t = static_cast<RecordTable*>(p);
  if (std::memcmp(t->magic, kTableMagic, sizeof t->magic) != 0 || t->token != token) {
    shmdt(p);
    return nullptr;
  }
  return t;
}

// A new record table, open to the lock file's group and others as the file is.
Status createTable(const struct stat& file, int& id, std::uint64_t& token, RecordTable*& out) {
  id = shmget(IPC_PRIVATE, sizeof(RecordTable), IPC_CREAT | IPC_EXCL | (file.st_mode & 0666));
  if (id < 0) {
    return Err(peStorage, std::string("Cannot make a record lock table: ") + strerror(errno));
  }
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.gid != file.st_gid) {
    // The file's group (a shared directory's) rather than our own, so that
    // every member who may write the file may lock records.
    ds.shm_perm.gid = file.st_gid;
    (void)shmctl(id, IPC_SET, &ds);
  }
  void* p = shmat(id, nullptr, 0);
  // Removed at once: it lives while attached, and leaves nothing behind.
  shmctl(id, IPC_RMID, nullptr);
  if (p == reinterpret_cast<void*>(-1)) {
    return Err(peStorage, std::string("Cannot map a record lock table: ") + strerror(errno));
  }
  auto* t = static_cast<RecordTable*>(p);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&t->mu, &a);
  pthread_mutexattr_destroy(&a);
  std::random_device rd;
  do {
    token = (std::uint64_t{rd()} << 32) | rd();
  } while (token == 0);
  t->token = token;
  std::memcpy(t->magic, kTableMagic, sizeof t->magic);
  out = t;
  return Status::OK();
}

bool lockOp(int fd, int cmd, short type, off_t byte, off_t len = 1) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = len;
  return fcntl(fd, cmd, &fl) == 0;
}

// True when another open file description holds any lock in [byte, byte+len)
// (with writeOnly, a write lock).
bool isHeld(int fd, off_t byte, off_t len, bool writeOnly) {
  struct flock fl = {};
  fl.l_type = writeOnly ? F_RDLCK : F_WRLCK;  // what a lock of that kind would meet
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = len;
  // GETLK fails only for a bad descriptor or range, neither possible here.
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Another lock file's sessions on the directory: any anchor byte but ours held.
bool othersAnchored(int dirFd, off_t mine) {
  return (mine > kAnchorBase && isHeld(dirFd, kAnchorBase, mine - kAnchorBase)) ||
         isHeld(dirFd, mine + 1, kAnchorBase + kAnchorSpan - mine - 1);
}

// The byte an entry's lock is placed on, and the mode that covers it.
off_t byteOf(LockKind kind, int tid, std::int64_t rid) {
  switch (kind) {
    case LockKind::Record:
      return LockFile::recordByte(tid, rid);
    case LockKind::Write:
    case LockKind::Writing:
      return LockFile::gateByte(tid);
    case LockKind::Writer:
      return kWriterByte;
    default:
      return LockFile::openByte(tid);
  }
}
LockFile::Mode modeNeeded(LockKind kind) {
  return kind == LockKind::Open || kind == LockKind::Writing || kind == LockKind::Writer
             ? LockFile::Mode::Read
             : LockFile::Mode::Write;
}

void copyName(char* dst, size_t cap, const std::string& s) {
  std::memset(dst, 0, cap);
  std::memcpy(dst, s.data(), std::min(s.size(), cap - 1));
}

std::string nameOf(const char* src, size_t cap) { return std::string(src, strnlen(src, cap)); }

// The file header: false when the file does not (or no longer) start with one.
bool readHeader(int fd, FileHeader& h) {
  h = {};
  return pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
         std::memcmp(h.magic, kFileMagic, sizeof h.magic) == 0;
}

// A file whose header area is all zeros holds nothing of anyone's: it is a
// lock file that lost its header (or a new one), never something else.
bool blankHeader(int fd) {
  char buf[kSlotData];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n < 0) return false;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] != 0) return false;
  }
  return true;
}

std::uint32_t slotsUsed(int fd) {
  FileHeader h;
  if (!readHeader(fd, h)) return 0;
  return std::min<std::uint32_t>(h.slotsUsed, kMaxSlots);
}

bool readSlotHeader(int fd, int k, SlotHeader& h) {
  return pread(fd, &h, sizeof h, slotOffset(k)) == static_cast<ssize_t>(sizeof h) &&
         h.magic == kSlotMagic;
}

// Reads slot k's holder and its held entries; false when the slot is unused,
// damaged, or claimed anew while it was read.
bool readSlot(int fd, int k, Holder& who, std::vector<Entry>& entries) {
  SlotHeader h = {};
  if (!readSlotHeader(fd, k, h)) return false;
  who.user = nameOf(h.user, sizeof h.user);
  who.session = nameOf(h.session, sizeof h.session);
  who.host = nameOf(h.host, sizeof h.host);
  who.pid = h.pid;
  std::uint32_t n = std::min<std::uint32_t>(h.count, kMaxEntries);
  entries.resize(n);
  if (n > 0) {
    ssize_t want = static_cast<ssize_t>(n * sizeof(Entry));
    ssize_t got = pread(fd, entries.data(), want, slotOffset(k) + kSlotHeaderBytes);
    if (got < 0) return false;
    entries.resize(static_cast<size_t>(got) / sizeof(Entry));
  }
  SlotHeader again = {};
  if (!readSlotHeader(fd, k, again) || again.claim != h.claim) return false;
  std::erase_if(entries, [](const Entry& e) { return e.held != 1; });
  return true;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why a file at the path cannot be a lock file, from what lstat/fstat says.
std::string refusal(const std::string& path, const struct stat& sb) {
  if (S_ISLNK(sb.st_mode)) return path + " is a symbolic link, not a lock file";
  if (!S_ISREG(sb.st_mode)) return path + " is not a regular file, so not a lock file";
  if (sb.st_nlink != 1) return path + " has other names (hard links), so it is not a lock file";
  return "";
}

const char* kRemovedAdvice =
    ": locking would not be shared with them.  Let every user of these tables close them, "
    "then start again";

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
    case LockKind::Writer:
      return "transaction";
    default:
      return "?";
  }
}

off_t LockFile::headerByte() { return kHeaderLockByte; }
off_t LockFile::writerByte() { return kWriterByte; }
off_t LockFile::openByte(int tid) { return kTableBase + off_t{4} * tid; }
off_t LockFile::gateByte(int tid) { return kTableBase + off_t{4} * tid + 1; }
off_t LockFile::recordByte(int tid, std::int64_t rid) {
  return kRecordBase + (static_cast<off_t>(tid % kMaxTables) << 40) +
         (rid & ((off_t{1} << 40) - 1));
}

// Opening, in this order, so that two sessions never lock on two files:
//   1. open the directory and the file in it (never through a link), creating
//      the file when missing; refuse anything but a regular file of one name;
//   2. read-lock the directory's byte for this file's inode;
//   3. under the header byte (a bounded wait), check the file's form, refuse
//      one whose records vanished under live sessions, and claim a slot;
//   4. check the path still names this file, then that no session holds the
//      anchor of another: a session that removed-and-recreated the file
//      between our 1 and 4 fails here, or it sees our anchor at its own 4.
Status LockFile::open(const std::string& path, const Holder& self, std::unique_ptr<LockFile>& out) {
  const std::string dir = dirOf(path), base = baseOf(path);
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Err(peStorage, "Cannot open directory " + dir + ": " + strerror(errno));
  int fd = -1;
  RecordTable* table = nullptr;
  auto fail = [&](Status st) {
    if (table != nullptr) shmdt(table);
    if (fd >= 0) ::close(fd);
    ::close(dirFd);
    return st;
  };
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = openat(dirFd, base.c_str(), flags);
    if (fd < 0 && errno == ENOENT) fd = openat(dirFd, base.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  // An account that may only read the tables reads them as a reader: no
  // slot, read locks only (enough to keep a table from being replaced under
  // it), never a write.
  bool reader = false;
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    fd = openat(dirFd, base.c_str(), (flags & ~O_RDWR) | O_RDONLY);
    reader = fd >= 0;
  }
  if (fd < 0) {
    const int e = errno;
    struct stat ls;
    if (fstatat(dirFd, base.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0) {
      if (std::string why = refusal(path, ls); !why.empty()) return fail(Err(peStorage, why));
    }
    return fail(Err(peStorage, "Cannot open lock file " + path + ": " + strerror(e)));
  }
  struct stat sb;
  if (fstat(fd, &sb) != 0) {
    return fail(Err(peStorage, "Cannot read lock file " + path + ": " + strerror(errno)));
  }
  if (std::string why = refusal(path, sb); !why.empty()) return fail(Err(peStorage, why));
  const off_t anchor = anchorByte(sb.st_ino);
  if (!lockOp(dirFd, F_OFD_SETLK, F_RDLCK, anchor)) {
    return fail(Err(peStorage, "Cannot lock directory " + dir + ": " + strerror(errno)));
  }

  if (reader) {
    FileHeader fh;
    Status st;
    if (!readHeader(fd, fh)) st = Err(peStorage, path + " is not a lock file, or lost its contents");
    struct stat now;
    if (st.ok() && (fstatat(dirFd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                    now.st_ino != sb.st_ino || now.st_dev != sb.st_dev)) {
      st = Err(peStorage, path + " was removed or replaced while it was being opened");
    }
    if (st.ok() && othersAnchored(dirFd, anchor)) {
      st = Err(peStorage, "Other sessions still lock on a " + base + " in " + dir +
                              " that has been removed or replaced" + kRemovedAdvice);
    }
    if (!st.ok()) return fail(st);
    // Nobody locked records yet when there is none: a reader places none.
    table = attachTable(fh.tableId, fh.tableToken, true);
    out.reset(new LockFile(fd, dirFd, -1, path, sb.st_dev, sb.st_ino, table, 0));
    return Status::OK();
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(settings::lockFileWaitMs());
  auto pause = std::chrono::milliseconds(1);
  while (!lockOp(fd, F_OFD_SETLK, F_WRLCK, kHeaderLockByte)) {
    if (errno != EAGAIN && errno != EACCES) {
      return fail(Err(peStorage, "Cannot lock " + path + ": " + strerror(errno)));
    }
    if (Clock::now() >= deadline) {
      return fail(Err(peLockTimeout,
                      "Gave up after " + std::to_string(settings::lockFileWaitMs()) +
                          " ms waiting for the header of lock file " + path +
                          ": another process holds it and does not let go (stopped or hung?)"));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }

  Status st;
  int slot = -1;
  FileHeader fh;
  const bool formed = readHeader(fd, fh);
  const bool liveSlots = isHeld(fd, kSlotBase, kMaxSlots);
  if (!formed && liveSlots) {
    st = Err(peStorage, path + " lost its contents while sessions were using it" + kRemovedAdvice);
  } else if (!formed && !blankHeader(fd)) {
    st = Err(peStorage, path + " is not a lock file (it holds something else)");
  }
  for (int k = 0; st.ok() && formed && k < static_cast<int>(slotsUsed(fd)); ++k) {
    SlotHeader h;
    if (isHeld(fd, kSlotBase + k) && !readSlotHeader(fd, k, h)) {
      st = Err(peStorage, path + " lost the records of live sessions (truncated or overwritten)" +
                              kRemovedAdvice);
    }
  }
  if (st.ok() && formed) table = attachTable(fh.tableId, fh.tableToken, false);
  if (st.ok() && table == nullptr) {
    // Asked again: the last session may have left, taking the table with it,
    // since the slots were first looked at.
    if (isHeld(fd, kSlotBase, kMaxSlots)) {
      st = Err(peStorage, path +
                              " names a record lock table that is missing, damaged or not its own, "
                              "while sessions use it" +
                              kRemovedAdvice);
    } else {
      st = createTable(sb, fh.tableId, fh.tableToken, table);
    }
  }
  std::uint64_t gen = 0;
  if (st.ok()) {
    // Under the table's mutex: nobody judges a cell of the slot while it
    // changes hands.
    TableLock guard(table);
    if (!guard.held()) st = TableLock::timedOut(path);
    for (int k = 0; st.ok() && k < kMaxSlots; ++k) {
      if (lockOp(fd, F_OFD_SETLK, F_WRLCK, kSlotBase + k)) {
        slot = k;
        gen = ++table->lastGen;
        storeWord(table->gen[k], gen);
        break;
      }
    }
  }
  if (st.ok() && slot < 0) st = Err(peSessionErr, "Too many sessions on " + path);
  if (st.ok()) {
    SlotHeader old = {};
    (void)!pread(fd, &old, sizeof old, slotOffset(slot));
    SlotHeader h = {};
    h.magic = kSlotMagic;
    h.pid = static_cast<std::int32_t>(getpid());
    h.count = 0;
    h.claim = old.magic == kSlotMagic ? old.claim + 1 : 1;
    copyName(h.user, sizeof h.user, self.user);
    copyName(h.session, sizeof h.session, self.session);
    copyName(h.host, sizeof h.host, self.host);
    std::memcpy(fh.magic, kFileMagic, sizeof fh.magic);
    fh.slotsUsed = std::max<std::uint32_t>(formed ? std::min<std::uint32_t>(fh.slotsUsed, kMaxSlots) : 0,
                                           static_cast<std::uint32_t>(slot + 1));
    if (pwrite(fd, &h, sizeof h, slotOffset(slot)) != static_cast<ssize_t>(sizeof h) ||
        pwrite(fd, &fh, sizeof fh, 0) != static_cast<ssize_t>(sizeof fh)) {
      st = Err(peStorage, "Cannot write lock file " + path + ": " + strerror(errno));
    }
  }
  // Unlocking a byte we hold cannot conflict; should it fail, closing the
  // descriptor below (on an error) or the session's end frees it all the same.
  lockOp(fd, F_OFD_SETLK, F_UNLCK, kHeaderLockByte);
  if (!st.ok()) return fail(st);

  struct stat now;
  if (fstatat(dirFd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != sb.st_dev ||
      now.st_ino != sb.st_ino) {
    return fail(Err(peStorage, path + " was removed or replaced while it was being opened"));
  }
  if (othersAnchored(dirFd, anchor)) {
    return fail(Err(peStorage, "Other sessions still lock on a " + base + " in " + dir +
                                   " that has been removed or replaced" + kRemovedAdvice));
  }
  out.reset(new LockFile(fd, dirFd, slot, path, sb.st_dev, sb.st_ino, table, gen));
  return Status::OK();
}

LockFile::~LockFile() {
  // Clear the slot's list first, so that no reader meets stale entries while
  // the kernel drops the locks with the descriptor.
  // A failed write is harmless: the slot byte is freed with the descriptor
  // below, and a slot whose slot byte is free is never read.
  std::uint32_t zero = 0;
  if (slot_ >= 0) {
    (void)!pwrite(fd_, &zero, sizeof zero, slotOffset(slot_) + offsetof(SlotHeader, count));
  }
  ::close(fd_);
  ::close(dirFd_);
  if (table_ != nullptr) shmdt(table_);
}

Status LockFile::verify() const {
  struct stat sb;
  const std::string base = baseOf(path_);
  if (fstatat(dirFd_, base.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || sb.st_dev != dev_ ||
      sb.st_ino != ino_) {
    return Err(peStorage, "The lock file " + path_ + " was removed or replaced while in use" +
                              kRemovedAdvice);
  }
  SlotHeader h;
  if (slot_ < 0) return Status::OK();  // a reader has no record of its own to lose
  if (sb.st_size < slotEnd(slot_) || !readSlotHeader(fd_, slot_, h) ||
      h.pid != static_cast<std::int32_t>(getpid())) {
    return Err(peStorage, "The lock file " + path_ + " was truncated or overwritten while in use" +
                              kRemovedAdvice);
  }
  return Status::OK();
}

Status LockFile::readOnly() const {
  return Err(peReadOnly, "This account may only read the tables beside " + path_ +
                             ": it cannot lock or change them");
}

LockFile::Mode LockFile::modeOf(off_t byte) const {
  auto it = modes_.find(byte);
  return it == modes_.end() ? Mode::Unlocked : it->second;
}

bool LockFile::setRecord(off_t byte, Mode m, Status& err) {
  // A record is only ever locked whole.  Its cell alone says whether this session holds it:
  // placing a record held already, or letting go of one not held, changes nothing.
  if (slot_ < 0 || table_ == nullptr) {
    if (m == Mode::Unlocked) return true;
    err = readOnly();
    return false;
  }
  const std::uint64_t key = static_cast<std::uint64_t>(byte - kRecordBase);
  const std::uint64_t self = ownerWord(slot_, gen_);
  if (m == Mode::Unlocked) {
    TableLock guard(table_);
    if (!guard.held()) {
      err = TableLock::timedOut(path_);
      return false;
    }
    if (Cell* c = findCell(*table_, key); c != nullptr && c->owner == self)
      storeWord(c->key, kFreed);
    return true;
  }
  Placed placed;
  {
    TableLock guard(table_);
    if (!guard.held()) {
      err = TableLock::timedOut(path_);
      return false;
    }
    placed = placeRecord(*table_, fd_, key, self);
  }
  if (placed == Placed::Full) {
    err = Err(peRecLockLimit,
              "Record lock limit reached: the record lock table of " + path_ + " is full");
    return false;
  }
  if (placed == Placed::Conflict) {
    // A conflict is reported with its holder: only from a whole file.
    Status v = verify();
    if (!v.ok()) err = v;
    return false;
  }
  return true;
}

std::optional<std::uint64_t> LockFile::recordOwner(int tid, std::int64_t rid) const {
  if (table_ == nullptr) return std::nullopt;
  const std::uint64_t self = slot_ < 0 ? 0 : ownerWord(slot_, gen_);
  auto judge = [&](const Cell& c) -> std::optional<std::uint64_t> {
    const std::uint64_t owner = loadWord(c.owner);
    if (!liveOther(*table_, fd_, owner, self)) return std::nullopt;
    return owner;
  };
  auto scan = [&]() -> std::optional<std::uint64_t> {
    if (rid >= 0 && tid >= 0) {
      const Cell* c =
          findCell(*table_, static_cast<std::uint64_t>(recordByte(tid, rid) - kRecordBase));
      return c == nullptr ? std::nullopt : judge(*c);
    }
    const std::uint64_t array = loadWord(table_->active) & 1;
    const Cell* cells = table_->cells[array];
    std::optional<std::uint64_t> found;
    forEachWritten(*table_, array, [&](std::uint32_t i) {
      const std::uint64_t k = loadWord(cells[i].key);
      if (found || k == 0 || k == kFreed ||
          (tid >= 0 && static_cast<int>(k >> 40) != tid % kMaxTables)) {
        return;
      }
      found = judge(cells[i]);
    });
    return found;
  };
  if (slot_ < 0) return scan();  // a reader cannot take the mutex; its look is a snapshot
  TableLock guard(table_);
  // Unable to take it, the look is a snapshot as a reader's is: a holder may
  // be named a moment late, but the lookup never blocks without end.
  return scan();
}

bool LockFile::set(off_t byte, Mode m, Status& err) {
  if (byte >= kRecordBase) return setRecord(byte, m, err);
  const Mode cur = modeOf(byte);
  if (m == cur) return true;
  const bool grow = m > cur;
  if (slot_ < 0 && m == Mode::Write) {
    err = readOnly();
    return false;
  }
  if (grow && byte >= kTableBase && byte < kRecordBase &&
      (m == Mode::Write || (byte - kTableBase) % 4 == 0)) {
    // Checked where a session opens a table or locks it whole, and at every
    // conflict.  Record locks and writes need no check of their own: while this
    // file's sessions live, no session can lock on another file (the anchor).
    Status v = verify();
    if (!v.ok()) {
      err = v;
      return false;
    }
  } else if (!grow) {
    // Unmark first: no reader may meet a held entry whose lock is gone.
    auto [b, e] = entriesOn_.equal_range(byte);
    for (auto it = b; it != e; ++it) {
      if (mine_[it->second].held && modeNeeded(mine_[it->second].kind) > m) {
        // Still marked held: keep the lock too, rather than let the mark lie.
        if (Status st = markHeld(it->second, false); !st.ok()) {
          err = st;
          return false;
        }
      }
    }
  }
  if (isGateByte(byte)) {
    if (!setGate(byte, m, err)) return false;
  } else if (short type = m == Mode::Write ? F_WRLCK : m == Mode::Read ? F_RDLCK : F_UNLCK;
             !lockOp(fd_, F_OFD_SETLK, type, byte)) {
    if (errno != EAGAIN && errno != EACCES) {
      err = Err(peStorage, std::string("Lock system call failed: ") + strerror(errno));
    } else {
      // A conflict is reported with its holder: only from a whole file.
      Status v = verify();
      if (!v.ok()) err = v;
    }
    return false;
  }
  if (m == Mode::Unlocked) {
    modes_.erase(byte);
  } else {
    modes_[byte] = m;
  }
  if (grow) {
    auto [b, e] = entriesOn_.equal_range(byte);
    for (auto it = b; it != e; ++it) {
      // Unmarked, the lock is only not named: no holder is ever named wrongly.
      if (!mine_[it->second].held && modeNeeded(mine_[it->second].kind) <= m) {
        (void)markHeld(it->second, true);
      }
    }
  }
  return true;
}

bool LockFile::setGate(off_t byte, Mode m, Status& err) {
  if (slot_ < 0 || table_ == nullptr) {
    // A reader neither locks records nor writes, so it never needs the gate.
    err = readOnly();
    return false;
  }
  bool placed;
  {
    TableLock guard(table_);
    if (!guard.held()) {
      err = TableLock::timedOut(path_);
      return false;
    }
    placed = placeGate(*table_, fd_, gateIndex(byte), m, ownerWord(slot_, gen_));
  }
  if (!placed) {
    // A conflict is reported with its holder: only from a whole file.
    Status v = verify();
    if (!v.ok()) err = v;
  }
  return placed;
}

bool LockFile::gateHeldByOther(int tid, bool writeOnly) const {
  if (table_ == nullptr) return false;
  const std::uint64_t self = slot_ < 0 ? 0 : ownerWord(slot_, gen_);
  return gateHeld(*table_, fd_, tid % kMaxTables, self, writeOnly);
}

// Writes are counted, not flagged: two sessions' writes of one table may
// overlap (one's end is marked after its commit, when the next may have
// begun), so a mark is good only when every write begun has ended.  Ended is
// read before begun: equal, no write was under way when begun was read, and
// the reader's snapshot starts after that.  A writer counts its start before
// it checks the record table for locks, and a reader looks at the count again
// after its lock is in the record table, both under its mutex: so either the
// writer meets the lock and leaves the record alone, or the reader sees the
// count moved and reads the record again.
void LockFile::beginChange(int tid) {
  if (table_ == nullptr || slot_ < 0) return;
  __atomic_fetch_add(&table_->writesBegun[tid % kMaxTables], 1, __ATOMIC_SEQ_CST);
}

void LockFile::endChange(int tid) {
  if (table_ == nullptr || slot_ < 0) return;
  __atomic_fetch_add(&table_->writesEnded[tid % kMaxTables], 1, __ATOMIC_SEQ_CST);
}

std::uint64_t LockFile::changeMark(int tid) const {
  if (table_ == nullptr) return 0;
  const int t = tid % kMaxTables;
  const std::uint64_t ended = __atomic_load_n(&table_->writesEnded[t], __ATOMIC_SEQ_CST);
  const std::uint64_t begun = __atomic_load_n(&table_->writesBegun[t], __ATOMIC_SEQ_CST);
  return ended == begun ? begun + 1 : 0;
}

bool LockFile::unchangedSince(int tid, std::uint64_t mark) const {
  if (table_ == nullptr || mark == 0) return false;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return __atomic_load_n(&table_->writesBegun[tid % kMaxTables], __ATOMIC_SEQ_CST) + 1 == mark;
}

bool LockFile::isLocked(off_t byte) const {
  if (isGateByte(byte)) return gateHeldByOther(gateIndex(byte), false);
  if (byte < kRecordBase) return isHeld(fd_, byte);
  const off_t at = byte - kRecordBase;
  return recordOwner(static_cast<int>(at >> 40), at & ((off_t{1} << 40) - 1)).has_value();
}

Status LockFile::publish(int index, LockKind kind, int tid, std::int64_t rid, bool held) {
  if (slot_ < 0) return Status::OK();  // a reader publishes nothing
  Entry e = {};
  e.kind = static_cast<std::uint8_t>(kind);
  e.held = held ? 1 : 0;
  e.tid = tid;
  e.rid = rid;
  if (pwrite(fd_, &e, sizeof e, slotOffset(slot_) + kSlotHeaderBytes + index * sizeof(Entry)) !=
      static_cast<ssize_t>(sizeof e)) {
    return Err(peStorage, std::string("Cannot write a lock holder entry: ") + strerror(errno));
  }
  return Status::OK();
}

Status LockFile::markHeld(int index, bool held) {
  Mine& m = mine_[index];
  if (held) {  // the whole entry: a pending one is only in memory
    ENGINE_RETURN_IF_ERROR(publish(index, m.kind, m.tid, m.rid, true));
    m.held = true;
    return Status::OK();
  }
  std::uint8_t flag = 0;
  if (slot_ >= 0 &&
      pwrite(fd_, &flag, 1,
             slotOffset(slot_) + kSlotHeaderBytes + index * sizeof(Entry) + offsetof(Entry, held)) !=
          1) {
    // Still marked: the entry keeps its place, so no stale mark is reused.
    return Err(peStorage, std::string("Cannot clear a lock holder entry: ") + strerror(errno));
  }
  m.held = false;
  return Status::OK();
}

Status LockFile::addEntry(LockKind kind, int tid, std::int64_t rid, int& index) {
  index = -1;
  if (kind == LockKind::Record) {
    // Its cell names the holder once the record is placed: nothing to keep here.
    index = kRecordClaims;
    return Status::OK();
  }
  const off_t byte = byteOf(kind, tid, rid);
  const bool held = modeOf(byte) >= modeNeeded(kind);
  int at;
  if (!freeEntries_.empty()) {
    at = freeEntries_.back();
    freeEntries_.pop_back();
    mine_[at] = Mine{kind, false, byte, tid, rid};  // the slot has it unmarked
  } else {
    if (static_cast<int>(mine_.size()) >= kMaxEntries) {
      return Err(peRecLockLimit,
                 "Record lock limit reached: the lock file has no room for more "
                 "record locks of this session");
    }
    at = static_cast<int>(mine_.size());
    // Cleared before the count covers it: a reader never meets what a dead
    // session left at this index.
    ENGINE_RETURN_IF_ERROR(publish(at, LockKind::None, 0, 0, false));
    std::uint32_t count = static_cast<std::uint32_t>(at + 1);
    if (slot_ >= 0 &&
        pwrite(fd_, &count, sizeof count, slotOffset(slot_) + offsetof(SlotHeader, count)) !=
            static_cast<ssize_t>(sizeof count)) {
      return Err(peStorage, std::string("Cannot write a lock holder entry: ") + strerror(errno));
    }
    mine_.push_back(Mine{kind, false, byte, tid, rid});
  }
  entriesOn_.emplace(byte, at);
  index = at;
  if (held) {
    Status st = markHeld(at, true);
    if (!st.ok()) {
      (void)removeEntry(at);
      index = -1;
      return st;
    }
  }
  return Status::OK();
}

Status LockFile::removeEntry(int index) {
  if (index < 0) return Status::OK();
  if (index >= kRecordClaims) return Status::OK();  // a record's claim is its cell
  // An entry never marked (or already unmarked) is not read by anyone.
  if (mine_[index].held) ENGINE_RETURN_IF_ERROR(markHeld(index, false));
  auto [b, e] = entriesOn_.equal_range(mine_[index].byte);
  for (auto it = b; it != e; ++it) {
    if (it->second == index) {
      entriesOn_.erase(it);
      break;
    }
  }
  mine_[index].kind = LockKind::None;
  freeEntries_.push_back(index);
  return Status::OK();
}

std::optional<Holder> LockFile::findHolder(std::initializer_list<LockKind> kinds, int tid,
                                           std::int64_t rid) const {
  struct Live {
    Holder who;
    std::vector<Entry> entries;
  };
  for (int look = 0; look < kHolderLooks; ++look) {
    std::vector<Live> live;
    const int n = static_cast<int>(slotsUsed(fd_));
    for (int k = 0; k < n; ++k) {
      if (k == slot_ || !isHeld(fd_, kSlotBase + k)) continue;
      Live l;
      if (readSlot(fd_, k, l.who, l.entries)) live.push_back(std::move(l));
    }
    for (LockKind want : kinds) {
      if (want == LockKind::Record) {
        // The table names the holder exactly: a cell counts once it is placed.
        for (int tries = 0; tries < kHolderLooks; ++tries) {
          std::optional<std::uint64_t> k = recordOwner(tid, rid);
          if (!k) break;
          SlotHeader h;
          if (!readSlotHeader(fd_, static_cast<int>(*k & 0xffff), h)) continue;
          // Let go, or passed on meanwhile (also to a newcomer in the same slot,
          // whose name may not be the one just read).
          if (recordOwner(tid, rid) != k) continue;
          return Holder{nameOf(h.user, sizeof h.user), nameOf(h.session, sizeof h.session),
                        nameOf(h.host, sizeof h.host), h.pid};
        }
        continue;
      }
      for (const Live& l : live) {
        for (const Entry& e : l.entries) {
          if (static_cast<LockKind>(e.kind) == want && (tid < 0 || e.tid == tid) &&
              (want != LockKind::Record || rid < 0 || e.rid == rid)) {
            return l.who;
          }
        }
      }
    }
    // Nobody marked: the holder is between the kernel's grant and its entry,
    // or has let go already.
    bool stillHeld = false;
    for (LockKind want : kinds) {
      if (tid < 0) break;  // any table: nothing to look at
      const bool writeOnly = modeNeeded(want) == Mode::Write;
      if (want == LockKind::Record && rid < 0) {
        stillHeld = stillHeld || gateHeldByOther(tid, false);
      } else if (const off_t byte = byteOf(want, tid, rid); isGateByte(byte)) {
        stillHeld = stillHeld || gateHeldByOther(tid, writeOnly);
      } else {
        stillHeld = stillHeld || isHeld(fd_, byte, 1, writeOnly);
      }
    }
    if (!stillHeld) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

bool LockFile::inUse(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  const bool live = isHeld(fd, kSlotBase, kMaxSlots);
  ::close(fd);
  return live;
}

Status LockFile::list(const std::string& path, std::vector<HeldLock>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return Status::OK();  // nobody has used the tables yet
    if (errno == ELOOP) return Err(peStorage, path + " is a symbolic link, not a lock file");
    return Err(peStorage, "Cannot open lock file " + path + ": " + strerror(errno));
  }
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return Err(peStorage, path + " is not a regular file, so not a lock file");
  }
  std::uint32_t n = slotsUsed(fd);
  std::unordered_map<int, Holder> live;
  std::vector<Entry> entries;
  FileHeader fh;
  RecordTable* table = readHeader(fd, fh) ? attachTable(fh.tableId, fh.tableToken, true) : nullptr;
  // Table points are byte-range locks, but for the gate, which the record table holds.
  auto held = [&](LockKind kind, const Entry& e, int k) {
    const off_t byte = byteOf(kind, e.tid, e.rid);
    if (!isGateByte(byte)) return isHeld(fd, byte);
    if (table == nullptr) return false;
    const int tix = gateIndex(byte);
    const std::uint64_t gen = loadWord(table->gen[k]);
    return kind == LockKind::Write ? loadWord(table->gateWriter[tix]) == ownerWord(k, gen)
                                   : gen != 0 && loadWord(table->gateReaders[tix][k]) == gen;
  };
  for (int k = 0; k < static_cast<int>(n); ++k) {
    Holder who;
    if (!isHeld(fd, kSlotBase + k) || !readSlot(fd, k, who, entries)) continue;
    live[k] = who;
    for (const Entry& e : entries) {
      auto kind = static_cast<LockKind>(e.kind);
      if (kind == LockKind::None || kind == LockKind::Record || !held(kind, e, k)) continue;
      out.push_back(HeldLock{kind, e.tid, e.rid, who});
    }
  }
  if (table != nullptr) {
    const std::uint64_t array = loadWord(table->active) & 1;
    const Cell* cells = table->cells[array];
    forEachWritten(*table, array, [&](std::uint32_t i) {
      const std::uint64_t key = loadWord(cells[i].key), owner = loadWord(cells[i].owner);
      if (key == 0 || key == kFreed) return;
      auto who = live.find(static_cast<int>(owner & 0xffff));
      if (who == live.end() || !liveOther(*table, fd, owner, 0)) return;
      out.push_back(HeldLock{LockKind::Record, static_cast<int>(key >> 40),
                             static_cast<std::int64_t>(key & ((std::uint64_t{1} << 40) - 1)),
                             who->second});
    });
    shmdt(table);
  } else if (!live.empty()) {
    ::close(fd);
    return Err(peStorage,
               path + " names a record lock table that is missing, damaged or not its own");
  }
  ::close(fd);
  return Status::OK();
}

void LockFile::check(const std::string& path, std::vector<std::string>& faults) {
  const std::string dir = dirOf(path);
  struct stat sb;
  bool present = lstat(path.c_str(), &sb) == 0;
  if (present) {
    if (std::string why = refusal(path, sb); !why.empty()) {
      faults.push_back(why);
      return;
    }
  }
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    if (othersAnchored(dirFd, present ? anchorByte(sb.st_ino) : kAnchorBase - 1)) {
      faults.push_back("sessions are still using a " + baseOf(path) +
                       " that has been removed or replaced: their locks are not seen by others");
    }
    ::close(dirFd);
  }
  if (!present) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    faults.push_back("Cannot open lock file " + path + ": " + strerror(errno));
    return;
  }
  FileHeader fh;
  const bool formed = readHeader(fd, fh);
  const bool liveSlots = isHeld(fd, kSlotBase, kMaxSlots);
  if (!formed && liveSlots) {
    faults.push_back(path + " lost its contents while sessions were using it");
  } else if (!formed && !blankHeader(fd)) {
    faults.push_back(path + " is not a lock file (it holds something else)");
  }
  int lost = 0;
  for (int k = 0; formed && k < static_cast<int>(slotsUsed(fd)); ++k) {
    SlotHeader h;
    if (isHeld(fd, kSlotBase + k) && !readSlotHeader(fd, k, h)) ++lost;
  }
  if (lost > 0) {
    faults.push_back(path + " lost the records of " + std::to_string(lost) +
                     " live session(s) (truncated or overwritten)");
  }
  if (formed && liveSlots) {
    RecordTable* table = attachTable(fh.tableId, fh.tableToken, true);
    if (table == nullptr) {
      faults.push_back(path +
                       " names a record lock table that is missing, damaged or not its own: "
                       "record locks are not seen by others");
    } else {
      shmdt(table);
    }
  }
  ::close(fd);
}

}  // namespace engine::detail
