// The engine on a PostgreSQL server, against the server doing the same work
// itself, in the same run:
//   lock         a record lock plus unlock through a cursor, against the raw
//                pg_try_advisory_lock / pg_advisory_unlock pair on one connection;
//   among        the same while four other sessions hold 100,000 record locks on
//                scattered records of the table (every other one), against the raw
//                pair with no other lock held;
//   a purge through the Cascora library, against the server's own ON DELETE CASCADE
//   deleting the same tree from plain tables:
//   table        a farm tree, nobody else on the tables (every detail table gets a
//                table lock);
//   record       a farm tree while another session holds one record of another farm
//                in every detail table, so every detail record gets a record lock of
//                its own (the limit raised);
//   interleaved  the same, the other farm as big as the purged one and its records
//                stored between the purged ones, so the purged ids are not contiguous;
//   chain        a self-referencing table under table locks, each record the parent
//                of the next, purged from the first.
// Beside each purge: the round trips it made to the server ("trips"), its cost that
// does not shrink with a faster server; its cost per record over that of the case's
// smallest size ("flat"); and the rise of this process's peak resident memory over
// the list's entries ("B/entry").
// The server is the one DBKIT_BENCH_PGURL names, else a throw-away cluster
// started for the run (scripts/pgtest.sh) with room for the held locks.
// Usage: server_bench [lock|among|table|record|interleaved|chain]... [records]...
// (all cases, the standard sizes, when none is named; sizes given are every named
// case's, for "among" the locks held).
// With DBKIT_TRACE_TRIPS=1 each purge's round trips are framed by "=== purge N" and
// "=== end" lines on stderr.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/admin.h"
#include "farm_tree.h"
#include "purge/cascora.h"
#include "rt/rt.h"

namespace {

namespace fs = std::filesystem;
using farmtree::Clock;

using farmtree::insert;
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
  // The first field of the first row, "" when there is none.
  std::string value(const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    std::string v =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }
  // The first field of every row.
  bool column(const std::string& sql, std::vector<std::int64_t>& out) {
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    for (int i = 0; ok && i < PQntuples(r); ++i) out.push_back(std::atoll(PQgetvalue(r, i, 0)));
    PQclear(r);
    return ok;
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

constexpr int kPairs = 5000;

// One raw lock + unlock pair on a connection of its own, in microseconds.
double rawPairUs(const std::string& url) {
  Pg raw(url);
  const auto start = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    raw.params("SELECT pg_try_advisory_lock($1::int4, $2::int4)", {"77", "12345"});
    raw.params("SELECT pg_advisory_unlock($1::int4, $2::int4)", {"77", "12345"});
  }
  return seconds(start) / kPairs * 1e6;
}

// A lock + unlock pair through cursor `tc` (after one untimed pair: the first lock
// finds the table's key on the server), in microseconds.
double enginePairUs(engine::tCursor& tc) {
  tc.lockRecord();
  tc.unlockRecord();
  const auto start = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    tc.lockRecord();
    tc.unlockRecord();
  }
  return seconds(start) / kPairs * 1e6;
}

void printPair(const std::string& engineLine, double engineUs, double rawUs) {
  std::printf("%-46s %10.2f us\n", engineLine.c_str(), engineUs);
  std::printf("%-46s %10.2f us\n", "raw pg_try_advisory_lock + pg_advisory_unlock", rawUs);
  std::printf("%-46s %10.1f\n\n", "ratio", engineUs / rawUs);
}

void lockFigures(const std::string& url) {
  const std::string dir = serverDir(url, "bench_locks");
  engine::settings::setWorkingDirectory(dir);
  engine::tCursor tc;
  if (!engine::admin::createTablesFromText(dir, "table Farm\n  field Name alpha 25\n  key Name\n",
                                           "bench", true) ||
      !tc.open("Farm") || !insert(tc, {"Big"}) || !tc.home()) {
    std::printf("could not make the lock table: %s\n", engine::errorMessage().c_str());
    return;
  }
  const double engineUs = enginePairUs(tc);
  tc.close();
  printPair("engine lockRecord + unlockRecord (server)", engineUs, rawPairUs(url));
  fs::remove_all(dir);
}

// A record lock + unlock while four other sessions hold `held` record locks on every other
// record of the table (the lock taken on a record none of them holds), against the raw pair
// once they have let go of them.
void lockAmongFigures(const std::string& url, int held) {
  const std::string dir = serverDir(url, "bench_among");
  engine::settings::setWorkingDirectory(dir);
  engine::settings::setRecordLockLimit(held + 16);
  const int records = 2 * held + 2;
  // Filled and its ids read through SQL, as another session's commit would be (setup only:
  // 200,000 inserts through the engine take minutes, and a scan reads record by record).
  Pg pg(url);
  std::vector<std::int64_t> ids;  // in key order
  std::string table;
  if (!engine::admin::createTablesFromText(dir, "table Farm\n  field Name alpha 25\n  key Name\n",
                                           "bench", true) ||
      (table = "bench_among.t" + pg.value("SELECT tid FROM bench_among._dbkit_catalog")).empty() ||
      !pg.exec("INSERT INTO " + table + " (c1) SELECT 'Farm' || (1000000 + i) FROM " +
               "generate_series(0, " + std::to_string(records - 1) + ") i") ||
      !pg.exec("UPDATE bench_among._dbkit_state SET data_version = data_version + 1") ||
      !pg.column("SELECT rid FROM " + table + " ORDER BY c1", ids) ||
      static_cast<int>(ids.size()) != records) {
    std::printf("could not make the lock table: %s\n", engine::errorMessage().c_str());
    return;
  }
  std::vector<engine::session> sessions(4);
  std::vector<engine::database> dbs(4);
  std::vector<engine::tCursor> opened(4);
  std::vector<engine::recordLocks> holders(4);
  std::vector<std::vector<std::int64_t>> theirs(4);
  for (int n = 2; n <= 2 * held; n += 2) theirs[(n / 2) % 4].push_back(ids[n - 1]);
  for (int i = 0; i < 4; ++i) {
    bool ok = sessions[i].open("holder" + std::to_string(i)) && dbs[i].open(sessions[i]) &&
              opened[i].open("Farm", dbs[i]) && holders[i].open(opened[i]);
    // In steps of 10,000: a server takes so many in one round trip.
    for (std::size_t at = 0; ok && at < theirs[i].size(); at += 10000) {
      const auto from = theirs[i].begin() + static_cast<std::ptrdiff_t>(at);
      ok = holders[i].lockIds(std::vector<std::int64_t>(
          from,
          from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10000, theirs[i].size() - at))));
    }
    if (!ok) {
      std::printf("could not place the held locks: %s\n", engine::errorMessage().c_str());
      return;
    }
  }
  engine::tCursor tc;
  if (!tc.open("Farm") || !tc.moveToRecord(records - 1)) {
    std::printf("could not open the lock table: %s\n", engine::errorMessage().c_str());
    return;
  }
  const double engineUs = enginePairUs(tc);
  tc.close();
  // Let go of by id in one step each (a holder's close lets go of its locks one by one).
  for (int i = 0; i < 4; ++i) holders[i].unlock(theirs[i]);
  holders.clear();
  opened.clear();
  for (auto& s : sessions) s.close();
  printPair("engine lock + unlock, " + std::to_string(held) + " others held", engineUs,
            rawPairUs(url));
  fs::remove_all(dir);
}

enum class Tree { Farm, Interleaved, Chain };

struct PurgeCase {
  const char* name;  // on the command line
  const char* title;
  Tree tree;
  bool recordLocks;  // another session holds a record of the other farm in every detail table
  std::vector<int> sizes;
};

// The same tree in plain tables with ON DELETE CASCADE, deleted by the server; false when
// the server refuses the cascade (as one deeper than its stack allows would be).
bool cascadeDelete(const std::string& url, Tree tree, int records, double& elapsed) {
  Pg pg(url);
  pg.exec("SET client_min_messages = warning");
  pg.exec("DROP SCHEMA IF EXISTS bench_cascade CASCADE");
  pg.exec("CREATE SCHEMA bench_cascade");
  pg.exec("SET search_path = bench_cascade");
  std::string root = "DELETE FROM farm WHERE name = 'Big'";
  if (tree == Tree::Chain) {
    pg.exec(
        "CREATE TABLE node(id text PRIMARY KEY, parent text REFERENCES node ON DELETE CASCADE)");
    pg.exec("CREATE INDEX ON node (parent)");
    pg.exec(
        "INSERT INTO node SELECT i::text, CASE WHEN i > 0 THEN (i - 1)::text END "
        "FROM generate_series(0, " +
        std::to_string(records) + ") i");
    root = "DELETE FROM node WHERE id = '0'";
  } else {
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
              "FOREIGN KEY (farm, name, frequency, no_per_freq) REFERENCES feed ON DELETE "
              "CASCADE)");
      pg.exec(std::string("CREATE INDEX ON ") + t + " (farm, name, frequency, no_per_freq)");
    }
    // Interleaved: the other farm's records stored right after the purged farm's, as in
    // the engine's tables.
    const std::string farms =
        tree == Tree::Interleaved ? "(VALUES (1, 'Big'), (2, 'Other'))" : "(VALUES (1, 'Big'))";
    pg.exec("INSERT INTO farm SELECT f FROM " + farms + " v(o, f)");
    pg.exec("INSERT INTO animal SELECT f, 'animal' || i FROM generate_series(0, " +
            std::to_string(records / kPerAnimal - 1) + ") i, " + farms + " v(o, f) ORDER BY i, o");
    pg.exec("INSERT INTO feed SELECT farm, name, 'Daily', 2 FROM animal");
    for (const auto& [t, extra] : {std::pair{"portion", "'food'"}, std::pair{"feedtime", "'t'"}}) {
      pg.exec(std::string("INSERT INTO ") + t + " SELECT f, 'animal' || i, 'Daily', 2, " + extra +
              " || k FROM generate_series(0, " + std::to_string(records / kPerAnimal - 1) +
              ") i, generate_series(0, 3) k, " + farms + " v(o, f) ORDER BY i, k, o");
    }
  }
  // Its own tables only: on a server DBKIT_BENCH_PGURL names, a plain ANALYZE would go
  // through every table of the database.
  pg.exec(tree == Tree::Chain ? "ANALYZE node" : "ANALYZE farm, animal, feed, portion, feedtime");
  const auto start = Clock::now();
  const bool ok = pg.exec(root);
  elapsed = seconds(start);
  pg.exec("DROP SCHEMA bench_cascade CASCADE");
  return ok;
}

// The records left in the working directory's tables.
long remaining(bool chain) {
  long n = 0;
  for (const char* t :
       chain ? std::vector<const char*>{"Node"}
             : std::vector<const char*>{"Farm", "Animal", "Feed", "Portion", "FeedTime"}) {
    engine::tCursor tc;
    if (!tc.open(t)) return -1;
    n += tc.nRecords();
  }
  return n;
}

void purgeFigures(const std::string& url, const PurgeCase& pc) {
  std::printf("%s\n", pc.title);
  std::printf("%-8s %10s %14s %14s %8s %8s %8s %8s %9s\n", "records", "purge s", "purge us/rec",
              "cascade us/rec", "ratio", "flat", "trips", "B/entry", "marginal");
  const bool chain = pc.tree == Tree::Chain;
  double firstPerRecord = 0;
  long lastEntries = 0;  // the case's last size measured
  double lastPeak = 0;
  for (const int n : pc.sizes) {
    const std::string dir =
        serverDir(url, std::string("bench_") + pc.name + "_" + std::to_string(n));
    auto skip = [&](const char* what) {
      std::printf("%-8d %s: %s\n", n, what, engine::errorMessage().c_str());
      fs::remove_all(dir);
    };
    if (!(chain
              ? engine::admin::createTablesFromText(dir, farmtree::kChainDefinitions, "bench", true)
              : engine::admin::createTables(dir, farmtree::kDefinitions, true))) {
      skip("could not make the tables");
      continue;
    }
    engine::settings::setWorkingDirectory(dir);
    const int animals = n / kPerAnimal;
    // A chain of n + 1: the root and n records that depend on it.
    const bool filled = chain ? farmtree::fillChain(n + 1)
                        : pc.tree == Tree::Interleaved
                            ? farmtree::fillFarms({{"Big", animals}, {"Other", animals}})
                            : farmtree::fillFarm("Big", animals) && farmtree::fillFarm("Other", 1);
    if (!filled) {
      skip("could not fill the tables");
      continue;
    }
    engine::settings::setRecordLockLimit(n + 16);
    engine::session blocker;
    engine::database blockerDb;
    std::vector<engine::tCursor> held(pc.recordLocks ? 4 : 0);
    if (pc.recordLocks) {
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
    if (!lb.open(std::string(DBKIT_RUN_DIR) + "/demo/Cascora") ||
        !tc.open(chain ? "Node" : "Farm") ||
        !tc.setGenFilter({{chain ? "Id" : "Name", chain ? "\"0\"" : "\"Big\""}}) || !tc.home()) {
      skip("could not start");
      continue;
    }
    const unsigned long long tripsBefore = engine::admin::serverRoundTrips();
    const bool trace = std::getenv("DBKIT_TRACE_TRIPS") != nullptr;
    if (trace) std::fprintf(stderr, "=== purge %d\n", n);
    const double rssBefore = farmtree::restartPeak();
    farmtree::perfControl("enable");
    const auto start = Clock::now();
    const bool ok = lb.call<purge::CascoraTCSig>("cascoraTC", tc, false, true);
    const double purge = seconds(start);
    farmtree::perfControl("disable");
    const double peakBytes = farmtree::procBytes("VmHWM") - rssBefore;
    if (trace) std::fprintf(stderr, "=== end\n");
    const unsigned long long trips = engine::admin::serverRoundTrips() - tripsBefore;
    tc.close();
    held.clear();
    blocker.close();
    lb.close();
    // What the purge must have left: the other farm whole (as in the cascade's tables).
    const long expected = chain                          ? 0
                          : pc.tree == Tree::Interleaved ? 1L + kPerAnimal * animals
                                                         : 1 + kPerAnimal;
    if (ok && remaining(chain) != expected) {
      std::printf("%-8d %ld records left, not %ld\n", n, remaining(chain), expected);
      fs::remove_all(dir);
      continue;
    }
    double cascade = 0;
    const bool cascadeOk = cascadeDelete(url, pc.tree, n, cascade);
    fs::remove_all(dir);
    if (!ok) {
      std::printf("%-8d refused (see the box above)\n", n);
      continue;
    }
    // The list's entries: under table locks the farm's animals, and each animal's feeds,
    // portions and feeding times, are one linked set each, a chain's every record one of
    // its own; under record locks every detail record is one.
    const long entries = pc.recordLocks || chain ? n : 1 + 3L * animals;
    const double perRec = purge / n * 1e6;
    if (firstPerRecord == 0) firstPerRecord = perRec;
    char perCascade[32] = "-", ratio[32] = "-";
    if (cascadeOk) {
      std::snprintf(perCascade, sizeof perCascade, "%.2f", cascade / n * 1e6);
      std::snprintf(ratio, sizeof ratio, "%.1f", purge / cascade);
    }
    // What each further entry costs: the rise of the peak from the last size to this one over
    // the entries added, so that what the purge holds at any size drops out.
    char marginal[32] = "-";
    if (lastEntries > 0 && entries > lastEntries) {
      std::snprintf(marginal, sizeof marginal, "%.0f",
                    (peakBytes - lastPeak) / static_cast<double>(entries - lastEntries));
    }
    lastEntries = entries;
    lastPeak = peakBytes;
    std::printf("%-8d %10.3f %14.2f %14s %8s %8.2f %8llu %8.0f %9s\n", n, purge, perRec, perCascade,
                ratio, perRec / firstPerRecord, trips, peakBytes / static_cast<double>(entries),
                marginal);
    std::fflush(stdout);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases;
  std::vector<int> sizes;
  const std::vector<std::string> known = {"lock",   "among",       "table",
                                          "record", "interleaved", "chain"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (std::find(known.begin(), known.end(), a) != known.end()) {
      cases.push_back(a);
    } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos &&
               a.size() < 9) {
      sizes.push_back(std::stoi(a));
    } else {
      std::fprintf(stderr,
                   "usage: server_bench [lock|among|table|record|interleaved|chain]... "
                   "[records]...\n");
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
    // Room in the server's lock table for the 100,000 locks held by others (and the
    // purges' own 50,000) beside whatever else the cluster serves.
    if (std::getenv("PGTEST_SERVER_OPTIONS") == nullptr)
      setenv("PGTEST_SERVER_OPTIONS", "-c max_locks_per_transaction=1024", 1);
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
  if (wanted("among"))
    for (const int held : sizes.empty() ? std::vector<int>{100000} : sizes)
      lockAmongFigures(url, held);
  const std::vector<PurgeCase> purges = {
      {"table", "purge under table locks", Tree::Farm, false, {1000, 5000, 50000, 500000}},
      {"record", "purge under record locks", Tree::Farm, true, {1000, 5000, 50000}},
      {"interleaved",
       "purge under record locks, interleaved ids",
       Tree::Interleaved,
       true,
       {1000, 5000, 50000}},
      {"chain",
       "purge of a self-referencing chain under table locks",
       Tree::Chain,
       false,
       {1000, 5000, 20000, 100000}},
  };
  for (PurgeCase pc : purges) {
    if (!wanted(pc.name)) continue;
    if (!sizes.empty()) pc.sizes = sizes;
    purgeFigures(url, pc);
  }
  std::printf(
      "ratio: the engine's time over the server's own (\"-\": the server refuses a cascade\n"
      "that deep); flat: cost per record over the case's smallest size; trips: round trips\n"
      "to the server; B/entry: the rise of this process's peak resident memory during the\n"
      "purge over the list's entries; marginal: its rise from the case's last size to this\n"
      "one over the entries added\n");
  engine::session::defaultSession().close();
  if (!std::getenv("DBKIT_BENCH_PGURL")) std::system((script + " stop " + state).c_str());
  return 0;
}
