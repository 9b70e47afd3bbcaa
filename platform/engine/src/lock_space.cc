#include "lock_space.h"

namespace engine::detail {

Status LockSpace::trySetAll(std::span<const Move> moves, bool& granted, std::size_t& refused) {
  granted = true;
  refused = 0;
  Status err;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const Move& m = moves[i];
    err = trySet(m.point, m.to, granted);
    // A move down never conflicts: a failure is tried once more.
    if (!err.ok() && m.to < m.from) err = trySet(m.point, m.to, granted);
    if (err.ok() && granted) continue;
    // Take back the moves made: moves down, never refused.  One that fails
    // leaves its point held higher than the books say until its next move;
    // the failure already in hand is what the caller hears.
    for (std::size_t j = 0; j < i; ++j) {
      bool ignored = false;
      (void)trySet(moves[j].point, moves[j].from, ignored);
    }
    granted = false;
    refused = i;
    return err;
  }
  return Status::OK();
}

Status LockSpace::trySetFirst(std::span<const std::span<const Move>> alternatives,
                              std::size_t& taken) {
  for (taken = 0; taken < alternatives.size(); ++taken) {
    bool granted = false;
    std::size_t refused = 0;
    Status st = trySetAll(alternatives[taken], granted, refused);
    if (!st.ok()) {
      taken = alternatives.size();
      return st;
    }
    if (granted) break;
  }
  return Status::OK();
}

Status LockSpace::tryRecords(int tid, std::span<const std::int64_t> rids, bool withGate,
                             bool& granted, std::size_t& refused, std::vector<bool>* present) {
  if (present) present->clear();
  std::vector<Move> moves;
  moves.reserve(rids.size() + 1);
  if (withGate) moves.push_back({LockPoint::gate(tid), Mode::Unlocked, Mode::Read});
  for (std::int64_t rid : rids)
    moves.push_back({LockPoint::record(tid, rid), Mode::Unlocked, Mode::Write});
  Status st = trySetAll(moves, granted, refused);
  if (withGate && !granted) refused = refused == 0 ? rids.size() : refused - 1;
  return st;
}

Status LockSpace::releaseRecords(int tid, std::span<const std::int64_t> rids) {
  std::vector<Move> moves;
  moves.reserve(rids.size());
  for (std::int64_t rid : rids)
    moves.push_back({LockPoint::record(tid, rid), Mode::Write, Mode::Unlocked});
  bool granted = false;
  std::size_t refused = 0;
  return trySetAll(moves, granted, refused);
}

}  // namespace engine::detail
