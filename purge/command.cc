// The purge for callers without a form (the command line): the frame of cascoraTC without
// its boxes, dialogs and status line, around the same lockRec, getDetailLocks and delete phase.
//
//   1. Lock the master record and gather every detail under it (getDetailLocks), the walk
//      telling the gathering about each record it meets.  A refusal ends in the abort path.
//   2. Report what was gathered, per table, and ask the caller; "no" (and every preview)
//      releases everything through the abort path, so nothing is deleted.
//   3. Delete in one transaction (deleteGathered); then, with an archive directory, write
//      every deleted record there, each file under a temporary name, flushed to disk and
//      only then given its own name; then commit.  A failure anywhere rolls the transaction
//      back and removes what was written, so the archive lists exactly what a purge deleted.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "engine/errors.h"
#include "gathering.h"
#include "library.h"
#include "purge/cascora.h"
#include "rt/runtime.h"

namespace purge {

void Gathering::note(const engine::tCursor& rec, const std::string& id, const std::string& parent) {
  const auto [noted, added] = ids_.insert(id);
  if (!added) return;
  const std::string name = rec.tableName();
  auto [it, isNew] = index_.emplace(name, tables.size());
  if (isNew) {
    tables.push_back({name, parent, 0, keepRows ? engine::admin::csvHeader(rec) : ""});
  }
  GatheredTable& t = tables[it->second];
  notes_.push_back({noted, it->second, t.rows.size()});
  ++t.records;
  if (keepRows) t.rows += engine::admin::csvRecord(rec);
  if (onMet && ids_.size() % 1000 == 0) onMet(static_cast<rt::longInt>(ids_.size()));
}

void Gathering::forgetSince(const Mark& m) {
  while (notes_.size() > m.notes) {
    const Note& n = notes_.back();
    GatheredTable& t = tables[n.table];
    --t.records;
    t.rows.resize(n.rowsBefore);
    ids_.erase(n.id);
    notes_.pop_back();
  }
  // A table first met since then has no record left.
  while (tables.size() > m.tables) {
    index_.erase(tables.back().table);
    tables.pop_back();
  }
}

void Gathering::refuse(const std::string& why, const std::string& who) {
  if (!reason.empty()) return;
  reason = why;
  holder = who;
}

rt::longInt Gathering::total() const {
  rt::longInt n = 0;
  for (const auto& t : tables) n += t.records;
  return n;
}

namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Where each record of a table's rows ends (after the header line): a line break outside
// quotes ends a row, one inside a quoted value is part of it.
std::vector<std::size_t> rowEnds(const std::string& rows) {
  std::vector<std::size_t> ends;
  bool quoted = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == '"') quoted = !quoted;
    if (rows[i] == '\n' && !quoted) ends.push_back(i + 1);
  }
  if (!ends.empty()) ends.erase(ends.begin());  // the header's
  return ends;
}

bool syncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The files of one archive: written under temporary names, then named, never over a file
// that is already there.
class Archive {
 public:
  explicit Archive(std::string dir) : dir_(std::move(dir)) {}
  ~Archive() {
    if (!kept_) removeAll();
  }

  // Before anything is deleted: an archive is never written over another.
  bool check(const Gathering& g, std::string& why) const {
    for (const auto& t : g.tables)
      if (!isFree(t.table, why)) return false;
    return true;
  }

  // The master's table is in every archive: a directory that already holds its file is
  // refused before anything is gathered or locked.
  bool isFree(const std::string& table, std::string& why) const {
    const std::string path = pathFor(table);
    struct stat sb;
    if (::lstat(path.c_str(), &sb) == 0) return (why = "the archive already holds " + path, false);
    return true;
  }

  bool write(const Gathering& g, const std::function<PurgeProgressFn>& onProgress,
             std::string& why) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return (why = "cannot make the archive directory " + dir_ + ": " + ec.message(), false);
    if (!check(g, why)) return false;
    const rt::longInt total = g.total();
    rt::longInt done = 0;
    onProgress("archiving", done, total);
    for (const auto& t : g.tables) {
      const std::string partial = pathFor(t.table) + ".partial";
      const int fd =
          ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return (why = errnoText("write", partial), false);
      partials_.push_back(partial);
      // Record by record, so that the progress moves within a large table too.
      const rt::longInt start = done;
      bool ok = true;
      std::size_t from = 0;
      for (const std::size_t end : rowEnds(t.rows)) {
        if (!(ok = writeAll(fd, t.rows.substr(from, end - from)))) break;
        from = end;
        onProgress("archiving", ++done, total);
      }
      ok = ok && writeAll(fd, t.rows.substr(from)) && ::fsync(fd) == 0;
      const int savedErrno = errno;
      ::close(fd);
      errno = savedErrno;
      if (!ok) return (why = errnoText("write", partial), false);
      if (done != start + t.records) onProgress("archiving", done = start + t.records, total);
    }
    for (const auto& t : g.tables) {
      const std::string path = pathFor(t.table);
      const std::string partial = path + ".partial";
      if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        return (why = errnoText("name", path), false);
      }
      partials_.erase(std::find(partials_.begin(), partials_.end(), partial));
      named_.push_back(path);
    }
    if (!syncPath(dir_)) return (why = errnoText("flush", dir_), false);
    return true;
  }

  void keep() { kept_ = true; }

 private:
  std::string pathFor(const std::string& table) const {
    return dir_ + "/" + std::filesystem::path(table).filename().string() + ".csv";
  }
  void removeAll() {
    for (const auto& p : partials_) ::unlink(p.c_str());
    for (const auto& p : named_) ::unlink(p.c_str());
  }

  std::string dir_;
  std::vector<std::string> partials_, named_;
  bool kept_ = false;
};

// The specific message of a failure on the error stack (the one under peTCursorErr).
std::string stackReason() {
  for (const auto& e : engine::errorStack()) {
    if (e.code != engine::peTCursorErr) return e.message;
  }
  return "";
}

bool commandPurge(State& st, engine::tCursor& tcSelf, const std::string& strArchiveDir,
                  const std::function<PurgeTableFn>& onTable, const std::function<bool()>& confirm,
                  const std::function<PurgeProgressFn>& onProgress,
                  rt::dynArray<std::string>& dyOutcome) {
  RestoreOnExit restore;
  Gathering g;
  g.keepRows = !strArchiveDir.empty();
  g.onMet = [&](rt::longInt n) { onProgress("gathering", n, 0); };
  struct Watch {
    State& st;
    ~Watch() { st.gathering = nullptr; }
  } watch{st};
  st.gathering = &g;

  const bool wasEdit = tcSelf.isEdit();
  auto giveBack = [&] { giveBackCursor(tcSelf, wasEdit); };
  Purge p(st, st.aeBogus, tcSelf, false, false);
  // From the master's delete on, what only lets go of locks goes to a server in one round
  // trip when the purge has let go of everything, before it returns.
  std::optional<ReleasesAtOnce> held;
  auto end = [&](const std::string& outcome, const std::string& why = "") {
    if (g.reason.empty() && !why.empty()) g.refuse(why);
    purgeFails(p);
    giveBack();
    held.reset();
    dyOutcome["outcome"] = outcome;
    if (!g.reason.empty()) dyOutcome["reason"] = g.reason;
    if (!g.holder.empty()) dyOutcome["holder"] = g.holder;
    return false;
  };

  setMasterNames(st, tcSelf);
  p.siOldRetry = static_cast<rt::smallInt>(engine::retryPeriod());
  engine::setRetryPeriod(0);
  std::optional<Archive> archive;
  std::string why;
  if (!strArchiveDir.empty()) {
    archive.emplace(strArchiveDir);
    if (!archive->isFree(tcSelf.tableName(), why)) return end("aborted", why);
  }
  if (!lockRec(st, tcSelf, false)) return end("aborted");
  if (!gatherDetails(p)) return end("aborted", stackReason());
  // A detail's file in the way is known only now; still before the tree and the question.
  if (archive && !archive->check(g, why)) return end("aborted", why);

  for (const auto& t : g.tables) onTable(t.table, t.parent, t.records);
  if (!confirm()) return end("refused");

  const rt::longInt total = g.total();
  rt::longInt done = 0;
  onProgress("deleting", done, total);
  if (!deleteGathered(
          p,
          [&](rt::longInt, rt::longInt liRecords) {
            done += liRecords;
            onProgress("deleting", done, total);
          },
          [&] { held.emplace(tcSelf); })) {
    return end("aborted", stackReason());
  }
  onProgress("deleting", total, total);

  if (archive) {
    if (!archive->write(g, onProgress, why)) return end("aborted", why);
  }
  if (!p.transaction->commitTransaction()) return end("aborted", stackReason());
  p.transaction.reset();
  if (archive) archive->keep();
  releaseRecordLocks(p);
  releaseTableLocks(st);
  giveBack();
  held.reset();
  engine::errorClear();
  dyOutcome["outcome"] = "purged";
  return true;
}

}  // namespace

void addCommandMethods(rt::Library& lib, const std::shared_ptr<State>& st) {
  lib.addMethod<CascoraPurgeTCSig>(
      "cascoraPurgeTC",
      [st](engine::tCursor& tc, const std::string& dir, const std::function<PurgeTableFn>& onTable,
           const std::function<bool()>& confirm, const std::function<PurgeProgressFn>& onProgress,
           rt::dynArray<std::string>& dyOutcome) {
        return commandPurge(*st, tc, dir, onTable, confirm, onProgress, dyOutcome);
      });
  lib.addMethod<CascoraPreviewTCSig>(
      "cascoraPreviewTC",
      [st](engine::tCursor& tc, const std::function<PurgeTableFn>& onTable,
           const std::function<PurgeProgressFn>& onProgress, rt::dynArray<std::string>& dyOutcome) {
        commandPurge(
            *st, tc, "", onTable, [] { return false; }, onProgress, dyOutcome);
        if (dyOutcome["outcome"] != "refused") return false;
        dyOutcome["outcome"] = "previewed";
        return true;
      });
}

}  // namespace purge
