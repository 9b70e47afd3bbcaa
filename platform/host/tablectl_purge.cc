// tablectl purge and restore.
//
// purge:
//   1. Read the options; name the master record by its whole key, each value matched exactly
//      (quoted, as the purge library's own filters match values), after checking that each
//      value fits its field.  Anything wrong here is a usage error and touches nothing.
//   2. Open the Cascora library as a module and hand it the cursor: it locks and gathers
//      everything, reports what it holds per table, and asks (here: prints the preview and asks
//      on the terminal, or takes --yes); a preview always answers no, so it releases
//      everything.  The library's progress goes to a bar on a terminal, else to plain lines.
//   3. Print the outcome, or with --json one object on standard output and nothing else.
//
// restore: loads an archive's files back, masters before their details, all or nothing.
#include "tablectl_purge.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "engine/engine.h"
#include "rt/rt.h"

namespace fs = std::filesystem;

namespace tablectl {
namespace {

// The library's operations for callers without a form, as it exports them.
using PurgeTableFn = void(const std::string& strTable, const std::string& strParent,
                          rt::longInt liRecords);
using PurgeProgressFn = void(const std::string& strStage, rt::longInt liDone, rt::longInt liTotal);
using CascoraPurgeTCSig = bool(engine::tCursor& tcSelf, const std::string& strArchiveDir,
                               const std::function<PurgeTableFn>& onTable,
                               const std::function<bool()>& confirm,
                               const std::function<PurgeProgressFn>& onProgress,
                               rt::dynArray<std::string>& dyOutcome);
using CascoraPreviewTCSig = bool(engine::tCursor& tcSelf,
                                 const std::function<PurgeTableFn>& onTable,
                                 const std::function<PurgeProgressFn>& onProgress,
                                 rt::dynArray<std::string>& dyOutcome);

const char* const kPurgeUsage =
    "purge [--preview] [--yes] [--archive DIR] [--quiet] [--json] TABLE FIELD=VALUE ...";

int usageError(const std::string& why, const std::string& form = kPurgeUsage) {
  std::cerr << "tablectl: " << why << "\n"
            << "usage: tablectl [--dir DIR] [--user NAME] " << form << "\n";
  return kExitUsage;
}

// Input that is well formed but names nothing the purge can take: a usage error too.
int badInput(const std::string& why) {
  std::cerr << "tablectl: " << why << "\n";
  return kExitUsage;
}

// The specific message on the error stack (the one below peTCursorErr), on one line.
std::string stackMessage() {
  std::string msg;
  for (const auto& e : engine::errorStack()) {
    if (e.code != engine::peTCursorErr) {
      msg = e.message;
      break;
    }
  }
  for (char& c : msg) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return msg.empty() ? "failed" : msg;
}

int specificCode() {
  for (const auto& e : engine::errorStack()) {
    if (e.code != engine::peTCursorErr) return e.code;
  }
  return engine::peOK;
}

// A failure of the engine while the input is read: the input's fault (an unknown table or
// field, a value that does not fit), or a refusal (a lock, the storage) that is no usage error.
int inputFailure() {
  const int code = specificCode();
  const bool input = code == engine::peNoSuchTable || code == engine::peBadName ||
                     code == engine::peNoSuchField || code == engine::peFieldValue ||
                     code == engine::peBadFilter;
  if (input) return badInput(stackMessage());
  std::cerr << "tablectl: " << stackMessage() << "\n";
  return kExitRefused;
}

// The text on one line: each run of line ends and tabs becomes one blank.
std::string oneLine(const std::string& text) {
  std::string out;
  bool breaking = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      breaking = true;
      continue;
    }
    if (breaking && !out.empty() && out.back() != ' ' && c != ' ') out += ' ';
    breaking = false;
    out += c;
  }
  return out;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The run time's user interface for a purge without a form: nothing is drawn; what the
// library would have shown in a box is kept, so that a refusal can be explained.
class QuietFrontEnd : public rt::FrontEnd {
 public:
  std::string box(rt::BoxKind kind, const std::string& title, const std::string& text) override {
    if (kind == rt::BoxKind::Stop || kind == rt::BoxKind::Info)
      shown_ = oneLine(title + ": " + text);
    return kind == rt::BoxKind::Question || kind == rt::BoxKind::YesNoCancel ? "No" : "OK";
  }
  void showErrors(const std::vector<engine::ErrorEntry>& topFirst) override {
    for (const auto& e : topFirst) {
      if (e.code != engine::peTCursorErr) {
        shown_ = oneLine(e.message);
        return;
      }
    }
  }
  void status(const std::string&) override {}
  void formChanged(rt::Form&, rt::FormChange) override {}
  const std::string& shown() const { return shown_; }

 private:
  std::string shown_;
};

// Progress of one stage after another: on a terminal a bar redrawn at most five times a
// second, otherwise a plain line at the start, at every tenth and at the end.
class Progress {
 public:
  Progress(bool quiet, bool terminal) : quiet_(quiet), terminal_(terminal) {}

  void update(const std::string& stage, long done, long total) {
    if (quiet_) return;
    const auto now = Clock::now();
    if (total <= 0) {  // a count still growing: on a terminal only
      if (!terminal_ || now - drawn_ < std::chrono::milliseconds(200)) return;
      drawn_ = now;
      stage_ = stage;
      std::cerr << "\r" << stage << " " << done << " records\x1b[K";
      std::cerr.flush();
      open_ = counting_ = true;
      return;
    }
    const bool newStage = stage != stage_;
    if (newStage) {
      finishLine();
      stage_ = stage;
      start_ = now;
      tenth_ = -1;
    }
    const bool last = done >= total;
    if (terminal_) {
      if (!newStage && !last && now - drawn_ < std::chrono::milliseconds(200)) return;
      drawn_ = now;
      drawBar(done, total, now);
      open_ = !last;
      if (last) std::cerr << "\n";
    } else {
      const int tenth = static_cast<int>(done * 10 / total);
      if (tenth == tenth_) return;
      tenth_ = tenth;
      std::cerr << stage << " " << done << " of " << total << " record" << (total == 1 ? "" : "s")
                << " (" << done * 100 / total << "%)\n";
    }
    std::cerr.flush();
  }

  // Ends a line that is still open, so that a message starts on a line of its own: a bar
  // stays, a count (its total comes next) goes.
  void finishLine() {
    if (open_) std::cerr << (counting_ ? "\r\x1b[K" : "\n");
    std::cerr.flush();
    open_ = counting_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void drawBar(long done, long total, Clock::time_point now) {
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(done * kWidth / total);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::string left = "";
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (done > 0 && done < total) {
      const long secs = static_cast<long>(
          elapsed / static_cast<double>(done) * static_cast<double>(total - done) + 0.5);
      char buf[32];
      std::snprintf(buf, sizeof buf, "  %ld:%02ld left", secs / 60, secs % 60);
      left = buf;
    }
    std::cerr << "\r" << stage_ << " [" << bar << "] " << done << "/" << total << " "
              << done * 100 / total << "%" << left << "\x1b[K";
  }

  const bool quiet_, terminal_;
  std::string stage_;
  Clock::time_point start_{}, drawn_{};
  int tenth_ = -1;
  bool open_ = false;      // a line is drawn and not ended
  bool counting_ = false;  // that line is a count without a total
};

struct Table {
  std::string name, parent;
  long records = 0;
};

std::string fileOf(const std::string& fullName) { return fs::path(fullName).filename().string(); }

long totalOf(const std::vector<Table>& tables) {
  long n = 0;
  for (const auto& t : tables) n += t.records;
  return n;
}

// The tables as a tree from the master down: each under the table it was first reached from.
void printTree(std::ostream& out, const std::vector<Table>& tables) {
  std::vector<std::pair<std::string, long>> lines;
  std::function<void(const std::string&, int)> walk = [&](const std::string& parent, int depth) {
    for (const auto& t : tables) {
      if (t.parent != parent) continue;
      lines.emplace_back(std::string(static_cast<std::size_t>(depth) * 2, ' ') + fileOf(t.name),
                         t.records);
      walk(t.name, depth + 1);
    }
  };
  walk("", 0);
  std::size_t width = 5;  // "total"
  for (const auto& l : lines) width = std::max(width, l.first.size());
  for (const auto& [label, n] : lines) {
    out << label << std::string(width - label.size() + 2, ' ') << n << "\n";
  }
  out << "total" << std::string(width - 5 + 2, ' ') << totalOf(tables) << " record"
      << (totalOf(tables) == 1 ? "" : "s") << " in " << tables.size() << " table"
      << (tables.size() == 1 ? "" : "s") << "\n";
}

void printJson(const std::string& outcome, const std::vector<Table>& tables,
               const std::string& reason, const std::string& holder, const std::string& archive) {
  std::string out = "{\"outcome\": " + jsonString(outcome) + ", \"tables\": [";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    out += std::string(i ? ", " : "") + "{\"table\": " + jsonString(tables[i].name) +
           ", \"parent\": " + jsonString(tables[i].parent) +
           ", \"records\": " + std::to_string(tables[i].records) + "}";
  }
  out += "], \"total\": " + std::to_string(totalOf(tables));
  if (!archive.empty()) out += ", \"archive\": " + jsonString(archive);
  if (!reason.empty()) out += ", \"reason\": " + jsonString(reason);
  if (!holder.empty()) out += ", \"holder\": " + jsonString(holder);
  std::cout << out << "}\n";
}

// Where the library lies: DBKIT_CASCORA_DIR, else beside the directory that holds this
// program, where an installed kit keeps its modules or, failing that, the run tree's demo
// directory.
std::string libraryDir() {
  if (const char* dir = std::getenv("DBKIT_CASCORA_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "demo";
  const fs::path prefix = self.parent_path().parent_path();
  const fs::path installed = prefix / DBKIT_INSTALL_MODULEDIR;
  if (fs::is_regular_file(installed / "Cascora.library", ec)) return installed.string();
  return (prefix / "demo").string();
}

struct PurgeOptions {
  bool preview = false, yes = false, quiet = false, json = false;
  std::string archive, table;
  std::vector<std::pair<std::string, std::string>> values;  // field, value as given
};

int parsePurge(const std::vector<std::string>& args, PurgeOptions& o) {
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "--preview") {
      o.preview = true;
    } else if (options && a == "--yes") {
      o.yes = true;
    } else if (options && a == "--quiet") {
      o.quiet = true;
    } else if (options && a == "--json") {
      o.json = true;
    } else if (options && (a == "--archive" || a.rfind("--archive=", 0) == 0)) {
      if (a == "--archive") {
        if (i + 1 >= args.size()) return usageError("--archive needs a directory");
        o.archive = args[++i];
      } else {
        o.archive = a.substr(10);
      }
      if (o.archive.empty()) return usageError("--archive needs a directory");
    } else if (options && a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return usageError("unknown option " + a);
    } else if (o.table.empty()) {
      o.table = a;
    } else {
      const auto eq = a.find('=');
      if (eq == std::string::npos || eq == 0)
        return usageError("expected FIELD=VALUE, not \"" + a + "\"");
      o.values.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    }
  }
  if (o.table.empty()) return usageError("no table given");
  if (o.values.empty()) return usageError("no key values given (FIELD=VALUE)");
  if (o.preview && !o.archive.empty()) return usageError("--preview deletes nothing to archive");
  return 0;
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Puts the cursor on the one record that the key values name.  Usage errors only.
int findMaster(const PurgeOptions& o, engine::tCursor& tc) {
  if (!tc.open(o.table)) return inputFailure();
  std::vector<std::string> key;
  if (!engine::admin::keyFields(o.table, key)) return inputFailure();
  const std::string file = fileOf(tc.tableName());
  if (key.empty()) return badInput("table " + file + " has no key to name a record by");
  std::string keyText;
  for (const auto& k : key) keyText += (keyText.empty() ? "" : ", ") + k;

  engine::Criteria criteria;
  std::set<std::string> given;
  for (const auto& [field, value] : o.values) {
    auto it =
        std::find_if(key.begin(), key.end(), [&](const auto& k) { return sameName(k, field); });
    if (it == key.end()) {
      return badInput(field + " is not a key field of " + file + " (key: " + keyText + ")");
    }
    if (!given.insert(*it).second) return badInput(*it + " is given twice");
    criteria[*it] = "\"" + value + "\"";
  }
  for (const auto& k : key) {
    if (given.count(k) == 0) return badInput("no value for key field " + k + " of " + file);
  }

  // Each value must be one that the field could hold; a new record that is never posted
  // checks it exactly as storing would.
  engine::tCursor probe;
  if (!probe.open(o.table) || !probe.insertRecord()) return inputFailure();
  for (const auto& [field, value] : o.values) {
    if (!probe.setField(field, value.empty() ? engine::Value() : engine::Value(value))) {
      return inputFailure();
    }
  }
  probe.cancelEdit();
  probe.close();

  engine::errorClear();
  if (!tc.setGenFilter("", criteria) && !tc.setGenFilter(criteria)) return inputFailure();
  if (tc.nRecords() != 1) {
    std::string named;
    for (const auto& [field, value] : o.values) named += " " + field + "=" + value;
    return badInput("no record of " + file + " has" + named);
  }
  engine::errorClear();
  return 0;
}

// Asks on the terminal; only "y" or "yes" goes on.
bool askOnTerminal(long total, std::size_t tables) {
  std::cerr << "Purge these " << total << " record" << (total == 1 ? "" : "s") << " from " << tables
            << " table" << (tables == 1 ? "" : "s") << "? [y/N] ";
  std::cerr.flush();
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

}  // namespace

int purge(const std::vector<std::string>& args) {
  PurgeOptions o;
  if (int rc = parsePurge(args, o); rc != 0) return rc;
  engine::tCursor tc;
  if (int rc = findMaster(o, tc); rc != 0) return rc;

  QuietFrontEnd fe;
  rt::Runtime::instance().setFrontEnd(&fe);
  rt::library lb;
  const std::string libPath = libraryDir() + "/Cascora";
  if (!lb.open(libPath)) {
    std::cerr << "tablectl: cannot open the purge library " << libPath << ": " << stackMessage()
              << "\n";
    return kExitRefused;
  }

  std::vector<Table> tables;
  auto onTable = [&](const std::string& table, const std::string& parent, rt::longInt n) {
    tables.push_back({table, parent, n});
  };
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  Progress progress(o.quiet, ::isatty(STDERR_FILENO) == 1);
  auto onProgress = [&](const std::string& stage, rt::longInt done, rt::longInt total) {
    progress.update(stage, done, total);
  };

  std::string refusal;
  auto confirm = [&] {
    progress.finishLine();
    if (!o.json) {
      printTree(std::cout, tables);
    } else if (!o.yes && terminal) {
      printTree(std::cerr, tables);  // standard output holds only the outcome
    }
    if (o.yes) return true;
    if (!terminal) {
      refusal = "no terminal to ask on; give --yes to purge without asking";
      return false;
    }
    if (askOnTerminal(totalOf(tables), tables.size())) return true;
    refusal = "the purge was not confirmed";
    return false;
  };
  rt::dynArray<std::string> dy;
  if (o.preview) {
    lb.call<CascoraPreviewTCSig>("cascoraPreviewTC", tc, std::function<PurgeTableFn>(onTable),
                                 std::function<PurgeProgressFn>(onProgress), dy);
    progress.finishLine();
    if (dy["outcome"] == "previewed" && !o.json) printTree(std::cout, tables);
  } else {
    lb.call<CascoraPurgeTCSig>("cascoraPurgeTC", tc, o.archive,
                               std::function<PurgeTableFn>(onTable), std::function<bool()>(confirm),
                               std::function<PurgeProgressFn>(onProgress), dy);
  }
  progress.finishLine();
  std::string outcome = dy["outcome"];
  std::string reason = dy["reason"];
  std::string holder = dy["holder"];
  // The library says "You!" for this user's own other session; a script wants the name.
  if (holder == "You!") holder = engine::settings::networkUserName();
  if (outcome.empty()) {  // the call itself failed: the library is not the one expected
    outcome = "aborted";
    reason = stackMessage();
  }
  if (reason.empty()) reason = outcome == "refused" ? refusal : fe.shown();
  if (reason.empty() && outcome == "aborted") reason = "the purge was abandoned";
  reason = oneLine(reason);
  lb.close();

  const bool done = outcome == "purged" || outcome == "previewed";
  if (o.json) {
    printJson(outcome, tables, done ? "" : reason, done ? "" : holder,
              outcome == "purged" ? o.archive : "");
  } else if (outcome == "purged") {
    std::cout << "purged " << totalOf(tables) << " record" << (totalOf(tables) == 1 ? "" : "s")
              << " from " << tables.size() << " table" << (tables.size() == 1 ? "" : "s");
    if (!o.archive.empty()) std::cout << "; archived in " << o.archive;
    std::cout << "\n";
  } else if (!done) {
    std::cerr << "tablectl: " << outcome << ": " << reason;
    if (!holder.empty()) std::cerr << " (held by " << holder << ")";
    std::cerr << "\n";
  }
  return done ? kExitDone : kExitRefused;
}

int restore(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("restore takes one archive directory", "restore DIR");
  const std::string dir = args[0];
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return badInput("no archive directory " + dir);

  // The archive's files, each named after its table's file.
  std::vector<std::pair<std::string, std::string>> files;  // table file, csv path
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.substr(name.size() - 8) == ".partial") {
      std::cerr << "tablectl: " << entry.path().string()
                << " is part of an archive that was never finished (its purge deleted nothing)\n";
      return kExitRefused;
    }
    if (name.size() > 4 && name.substr(name.size() - 4) == ".csv")
      files.emplace_back(name.substr(0, name.size() - 4), entry.path().string());
  }
  if (ec) return badInput("cannot read " + dir + ": " + ec.message());
  if (files.empty()) return badInput(dir + " holds no archive files (TABLE.csv)");
  std::sort(files.begin(), files.end());

  // Masters before their details: a table waits for every other archived table it refers to.
  std::vector<engine::tCursor> cursors(files.size());
  std::map<std::string, std::size_t> byName;  // full table name -> index in files
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!cursors[i].open(files[i].first)) return inputFailure();
    byName[cursors[i].tableName()] = i;
  }
  std::vector<std::set<std::size_t>> needs(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    engine::tCursor rows;
    if (!cursors[i].enumRefIntStruct(rows)) return inputFailure();
    rows.scan([&](engine::tCursor& r) {
      if (r.field("Slave").asString() == "Y") {
        auto it = byName.find(r.field("OtherTable").asString());
        if (it != byName.end() && it->second != i) needs[i].insert(it->second);
      }
      return engine::ScanStep::Loop;
    });
  }
  std::vector<std::size_t> order;
  std::vector<bool> placed(files.size(), false);
  while (order.size() < files.size()) {
    bool progressed = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (placed[i]) continue;
      if (std::all_of(needs[i].begin(), needs[i].end(), [&](std::size_t n) { return placed[n]; })) {
        placed[i] = true;
        order.push_back(i);
        progressed = true;
      }
    }
    if (!progressed) {
      std::cerr << "tablectl: the archived tables refer to each other in a circle; load them "
                   "by hand\n";
      return kExitRefused;
    }
  }

  engine::session s = engine::session::defaultSession();
  if (!s.beginTransaction()) {
    std::cerr << "tablectl: " << stackMessage() << "\n";
    return kExitRefused;
  }
  long total = 0;
  std::vector<std::string> lines;
  for (std::size_t i : order) {
    engine::longInt loaded = 0;
    if (!engine::admin::loadTable(files[i].first, files[i].second, loaded)) {
      const std::string why = stackMessage();
      s.rollbackTransaction();
      std::cerr << "tablectl: " << why << " (nothing was restored)\n";
      return kExitRefused;
    }
    total += loaded;
    lines.push_back(files[i].first + "  " + std::to_string(loaded));
  }
  if (!s.commitTransaction()) {
    std::cerr << "tablectl: " << stackMessage() << " (nothing was restored)\n";
    return kExitRefused;
  }
  for (const auto& l : lines) std::cout << l << "\n";
  std::cout << "restored " << total << " record" << (total == 1 ? "" : "s") << " into "
            << files.size() << " table" << (files.size() == 1 ? "" : "s") << "\n";
  return kExitDone;
}

}  // namespace tablectl
