// Purging a generated farm tree through the Cascora library, against deleting the same
// records through SQLite directly.
//
// For each size (1,000, 10,000 and 100,000 detail records) and each way of securing them
// (table locks; record locks, with another session keeping table locks out and the record
// lock limit raised), the bench makes fresh tables in a temporary directory, fills them, and
// times one cascoraTC over the farm.  The same records are then put in a plain SQLite file
// and deleted bottom-up in one transaction.  It prints the cost per record of each and their
// ratio; the cost per record of the purge should stay flat as the tree grows.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "farm_tree.h"
#include "purge/cascora.h"
#include "rt/rt.h"

namespace {

namespace fs = std::filesystem;
using farmtree::Clock;

using farmtree::fillFarm;
using farmtree::kDefinitions;
using farmtree::kPerAnimal;
using farmtree::kPortions;
using farmtree::seconds;
using farmtree::Silent;

// The same records in plain SQLite, deleted bottom-up in one transaction.
double sqliteDelete(const std::string& dir, int animals) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/plain.sqlite").c_str(), &db);
  auto exec = [&](const std::string& sql) {
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  };
  exec("PRAGMA journal_mode=WAL");
  exec("CREATE TABLE farm(name TEXT PRIMARY KEY)");
  exec("CREATE TABLE animal(farm TEXT, name TEXT, PRIMARY KEY(farm, name))");
  exec(
      "CREATE TABLE feed(farm TEXT, name TEXT, frequency TEXT, no_per_freq INT, "
      "PRIMARY KEY(farm, name, frequency, no_per_freq))");
  // Keyed and indexed as the farm tables are, so the two sides keep the same indexes.
  exec(
      "CREATE TABLE portion(farm TEXT, name TEXT, frequency TEXT, no_per_freq INT, food TEXT, "
      "PRIMARY KEY(farm, name, frequency, no_per_freq, food))");
  exec("CREATE INDEX portion_feed ON portion(farm, name, no_per_freq, frequency)");
  exec(
      "CREATE TABLE feedtime(farm TEXT, name TEXT, frequency TEXT, no_per_freq INT, at TEXT, "
      "PRIMARY KEY(farm, name, frequency, no_per_freq, at))");
  exec("CREATE INDEX feedtime_feed ON feedtime(farm, name, no_per_freq, frequency)");
  exec("BEGIN");
  exec("INSERT INTO farm VALUES('Big')");
  for (int i = 0; i < animals; ++i) {
    const std::string n = "'animal" + std::to_string(i) + "'";
    exec("INSERT INTO animal VALUES('Big'," + n + ")");
    exec("INSERT INTO feed VALUES('Big'," + n + ",'Daily',2)");
    for (int k = 0; k < kPortions; ++k) {
      const std::string k2 = std::to_string(k);
      exec("INSERT INTO portion VALUES('Big'," + n + ",'Daily',2,'food" + k2 + "')");
      exec("INSERT INTO feedtime VALUES('Big'," + n + ",'Daily',2,'2026-01-01 0" + k2 + ":00:00')");
    }
  }
  exec("COMMIT");
  const auto start = Clock::now();
  exec("BEGIN");
  for (const char* t : {"feedtime", "portion", "feed", "animal", "farm"}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       (std::string("DELETE FROM ") + t + " WHERE " +
                        (std::string(t) == "farm" ? "name" : "farm") + " = ?1")
                           .c_str(),
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, "Big", -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  exec("COMMIT");
  const double elapsed = seconds(start);
  sqlite3_close(db);
  return elapsed;
}

struct Figures {
  double purge = 0, plain = 0;
  bool ok = false;
  long cursors = 0;      // cursors the purge gathered (one per linked set or per record)
  double peakBytes = 0;  // growth of the process's peak resident memory during the purge
};

// Resident memory from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
double procBytes(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::atof(line + n + 1);
  std::fclose(f);
  return kib * 1024;
}

// Makes the peak resident memory start again from the current one.
void resetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

Figures run(int detailRecords, bool recordLocks) {
  Figures out;
  char tmpl[] = "/tmp/purge_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  if (!engine::admin::createTables(dir, kDefinitions, false)) return out;
  engine::settings::setWorkingDirectory(dir);
  const int animals = detailRecords / kPerAnimal;
  if (!fillFarm("Big", animals) || !fillFarm("Other", 1)) return out;

  // Record locks: another session holds a record of another farm in every detail table, so
  // no table lock can be had.
  engine::session blocker;
  engine::database blockerDb;
  std::vector<engine::tCursor> held(4);
  if (recordLocks) {
    engine::settings::setRecordLockLimit(detailRecords + 16);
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

  rt::library lb;
  engine::tCursor tc;
  if (!lb.open(std::string(DBKIT_RUN_DIR) + "/demo/Cascora") || !tc.open("Farm") ||
      !tc.setGenFilter({{"Name", "\"Big\""}}) || !tc.home()) {
    return out;
  }
  malloc_trim(0);  // freed heap goes back first, so the purge's own growth shows in the peak
  resetPeak();
  const double rssBefore = procBytes("VmRSS");
  const auto start = Clock::now();
  out.ok = lb.call<purge::CascoraTCSig>("cascoraTC", tc, false, true);
  out.purge = seconds(start);
  out.peakBytes = procBytes("VmHWM") - rssBefore;
  // With table locks: the farm's animals, and each animal's feeds, portions and feeding times,
  // are one linked set each; with record locks every detail record has its own cursor.
  out.cursors = recordLocks ? detailRecords : 1 + 3L * animals;
  tc.close();
  held.clear();
  blocker.close();
  lb.close();

  out.plain = sqliteDelete(dir, animals);
  fs::remove_all(dir);
  return out;
}

}  // namespace

int main() {
  Silent fe;
  rt::Runtime::instance().setFrontEnd(&fe);
  std::printf("%-8s %-12s %10s %14s %14s %8s\n", "records", "secured by", "purge s", "purge us/rec",
              "sqlite us/rec", "ratio");
  struct Row {
    int n;
    bool recordLocks;
    Figures f;
  };
  std::vector<Row> rows;
  for (const bool recordLocks : {false, true}) {
    for (const int n : {1000, 10000, 100000}) {
      const Figures f = run(n, recordLocks);
      rows.push_back({n, recordLocks, f});
      if (!f.ok) {
        // The engine refused the locks (its lock file bounds one session's record
        // locks); the box above says why.
        std::printf("%-8d %-12s refused by the engine (see the box above)\n", n,
                    recordLocks ? "record lock" : "table lock");
        continue;
      }
      const double perRec = f.purge / n * 1e6;
      const double perPlain = f.plain / n * 1e6;
      std::printf("%-8d %-12s %10.3f %14.2f %14.2f %8.1f\n", n,
                  recordLocks ? "record lock" : "table lock", f.purge, perRec, perPlain,
                  perPlain > 0 ? perRec / perPlain : 0.0);
    }
  }
  // The same runs as rates, and the memory a gathered cursor costs at the purge's peak.
  std::printf("\n%-8s %-12s %12s %12s %8s %9s %10s %12s\n", "records", "secured by", "purge rec/s",
              "sqlite rec/s", "ratio", "cursors", "peak KiB", "B/cursor");
  for (const auto& r : rows) {
    if (!r.f.ok) continue;
    const double rate = r.n / r.f.purge, plainRate = r.f.plain > 0 ? r.n / r.f.plain : 0;
    std::printf("%-8d %-12s %12.0f %12.0f %8.1f %9ld %10.0f %12.0f\n", r.n,
                r.recordLocks ? "record lock" : "table lock", rate, plainRate,
                rate > 0 ? plainRate / rate : 0.0, r.f.cursors, r.f.peakBytes / 1024,
                r.f.cursors > 0 ? r.f.peakBytes / static_cast<double>(r.f.cursors) : 0.0);
  }
  return 0;
}
