// What the many-users and bad-input tests share: the demo tables made in a temporary
// directory, other users as real child processes of the test binary, tablectl run as a
// program, and the tables' records reduced to their keys so that two states compare as sets.
//
// Not thread-safe: each test binary drives its children from one thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace stress {

extern const std::string kRunDir;     // the laid-out run tree
extern const std::string kSourceDir;  // the checkout (demo/farm.tables, demo/data)

// The five linked demo tables, masters first.
const std::vector<std::string>& linkedTables();
// How many leading fields make a record's key: Farm 1, Animal 2, Feed 4, Portion and
// FeedTime 5.  A detail's leading fields are its master's key, so "M is above R" is "M's key
// is a prefix of R's".
int keySize(const std::string& table);
int level(const std::string& table);  // Farm 0, Animal 1, Feed 2, Portion and FeedTime 3

// A fresh temporary directory (removed by the caller when it likes).
using testsupport::makeTempDir;

// The demo tables and their sample data in `dir`, made by tablectl and demo/reload.sh as an
// installation makes them, so that no connection of this process stays on the store.
void makeDemoTables(const std::string& dir);

struct Output {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string text;   // standard output and standard error together
};
// Runs a program (no shell) and collects what it prints.
Output run(const std::vector<std::string>& argv);
Output tablectl(const std::string& dir, const std::vector<std::string>& args);

// RFC 4180 rows (the dump format).
std::vector<std::vector<std::string>> parseCsv(const std::string& text);

// One record by its table and key values; the tables' state as a set of them.
struct RecordKey {
  std::string table;
  std::vector<std::string> key;
  friend auto operator<=>(const RecordKey&, const RecordKey&) = default;
};
std::string describe(const RecordKey& r);
using Snapshot = std::set<RecordKey>;
// Every record of the linked tables, by `tablectl dump`.
Snapshot snapshot(const std::string& dir);
// True when `master` is `r` itself or a record above it.
bool covers(const RecordKey& master, const RecordKey& r);

// The lock rows that `tablectl locks` prints (its header left out).
std::vector<std::string> lockRows(const std::string& dir);

// Other users as child processes, and this binary's path for re-running it with a hidden
// switch: the shared test support's.
using testsupport::Child;
using testsupport::selfPath;

}  // namespace stress
