// What the purge benchmarks share: the farm demo's tables filled with one
// large farm, and a front end that answers Yes and keeps quiet.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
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

// A farm of `animals` animals with their feeds, portions and feeding times, in the
// working directory's tables, in one transaction.
inline bool fillFarm(const std::string& farm, int animals) {
  engine::tCursor f, a, fd, p, t;
  if (!f.open("Farm") || !a.open("Animal") || !fd.open("Feed") || !p.open("Portion") ||
      !t.open("FeedTime")) {
    return false;
  }
  engine::session s = engine::session::defaultSession();
  s.beginTransaction();
  bool ok = insert(f, {farm});
  for (int i = 0; ok && i < animals; ++i) {
    const std::string name = "animal" + std::to_string(i);
    ok = insert(a, {farm, name}) && insert(fd, {farm, name, "Daily", 2});
    for (int k = 0; ok && k < kPortions; ++k) {
      ok = insert(p, {farm, name, "Daily", 2, "food" + std::to_string(k)}) &&
           insert(t, {farm, name, "Daily", 2,
                      engine::Value("2026-01-01 0" + std::to_string(k) + ":00:00")});
    }
  }
  return s.commitTransaction() && ok;
}

}  // namespace farmtree
