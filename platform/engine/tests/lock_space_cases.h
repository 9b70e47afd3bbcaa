// Cases that every lock space must answer alike, run by each store's test against two
// sessions' lock spaces on one directory.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "lock_space.h"

namespace enginetest {

// trySetFirst() on table tid, bob holding what each case gives him: the first list granted
// whole is made and no other, a list refused part way leaves nothing of itself held (not even
// a hold stacked on one the next list takes), every list refused leaves the holds as they
// were, and whoever refused them is the holder named.
inline void expectFirstListGrantedTaken(engine::detail::LockSpace& mine,
                                        engine::detail::LockSpace& bobs, int tid) {
  using engine::detail::LockKind;
  using engine::detail::LockPoint;
  using Mode = engine::detail::LockSpace::Mode;
  using Move = engine::detail::LockSpace::Move;
  const LockPoint open = LockPoint::open(tid), gate = LockPoint::gate(tid);
  const std::vector<Move> exclusive{{open, Mode::Unlocked, Mode::Write}},
      write{{open, Mode::Unlocked, Mode::Read}, {gate, Mode::Unlocked, Mode::Write}},
      plain{{open, Mode::Unlocked, Mode::Read}}, none{};
  // Can bob take p in mode m (and let go of it again)?  Only for points he does not hold.
  auto bobCan = [&](const LockPoint& p, Mode m) {
    bool granted = false;
    EXPECT_TRUE(bobs.trySet(p, m, granted).ok());
    bool ignored = false;
    if (granted) EXPECT_TRUE(bobs.trySet(p, Mode::Unlocked, ignored).ok());
    return granted;
  };
  struct Hold {
    LockPoint point;
    Mode mode;
    LockKind claim;
  };
  struct Case {
    const char* what;
    std::vector<Hold> bobHolds;
    std::vector<const std::vector<Move>*> lists;
    std::size_t taken;
  };
  const Case cases[] = {
      {"nobody: the first", {}, {&exclusive, &write, &plain}, 0},
      {"open: the second", {{open, Mode::Read, LockKind::Open}}, {&exclusive, &write, &plain}, 1},
      {"a write under way: the first refused part way",
       {{open, Mode::Read, LockKind::Open}, {gate, Mode::Read, LockKind::Writing}},
       {&write, &plain},
       1},
      {"Exclusive: none", {{open, Mode::Write, LockKind::Exclusive}}, {&write, &plain}, 2},
      {"Exclusive: an empty list", {{open, Mode::Write, LockKind::Exclusive}}, {&plain, &none}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> claims;
    for (const Hold& h : c.bobHolds) {
      int claim = -1;
      ASSERT_TRUE(bobs.publish(h.claim, tid, 0, claim).ok());
      claims.push_back(claim);
      bool granted = false;
      ASSERT_TRUE(bobs.trySet(h.point, h.mode, granted).ok() && granted);
    }
    std::vector<std::span<const Move>> lists;
    for (const auto* l : c.lists) lists.push_back(*l);
    std::size_t taken = 99;
    ASSERT_TRUE(mine.trySetFirst(lists, taken).ok());
    EXPECT_EQ(taken, c.taken);
    if (taken == lists.size()) {
      std::optional<engine::detail::Holder> h;
      ASSERT_TRUE(mine.findHolder({LockKind::Exclusive}, tid, 0, h).ok());
      ASSERT_TRUE(h);
      EXPECT_EQ(h->user, "bob");
    }
    // What the list taken holds keeps bob out, and letting go of it lets him in again.
    if (taken < lists.size() && c.lists[taken] == &exclusive)
      EXPECT_FALSE(bobCan(open, Mode::Read));
    if (taken < lists.size() && c.lists[taken] == &write) EXPECT_FALSE(bobCan(gate, Mode::Read));
    if (taken < lists.size()) {
      std::vector<Move> back;
      for (const Move& m : lists[taken]) back.push_back({m.point, m.to, m.from});
      bool granted = false;
      std::size_t refused = 0;
      ASSERT_TRUE(mine.trySetAll(back, granted, refused).ok() && granted);
    }
    for (std::size_t i = c.bobHolds.size(); i-- > 0;) {
      bool granted = false;
      ASSERT_TRUE(bobs.trySet(c.bobHolds[i].point, Mode::Unlocked, granted).ok());
      ASSERT_TRUE(bobs.withdraw(claims[i]).ok());
    }
    EXPECT_TRUE(bobCan(open, Mode::Write));
    EXPECT_TRUE(bobCan(gate, Mode::Write));
  }
}

}  // namespace enginetest
