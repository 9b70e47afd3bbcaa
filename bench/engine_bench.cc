// Figures for the table engine's hot paths:
//   - open a cursor on a table the session already has open, place a link
//     filter, read cCount(1): what the purge does once per detail record;
//   - a full scan with atLast() and recNo() at every record, over tables of
//     growing size (time per record should stay flat);
//   - a record lock plus unlock, beside the raw lock system call pair.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "engine/engine.h"

namespace {

// The farm demo's own definitions.
const std::string kTables = std::string(DBKIT_SOURCE_DIR) + "/demo/farm.tables";

// A directory with `farms` farms of `perFarm` animals each, made once per size.
std::string tablesWith(int farms, int perFarm) {
  static std::map<std::pair<int, int>, std::string> made;
  auto& dir = made[{farms, perFarm}];
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/engine_bench_XXXXXX";
  dir = mkdtemp(tmpl);
  engine::admin::createTables(dir, kTables, false);
  engine::settings::setWorkingDirectory(dir);
  engine::session s = engine::session::defaultSession();
  engine::tCursor farm, animal;
  farm.open("Farm");
  animal.open("Animal");
  s.beginTransaction();
  for (int f = 0; f < farms; ++f) {
    std::string name = "Farm" + std::to_string(100000 + f);
    farm.insertRecord();
    farm.setField("Name", name);
    farm.postRecord();
    for (int a = 0; a < perFarm; ++a) {
      animal.insertRecord();
      animal.setField("Farm", name);
      animal.setField("Name", "Animal" + std::to_string(a));
      animal.postRecord();
    }
  }
  s.commitTransaction();
  if (animal.nRecords() != farms * perFarm || farm.nRecords() != farms) {
    std::fprintf(stderr, "engine_bench: could not fill %s: %s\n", dir.c_str(),
                 engine::errorMessage().c_str());
    std::exit(1);
  }
  return dir;
}

void BM_OpenFilterCount(benchmark::State& state) {
  engine::settings::setWorkingDirectory(tablesWith(2000, 5));
  engine::tCursor keepOpen;
  keepOpen.open("Animal");
  int f = 0;
  for (auto _ : state) {
    engine::tCursor tc;
    tc.open("Animal");
    tc.setGenFilter("FarmAnimals",
                    {{"Farm", "\"Farm" + std::to_string(100000 + f++ % 2000) + "\""}});
    benchmark::DoNotOptimize(tc.cCount(1));
  }
  state.SetLabel("open + link filter + cCount(1)");
}
BENCHMARK(BM_OpenFilterCount)->Unit(benchmark::kMicrosecond);

void BM_ScanAtLastRecNo(benchmark::State& state) {
  const int farms = static_cast<int>(state.range(0));
  engine::settings::setWorkingDirectory(tablesWith(farms, 0));
  engine::tCursor tc;
  tc.open("Farm");
  for (auto _ : state) {
    long sum = 0;
    tc.scan([&](engine::tCursor& c) {
      sum += c.recNo() + (c.atLast() ? 1 : 0);
      return engine::ScanStep::Loop;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * farms);
  state.SetLabel("per record: see items_per_second");
}
BENCHMARK(BM_ScanAtLastRecNo)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The first few records of a large table: must not cost the whole table.
void BM_FirstTenOfLarge(benchmark::State& state) {
  engine::settings::setWorkingDirectory(tablesWith(100000, 0));
  for (auto _ : state) {
    engine::tCursor tc;
    tc.open("Farm");
    for (int i = 0; i < 10; ++i) {
      benchmark::DoNotOptimize(tc.atLast());
      tc.nextRecord();
    }
  }
}
BENCHMARK(BM_FirstTenOfLarge)->Unit(benchmark::kMicrosecond);

void BM_RecordLockUnlock(benchmark::State& state) {
  engine::settings::setWorkingDirectory(tablesWith(1000, 0));
  engine::tCursor tc;
  tc.open("Farm");
  tc.home();
  for (auto _ : state) {
    tc.lockRecord();
    tc.unlockRecord();
  }
  state.SetLabel("engine lockRecord + unlockRecord");
}
BENCHMARK(BM_RecordLockUnlock)->Unit(benchmark::kMicrosecond);

// The same while the session already holds another record of the table (the
// gate byte is then held already, as during a purge or a probe run).
void BM_RecordLockUnlockBesideAnother(benchmark::State& state) {
  engine::settings::setWorkingDirectory(tablesWith(1000, 0));
  engine::tCursor other, tc;
  other.open("Farm");
  other.home();
  other.lockRecord();
  tc.open("Farm");
  tc.moveToRecord(2);
  for (auto _ : state) {
    tc.lockRecord();
    tc.unlockRecord();
  }
  state.SetLabel("engine lockRecord + unlockRecord, another lock held");
}
BENCHMARK(BM_RecordLockUnlockBesideAnother)->Unit(benchmark::kMicrosecond);

// The same while other sessions hold many record locks on scattered records of the table
// (every other record, four sessions), against the raw pair below on a file where no other
// lock is held.  Placing the held locks costs time in proportion to those already held.
void BM_RecordLockUnlockAmongMany(benchmark::State& state) {
  const int held = static_cast<int>(state.range(0));
  engine::settings::setWorkingDirectory(tablesWith(2 * held + 2, 0));
  engine::settings::setRecordLockLimit(held);
  std::vector<engine::session> sessions(4);
  std::vector<engine::database> dbs(4);
  std::vector<engine::tCursor> scans(4);
  std::vector<std::unique_ptr<engine::tCursor>> locks;
  for (int i = 0; i < 4; ++i) {
    sessions[i].open("holder" + std::to_string(i));
    dbs[i].open(sessions[i]);
    scans[i].open("Farm", dbs[i]);
    scans[i].home();
  }
  for (int n = 2; n <= 2 * held; n += 2) {
    engine::tCursor& scan = scans[(n / 2) % 4];
    scan.moveToRecord(n);
    auto c = std::make_unique<engine::tCursor>();
    if (!c->attach(scan) || !c->lockRecord()) {
      state.SkipWithError(("could not place the held locks: " + engine::errorMessage()).c_str());
      return;
    }
    locks.push_back(std::move(c));
  }
  engine::tCursor tc;
  tc.open("Farm");
  tc.moveToRecord(2 * held + 1);
  for (auto _ : state) {
    tc.lockRecord();
    tc.unlockRecord();
  }
  state.SetLabel("engine lockRecord + unlockRecord, " + std::to_string(held) +
                 " scattered record locks held by four other sessions");
  locks.clear();
  for (auto& s : sessions) s.close();
}
BENCHMARK(BM_RecordLockUnlockAmongMany)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_RawOfdLockUnlock(benchmark::State& state) {
  const std::string path = tablesWith(1000, 0) + "/raw.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct flock fl = {};
  fl.l_whence = SEEK_SET;
  fl.l_start = 12345;
  fl.l_len = 1;
  for (auto _ : state) {
    fl.l_type = F_WRLCK;
    fcntl(fd, F_OFD_SETLK, &fl);
    fl.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &fl);
  }
  close(fd);
  state.SetLabel("raw F_OFD_SETLK lock + unlock");
}
BENCHMARK(BM_RawOfdLockUnlock)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  engine::session::defaultSession().close();
  for (const auto& p : std::filesystem::directory_iterator("/tmp")) {
    if (p.path().filename().string().rfind("engine_bench_", 0) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(p.path(), ec);
    }
  }
  return 0;
}
