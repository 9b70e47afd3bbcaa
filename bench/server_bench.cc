// The engine on a PostgreSQL server, against the server doing the same work
// itself, in the same run:
//   - a record lock plus unlock through a cursor, against the raw
//     pg_try_advisory_lock / pg_advisory_unlock pair on one connection;
//   - a purge of a farm tree through the Cascora library, against the server's
//     own ON DELETE CASCADE deleting the same tree: under table locks (nobody
//     else on the tables), and under record locks (another session holds one
//     record of another farm in every detail table, so every detail record
//     gets a record lock of its own, the limit raised).
// Beside each purge, the round trips it made to the server ("trips"): its
// cost that does not shrink with a faster server.
// The server is the one DBKIT_BENCH_PGURL names, else a throw-away cluster
// started for the run (scripts/pgtest.sh).
// Usage: server_bench [lock|table|record]... [records]...  (all cases, the
// standard sizes, when none is named).  With DBKIT_TRACE_TRIPS=1 each purge's
// round trips are framed by "=== purge N" and "=== end" lines on stderr.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using farmtree::insert;
using farmtree::kDefinitions;
using farmtree::kPerAnimal;
using farmtree::seconds;
using farmtree::Silent;

// A directory whose tables are in a fresh schema on the server.
std::string serverDir(const std::string& url, const std::string& schema) {
  char tmpl[] = "/tmp/server_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/tables.server") << "url = " << url << "\nschema = " << schema << "\n";
  return dir;
}

struct Pg {
  PGconn* c;
  explicit Pg(const std::string& url) : c(PQconnectdb(url.c_str())) {}
  ~Pg() { PQfinish(c); }
  bool exec(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "server: %s", PQerrorMessage(c));
    }
    PQclear(r);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  bool params(const char* sql, const std::vector<std::string>& values) {
    std::vector<const char*> v;
    for (auto& s : values) v.push_back(s.c_str());
    PGresult* r = PQexecParams(c, sql, static_cast<int>(v.size()), nullptr, v.data(), nullptr,
                               nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
};

void lockFigures(const std::string& url) {
  const int n = 5000;
  const std::string dir = serverDir(url, "bench_locks");
  engine::settings::setWorkingDirectory(dir);
  engine::tCursor tc;
  if (!engine::admin::createTablesFromText(dir, "table Farm\n  field Name alpha 25\n  key Name\n",
                                           "bench", true) ||
      !tc.open("Farm") || !insert(tc, {"Big"}) || !tc.home()) {
    std::printf("could not make the lock table: %s\n", engine::errorMessage().c_str());
    return;
  }
  tc.lockRecord();  // the first lock finds the table's key on the server
  tc.unlockRecord();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    tc.lockRecord();
    tc.unlockRecord();
  }
  const double engineUs = seconds(start) / n * 1e6;
  tc.close();

  Pg raw(url);
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    raw.params("SELECT pg_try_advisory_lock($1::int4, $2::int4)", {"77", "12345"});
    raw.params("SELECT pg_advisory_unlock($1::int4, $2::int4)", {"77", "12345"});
  }
  const double rawUs = seconds(start) / n * 1e6;
  std::printf("%-46s %10.2f us\n", "engine lockRecord + unlockRecord (server)", engineUs);
  std::printf("%-46s %10.2f us\n", "raw pg_try_advisory_lock + pg_advisory_unlock", rawUs);
  std::printf("%-46s %10.1f\n\n", "ratio", engineUs / rawUs);
  fs::remove_all(dir);
}

// The same tree in plain tables with ON DELETE CASCADE, deleted by the server.
double cascadeDelete(const std::string& url, int animals) {
  Pg pg(url);
  pg.exec("SET client_min_messages = warning");
  pg.exec("DROP SCHEMA IF EXISTS bench_cascade CASCADE");
  pg.exec("CREATE SCHEMA bench_cascade");
  pg.exec("SET search_path = bench_cascade");
  pg.exec("CREATE TABLE farm(name text PRIMARY KEY)");
  pg.exec(
      "CREATE TABLE animal(farm text REFERENCES farm ON DELETE CASCADE, name text, "
      "PRIMARY KEY(farm, name))");
  pg.exec(
      "CREATE TABLE feed(farm text, name text, frequency text, no_per_freq int, "
      "PRIMARY KEY(farm, name, frequency, no_per_freq), "
      "FOREIGN KEY (farm, name) REFERENCES animal ON DELETE CASCADE)");
  for (const char* t : {"portion", "feedtime"}) {
    pg.exec(std::string("CREATE TABLE ") + t +
            "(farm text, name text, frequency text, no_per_freq int, extra text, "
            "FOREIGN KEY (farm, name, frequency, no_per_freq) REFERENCES feed ON DELETE CASCADE)");
    pg.exec(std::string("CREATE INDEX ON ") + t + " (farm, name, frequency, no_per_freq)");
  }
  pg.exec("INSERT INTO farm VALUES ('Big')");
  pg.exec("INSERT INTO animal SELECT 'Big', 'animal' || i FROM generate_series(0, " +
          std::to_string(animals - 1) + ") i");
  pg.exec("INSERT INTO feed SELECT farm, name, 'Daily', 2 FROM animal");
  pg.exec("INSERT INTO portion SELECT farm, name, 'Daily', 2, 'food' || k FROM animal, "
          "generate_series(0, 3) k");
  pg.exec("INSERT INTO feedtime SELECT farm, name, 'Daily', 2, 't' || k FROM animal, "
          "generate_series(0, 3) k");
  pg.exec("ANALYZE");
  const auto start = Clock::now();
  pg.exec("DELETE FROM farm WHERE name = 'Big'");
  const double elapsed = seconds(start);
  pg.exec("DROP SCHEMA bench_cascade CASCADE");
  return elapsed;
}

void purgeFigures(const std::string& url, bool recordLocks, const std::vector<int>& sizes) {
  std::printf("purge under %s\n", recordLocks ? "record locks" : "table locks");
  std::printf("%-8s %10s %14s %14s %8s %8s\n", "records", "purge s", "purge us/rec",
              "cascade us/rec", "ratio", "trips");
  for (const int n : sizes) {
    const std::string dir = serverDir(url, "bench_purge_" + std::to_string(n));
    if (!engine::admin::createTables(dir, kDefinitions, true)) {
      std::printf("%-8d could not make the tables: %s\n", n, engine::errorMessage().c_str());
      continue;
    }
    engine::settings::setWorkingDirectory(dir);
    const int animals = n / kPerAnimal;
    if (!fillFarm("Big", animals) || !fillFarm("Other", 1)) {
      std::printf("%-8d could not fill the tables: %s\n", n, engine::errorMessage().c_str());
      continue;
    }
    engine::settings::setRecordLockLimit(n + 16);
    // Record locks: another session holds a record of the other farm in every detail
    // table, so no table lock can be had.
    engine::session blocker;
    engine::database blockerDb;
    std::vector<engine::tCursor> held(recordLocks ? 4 : 0);
    if (recordLocks) {
      blocker.open("blocker");
      blockerDb.open(blocker);
      const char* tables[] = {"Animal", "Feed", "Portion", "FeedTime"};
      for (int i = 0; i < 4; ++i) {
        if (!held[i].open(tables[i], blockerDb) || !held[i].setGenFilter({{"Farm", "\"Other\""}}) ||
            !held[i].home() || !held[i].lockRecord()) {
          std::printf("%-8d could not lock the other farm: %s\n", n,
                      engine::errorMessage().c_str());
        }
      }
    }
    rt::library lb;
    engine::tCursor tc;
    if (!lb.open(std::string(DBKIT_RUN_DIR) + "/demo/Cascora") || !tc.open("Farm") ||
        !tc.setGenFilter({{"Name", "\"Big\""}}) || !tc.home()) {
      std::printf("%-8d could not start: %s\n", n, engine::errorMessage().c_str());
      continue;
    }
    const unsigned long long tripsBefore = engine::admin::serverRoundTrips();
    const bool trace = std::getenv("DBKIT_TRACE_TRIPS") != nullptr;
    if (trace) std::fprintf(stderr, "=== purge %d\n", n);
    const auto start = Clock::now();
    const bool ok = lb.call<purge::CascoraTCSig>("cascoraTC", tc, false, true);
    const double purge = seconds(start);
    if (trace) std::fprintf(stderr, "=== end\n");
    const unsigned long long trips = engine::admin::serverRoundTrips() - tripsBefore;
    tc.close();
    held.clear();
    blocker.close();
    lb.close();
    const double cascade = cascadeDelete(url, animals);
    if (!ok) {
      std::printf("%-8d refused (see the box above)\n", n);
      continue;
    }
    const double perRec = purge / n * 1e6, perCascade = cascade / n * 1e6;
    std::printf("%-8d %10.3f %14.2f %14.2f %8.1f %8llu\n", n, purge, perRec, perCascade,
                perRec / perCascade, trips);
    fs::remove_all(dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "lock" || a == "table" || a == "record") {
      cases.push_back(a);
    } else if (a.find_first_not_of("0123456789") == std::string::npos && a.size() < 9) {
      sizes.push_back(std::stoi(a));
    } else {
      std::fprintf(stderr, "usage: server_bench [lock|table|record]... [records]...\n");
      return 2;
    }
  }
  auto wanted = [&](const char* c) {
    return cases.empty() || std::find(cases.begin(), cases.end(), c) != cases.end();
  };
  std::string url = std::getenv("DBKIT_BENCH_PGURL") ? std::getenv("DBKIT_BENCH_PGURL") : "";
  const std::string state = std::string(DBKIT_BUILD_DIR) + "/pgbench";
  const std::string script = std::string(DBKIT_SOURCE_DIR) + "/scripts/pgtest.sh";
  if (url.empty()) {
    if (std::system((script + " start " + state + " >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "server_bench: could not start a throw-away cluster\n");
      return 1;
    }
    std::ifstream in(state + "/conninfo");
    std::getline(in, url);
  }
  Silent fe;
  rt::Runtime::instance().setFrontEnd(&fe);
  if (wanted("lock")) lockFigures(url);
  if (wanted("table")) {
    purgeFigures(url, false, sizes.empty() ? std::vector<int>{1000, 5000, 50000, 500000} : sizes);
    std::printf("\n");
  }
  if (wanted("record")) {
    purgeFigures(url, true, sizes.empty() ? std::vector<int>{1000, 5000, 50000} : sizes);
  }
  engine::session::defaultSession().close();
  if (!std::getenv("DBKIT_BENCH_PGURL")) std::system((script + " stop " + state).c_str());
  return 0;
}
