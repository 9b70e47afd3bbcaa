// What the purge benchmarks share: the farm demo's tables filled with one
// large farm (or two, one's records stored between the other's), a
// self-referencing chain, a front end that answers Yes and keeps quiet, and the
// process's resident memory.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "rt/rt.h"

namespace farmtree {

using Clock = std::chrono::steady_clock;

// The farm demo's own definitions.
inline const std::string kDefinitions = std::string(DBKIT_SOURCE_DIR) + "/demo/farm.tables";

// Each animal brings ten detail records: itself, one feed, four portions, four feeding times.
constexpr int kPerAnimal = 10;
constexpr int kPortions = 4;

// A self-referencing table: the chain's every record is the parent of the next.
inline const char* kChainDefinitions = R"(
table Node
  field Id alpha 10
  field Parent alpha 10
  key Id
  refint NodeParent (Parent) references Node (Id)
)";

class Silent : public rt::FrontEnd {
 public:
  std::string box(rt::BoxKind kind, const std::string&, const std::string& text) override {
    if (kind == rt::BoxKind::Question || kind == rt::BoxKind::YesNoCancel) return "Yes";
    std::fprintf(stderr, "box: %s\n", text.c_str());  // why a purge was refused
    return "OK";
  }
  void showErrors(const std::vector<engine::ErrorEntry>& e) override {
    for (auto& x : e) std::fprintf(stderr, "error %d %s\n", x.code, x.message.c_str());
  }
  void status(const std::string&) override {}
  void formChanged(rt::Form&, rt::FormChange) override {}
};

inline double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

inline bool insert(engine::tCursor& tc, const std::vector<engine::Value>& values) {
  if (!tc.insertRecord()) return false;
  const auto fields = tc.fields();
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!tc.setField(fields[i].name, values[i])) return false;
  return tc.postRecord() && tc.endEdit();
}

// Farms of so many animals each, with their feeds, portions and feeding times, in the
// working directory's tables, in one transaction.  With more than one farm their records are
// interleaved: each farm's animal i, feed, portion k and feeding time k is stored right after
// the farm before it's (a farm with fewer animals is left out once it has them all).
inline bool fillFarms(const std::vector<std::pair<std::string, int>>& farms) {
  engine::tCursor f, a, fd, p, t;
  if (!f.open("Farm") || !a.open("Animal") || !fd.open("Feed") || !p.open("Portion") ||
      !t.open("FeedTime")) {
    return false;
  }
  int most = 0;
  for (const auto& [farm, animals] : farms) most = std::max(most, animals);
  engine::session s = engine::session::defaultSession();
  s.beginTransaction();
  bool ok = true;
  for (const auto& [farm, animals] : farms) ok = ok && insert(f, {farm});
  for (int i = 0; ok && i < most; ++i) {
    const std::string name = "animal" + std::to_string(i);
    for (const auto& [farm, animals] : farms)
      if (i < animals) ok = ok && insert(a, {farm, name});
    for (const auto& [farm, animals] : farms)
      if (i < animals) ok = ok && insert(fd, {farm, name, "Daily", 2});
    for (int k = 0; ok && k < kPortions; ++k) {
      for (const auto& [farm, animals] : farms) {
        if (i >= animals) continue;
        ok = ok && insert(p, {farm, name, "Daily", 2, "food" + std::to_string(k)}) &&
             insert(t, {farm, name, "Daily", 2,
                        engine::Value("2026-01-01 0" + std::to_string(k) + ":00:00")});
      }
    }
  }
  return s.commitTransaction() && ok;
}

// One farm of `animals` animals, as above.
inline bool fillFarm(const std::string& farm, int animals) { return fillFarms({{farm, animals}}); }

// A chain of `depth` records in the working directory's Node table (kChainDefinitions), in
// one transaction: record "0" has no parent, record i is the child of record i-1.
inline bool fillChain(int depth) {
  engine::tCursor n;
  if (!n.open("Node")) return false;
  engine::session s = engine::session::defaultSession();
  s.beginTransaction();
  bool ok = insert(n, {"0"});
  for (int i = 1; ok && i < depth; ++i) ok = insert(n, {std::to_string(i), std::to_string(i - 1)});
  return s.commitTransaction() && ok;
}

// Resident memory from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
inline double procBytes(const char* key) {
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

// Hands freed heap back and makes the peak resident memory start again from the current
// one, so that the peak's rise from here is what the work after it holds; gives the current.
inline double restartPeak() {
  malloc_trim(0);
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return procBytes("VmRSS");
}

// Turns perf's recording on or off, when it listens: PURGE_BENCH_PERF_CTL names the control
// FIFO of `perf record --control=fifo:... -D -1`, so that only the purge itself is recorded.
inline void perfControl(const char* command) {
  const char* fifo = std::getenv("PURGE_BENCH_PERF_CTL");
  if (fifo == nullptr) return;
  if (std::FILE* f = std::fopen(fifo, "w")) {
    std::fprintf(f, "%s\n", command);
    std::fclose(f);
  }
}

}  // namespace farmtree
