// Purging a generated tree through the Cascora library, against SQLite's own
// ON DELETE CASCADE deleting the same tree from the same tables and indexes.
//
// Each case makes fresh tables in a temporary directory (the farm demo's tables, read from
// demo/farm.tables, or a self-referencing table for the chain), fills them, and copies them
// into a plain SQLite file: the same tables with the same columns, keys and indexes, with
// each constraint declared as a foreign key ON DELETE CASCADE.  It then times one cascoraTC
// over the root record, and the native delete of the same root in the copy, in the same run.
//
//   table lock    nobody else is on the tables: every detail table gets a table lock;
//   record lock   another session holds one record of another farm in every detail table,
//                 so every detail record gets its own record lock (the limit raised);
//   interleaved   the same, with the other farm as big as the purged one and its records
//                 stored between the purged ones, so the purged records' ids are not
//                 contiguous;
//   chain         a self-referencing table, each record the parent of the next.
//
// It prints the cost per record, its ratio to the native cascade, the cost per record over
// the case's smallest size (flat is 1.0), and the memory per gathered entry (one list entry:
// a linked set under a table lock, a record under record locks).
//
// Usage: purge_bench [--full]   (--full also runs the interleaved case at 500,000 records
// and the chain at 100,000 deep, which take long while their cost is not flat)
//        purge_bench CASE RECORDS  (one case, e.g. "record lock" 50000: for profiling)
// With PURGE_BENCH_PERF_CTL naming the control FIFO of `perf record --control=fifo:...
// -D -1`, only the purge itself is recorded.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "farm_tree.h"
#include "purge/cascora.h"
#include "rt/rt.h"

// The C++ heap in use and its peak, counted over every allocation of the process (the engine's
// and the library's; SQLite allocates through malloc, so its page cache is not in it).
namespace {
std::size_t gHeapInUse = 0;
std::size_t gHeapPeak = 0;
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  gHeapInUse += malloc_usable_size(p);
  if (gHeapInUse > gHeapPeak) gHeapPeak = gHeapInUse;
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  gHeapInUse -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using farmtree::Clock;

using farmtree::kChainDefinitions;
using farmtree::kPerAnimal;
using farmtree::kPortions;
using farmtree::seconds;
using farmtree::Silent;

enum class Case { TableLock, RecordLock, Interleaved, Chain };

const char* caseName(Case c) {
  switch (c) {
    case Case::TableLock:
      return "table lock";
    case Case::RecordLock:
      return "record lock";
    case Case::Interleaved:
      return "interleaved";
    case Case::Chain:
      return "chain";
  }
  return "";
}

// A plain SQLite connection of the bench's own (setup and the native side).
class Db {
 public:
  explicit Db(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~Db() {
    for (auto& [sql, st] : prepared_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  bool exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s: %s\n", err ? err : "?", sql.substr(0, 120).c_str());
    sqlite3_free(err);
    return false;
  }
  // Runs a prepared statement: "" binds a blank, "#N" the integer N, anything else text.
  bool run(const std::string& sql, const std::vector<std::string>& args) {
    sqlite3_stmt*& st = prepared_[sql];
    if (st == nullptr && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db_));
      return false;
    }
    sqlite3_reset(st);
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].empty())
        sqlite3_bind_null(st, static_cast<int>(i + 1));
      else if (args[i][0] == '#')
        sqlite3_bind_int64(st, static_cast<int>(i + 1), std::atoll(args[i].c_str() + 1));
      else
        sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db_));
    return false;
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        r.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> prepared_;
};

// The engine's stored catalog: each table's SQL name, its fields in order, and its
// constraints as (detail fields, master table, master fields).
struct StoredTable {
  std::string sqlName;
  std::vector<std::string> fields;
  struct Ref {
    std::vector<std::string> detail, master;
    std::string masterTable;
  };
  std::vector<Ref> refs;
};

std::vector<std::string> names(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string n;
  while (std::getline(in, n, ',')) {
    n.erase(0, n.find_first_not_of(' '));
    n.erase(n.find_last_not_of(' ') + 1);
    out.push_back(n);
  }
  return out;
}

std::map<std::string, StoredTable> storedCatalog(Db& db, const std::string& schema) {
  std::map<std::string, StoredTable> out;
  for (const auto& r : db.rows("SELECT tid, definition FROM " + schema + "._dbkit_catalog")) {
    std::stringstream in(r[1]);
    std::string line, name;
    StoredTable t;
    t.sqlName = "t" + r[0];
    while (std::getline(in, line)) {
      std::stringstream words(line);
      std::string w;
      words >> w;
      if (w == "table") {
        words >> name;
      } else if (w == "field") {
        words >> w;
        t.fields.push_back(w);
      } else if (w == "refint") {
        // refint NAME (d1, d2) references MASTER (m1, m2)
        const auto a = line.find('('), b = line.find(')');
        const auto c = line.find('(', b), d = line.find(')', c);
        StoredTable::Ref ref;
        ref.detail = names(line.substr(a + 1, b - a - 1));
        ref.master = names(line.substr(c + 1, d - c - 1));
        std::stringstream m(line.substr(line.find("references") + 10));
        m >> ref.masterTable;
        t.refs.push_back(ref);
      }
    }
    out[name] = t;
  }
  return out;
}

std::string columnOf(const StoredTable& t, const std::string& field) {
  for (std::size_t i = 0; i < t.fields.size(); ++i)
    if (t.fields[i] == field) return "\"c" + std::to_string(i + 1) + "\"";
  return "?";
}

std::string columns(const StoredTable& t, const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : ", ") + columnOf(t, f);
  return out;
}

// Copies the engine's tables of `dir` into native.sqlite: the same tables, columns and
// indexes, every constraint a foreign key ON DELETE CASCADE, the same pragmas.
bool makeNativeCopy(const std::string& dir, std::map<std::string, StoredTable>& catalog) {
  Db db(dir + "/native.sqlite");
  if (!db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL") ||
      !db.exec("ATTACH DATABASE '" + dir + "/tables.sqlite' AS src")) {
    return false;
  }
  catalog = storedCatalog(db, "src");
  for (const auto& [name, t] : catalog) {
    const auto sql = db.rows("SELECT sql FROM src.sqlite_master WHERE type = 'table' AND name = '" +
                             t.sqlName + "'");
    if (sql.empty()) return false;
    std::string create = sql[0][0];
    create.erase(create.rfind(')'));
    for (const auto& ref : t.refs) {
      const StoredTable& m = catalog[ref.masterTable];
      create += ", FOREIGN KEY (" + columns(t, ref.detail) + ") REFERENCES \"" + m.sqlName +
                "\" (" + columns(m, ref.master) + ") ON DELETE CASCADE";
    }
    create += ")";
    if (!db.exec(create) || !db.exec("INSERT INTO main.\"" + t.sqlName + "\" SELECT * FROM src.\"" +
                                     t.sqlName + "\"")) {
      return false;
    }
    for (const auto& ix : db.rows("SELECT sql FROM src.sqlite_master WHERE type = 'index' AND "
                                  "sql IS NOT NULL AND tbl_name = '" +
                                  t.sqlName + "'")) {
      if (!db.exec(ix[0])) return false;
    }
  }
  return db.exec("DETACH DATABASE src") && db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// SQLite's own cascade from the root record; false when SQLite refused it (its cascade
// recursion is bounded, so a deep chain is beyond it).
bool nativeDelete(const std::string& dir, const StoredTable& root, const std::string& keyValue,
                  double& elapsed) {
  Db db(dir + "/native.sqlite");
  db.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL");
  const auto start = Clock::now();
  const bool ok = db.exec("BEGIN") &&
                  db.run("DELETE FROM \"" + root.sqlName + "\" WHERE \"c1\" = ?1", {keyValue}) &&
                  db.exec("COMMIT");
  elapsed = seconds(start);
  if (!ok) db.exec("ROLLBACK");
  return ok;
}

// Fills the farm tables through SQL into the engine's own store (setup only: the engine reads
// them as any other session's commit).  With `interleaved` the other farm gets as many
// animals, each of its records stored right after the purged farm's.
bool fillFarms(const std::string& dir, int animals, bool interleaved) {
  Db db(dir + "/tables.sqlite");
  auto cat = storedCatalog(db, "main");
  auto ins = [&](const std::string& table, const std::vector<std::string>& v) {
    const StoredTable& t = cat[table];
    std::string cols, marks;
    for (std::size_t i = 0; i < v.size(); ++i) {
      cols += (i ? ", " : "") + std::string("\"c") + std::to_string(i + 1) + "\"";
      marks += i ? ", ?" : "?";
    }
    return db.run("INSERT INTO \"" + t.sqlName + "\" (" + cols + ") VALUES (" + marks + ")", v);
  };
  bool ok = db.exec("BEGIN") && ins("Farm", {"Big"}) && ins("Farm", {"Other"});
  const int otherAnimals = interleaved ? animals : 1;
  const std::vector<std::string> farms = {"Big", "Other"};
  for (int i = 0; ok && i < animals; ++i) {
    const std::string name = "animal" + std::to_string(i);
    for (const auto& farm : farms) {
      if (farm == "Other" && i >= otherAnimals) continue;
      ok = ok && ins("Animal", {farm, name});
    }
    for (const auto& farm : farms) {
      if (farm == "Other" && i >= otherAnimals) continue;
      ok = ok && ins("Feed", {farm, name, "Daily", "#2"});
    }
    for (int k = 0; ok && k < kPortions; ++k) {
      for (const auto& farm : farms) {
        if (farm == "Other" && i >= otherAnimals) continue;
        ok = ok && ins("Portion", {farm, name, "Daily", "#2", "food" + std::to_string(k)}) &&
             ins("FeedTime",
                 {farm, name, "Daily", "#2", "2026-01-01 0" + std::to_string(k) + ":00:00"});
      }
    }
  }
  return db.exec(ok ? "COMMIT" : "ROLLBACK") && ok;
}

// A chain: node 0 has no parent, node i is the child of node i-1.
bool fillChain(const std::string& dir, int depth) {
  Db db(dir + "/tables.sqlite");
  auto cat = storedCatalog(db, "main");
  const std::string sql =
      "INSERT INTO \"" + cat["Node"].sqlName + "\" (\"c1\", \"c2\") VALUES (?, ?)";
  bool ok = db.exec("BEGIN") && db.run(sql, {"0", ""});
  for (int i = 1; ok && i < depth; ++i)
    ok = db.run(sql, {std::to_string(i), std::to_string(i - 1)});
  return db.exec(ok ? "COMMIT" : "ROLLBACK") && ok;
}

// The records left in every table of a store.
long remaining(const std::string& path, const std::map<std::string, StoredTable>& catalog) {
  Db db(path);
  long n = 0;
  for (const auto& [name, t] : catalog)
    n += std::atol(db.rows("SELECT count(*) FROM \"" + t.sqlName + "\"")[0][0].c_str());
  return n;
}

struct Figures {
  bool ok = false;
  double purge = 0;
  bool nativeOk = false;
  double native = 0;
  long entries = 0;      // list entries the purge gathered
  double peakBytes = 0;  // growth of the process's peak resident memory during the purge
  double heapBytes = 0;  // the C++ heap's peak during the purge over what was in use before it
};

using farmtree::perfControl;
using farmtree::procBytes;

Figures run(Case kind, int records) {
  Figures out;
  char tmpl[] = "/tmp/purge_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const bool chain = kind == Case::Chain;
  const bool made =
      chain ? engine::admin::createTablesFromText(dir, kChainDefinitions, "bench", false)
            : engine::admin::createTables(dir, farmtree::kDefinitions, false);
  const int animals = records / kPerAnimal;
  std::map<std::string, StoredTable> catalog;
  if (!made ||
      !(chain ? fillChain(dir, records + 1) : fillFarms(dir, animals, kind == Case::Interleaved)) ||
      !makeNativeCopy(dir, catalog)) {
    fs::remove_all(dir);
    return out;
  }
  engine::settings::setWorkingDirectory(dir);
  engine::settings::setRecordLockLimit(records + 16);

  // Record locks: another session holds a record of another farm in every detail table, so
  // no table lock can be had.
  engine::session blocker;
  engine::database blockerDb;
  std::vector<engine::tCursor> held(4);
  if (kind == Case::RecordLock || kind == Case::Interleaved) {
    blocker.open("blocker");
    blockerDb.open(blocker);
    const char* tables[] = {"Animal", "Feed", "Portion", "FeedTime"};
    for (int i = 0; i < 4; ++i) {
      held[i].open(tables[i], blockerDb);
      held[i].setGenFilter({{"Farm", "\"Other\""}});
      held[i].home();
      held[i].edit();
      held[i].lockRecord();
    }
  }

  const std::string rootTable = chain ? "Node" : "Farm";
  const std::string rootKey = chain ? "0" : "Big";
  rt::library lb;
  engine::tCursor tc;
  if (!lb.open(std::string(DBKIT_RUN_DIR) + "/demo/Cascora") || !tc.open(rootTable) ||
      !tc.setGenFilter({{chain ? "Id" : "Name", "\"" + rootKey + "\""}}) || !tc.home()) {
    fs::remove_all(dir);
    return out;
  }
  const double rssBefore = farmtree::restartPeak();
  const std::size_t heapBefore = gHeapInUse;
  gHeapPeak = gHeapInUse;
  perfControl("enable");
  const auto start = Clock::now();
  out.ok = lb.call<purge::CascoraTCSig>("cascoraTC", tc, false, true);
  out.purge = seconds(start);
  perfControl("disable");
  out.peakBytes = procBytes("VmHWM") - rssBefore;
  out.heapBytes = static_cast<double>(gHeapPeak - heapBefore);
  // With table locks the farm's animals, and each animal's feeds, portions and feeding
  // times, are one linked set each; a chain's every record is a set of its own.  With record
  // locks every detail record is an entry.
  out.entries = kind == Case::TableLock ? 1 + 3L * animals : records;
  tc.close();
  held.clear();
  blocker.close();
  lb.close();

  out.nativeOk = nativeDelete(dir, catalog[rootTable], rootKey, out.native);
  // Both sides must have deleted the same records.
  if (out.ok && out.nativeOk) {
    const long left = remaining(dir + "/tables.sqlite", catalog);
    const long nativeLeft = remaining(dir + "/native.sqlite", catalog);
    if (left != nativeLeft) {
      std::fprintf(stderr, "%ld records left after the purge, %ld after the native cascade\n", left,
                   nativeLeft);
      out.ok = false;
    }
  }
  fs::remove_all(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
  Silent fe;
  rt::Runtime::instance().setFrontEnd(&fe);
  struct Plan {
    Case kind;
    std::vector<int> sizes;
  };
  std::vector<Plan> plans = {
      {Case::TableLock, {5000, 50000, 500000}},
      {Case::RecordLock, {5000, 50000, 500000}},
      {Case::Interleaved,
       full ? std::vector<int>{5000, 50000, 500000} : std::vector<int>{5000, 50000}},
      {Case::Chain,
       full ? std::vector<int>{1000, 5000, 20000, 100000} : std::vector<int>{1000, 5000, 20000}},
  };
  if (argc == 3) {  // one case, at the sizes given ("5000,50000")
    std::vector<int> sizes;
    for (const char* at = argv[2]; *at != '\0';) {
      char* end = nullptr;
      sizes.push_back(static_cast<int>(std::strtol(at, &end, 10)));
      at = *end == ',' ? end + 1 : end + std::strlen(end);
    }
    std::vector<Plan> one;
    for (const auto& p : plans)
      if (std::strcmp(caseName(p.kind), argv[1]) == 0) one.push_back({p.kind, sizes});
    plans = one;
  }
  std::printf("%-8s %-12s %9s %9s %10s %9s %7s %8s %9s %9s %9s %9s\n", "records", "secured by",
              "purge s", "native s", "purge us", "native us", "ratio", "flat", "entries", "B/entry",
              "marginal", "heap B/e");
  std::fflush(stdout);
  for (const auto& plan : plans) {
    double firstPerRecord = 0;
    Figures previous;  // the case's last size measured
    for (const int n : plan.sizes) {
      const Figures f = run(plan.kind, n);
      if (!f.ok) {
        std::printf("%-8d %-12s refused (see above)\n", n, caseName(plan.kind));
        std::fflush(stdout);
        continue;
      }
      const double perRec = f.purge / n * 1e6;
      if (firstPerRecord == 0) firstPerRecord = perRec;
      char native[32] = "-", nativeUs[32] = "-", ratio[32] = "-";
      if (f.nativeOk) {
        std::snprintf(native, sizeof native, "%.3f", f.native);
        std::snprintf(nativeUs, sizeof nativeUs, "%.2f", f.native / n * 1e6);
        std::snprintf(ratio, sizeof ratio, "%.2f", f.purge / f.native);
      }
      // What each further entry costs: the rise of the peak between this size and the last,
      // over the entries added, so that what the purge holds at any size (SQLite's page cache,
      // the tables' catalog) drops out.
      char marginal[32] = "-";
      if (previous.ok && f.entries > previous.entries) {
        std::snprintf(marginal, sizeof marginal, "%.0f",
                      (f.peakBytes - previous.peakBytes) /
                          static_cast<double>(f.entries - previous.entries));
      }
      const double entries = f.entries > 0 ? static_cast<double>(f.entries) : 1.0;
      std::printf("%-8d %-12s %9.3f %9s %10.2f %9s %7s %8.2f %9ld %9.0f %9s %9.0f\n", n,
                  caseName(plan.kind), f.purge, native, perRec, nativeUs, ratio,
                  perRec / firstPerRecord, f.entries, f.peakBytes / entries, marginal,
                  f.heapBytes / entries);
      previous = f;
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nratio: the purge's time over SQLite's own cascade of the same tree (\"-\": SQLite\n"
      "refuses a cascade that deep); flat: cost per record over the case's smallest size;\n"
      "B/entry: the rise of the peak resident memory over the list's entries; marginal: the\n"
      "rise between the case's last size and this one over the entries added; heap B/e: the\n"
      "peak of the engine's and the library's heap during the purge over the entries\n");
  return 0;
}
