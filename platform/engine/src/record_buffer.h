// The record buffer: a cursor's copy of its current record, the changes not
// yet posted, and the new record being filled in.
#pragma once

#include <cstdint>
#include <vector>

#include "row_store.h"
#include "session_impl.h"
#include "status.h"

namespace engine::detail {

struct RecordBuffer {
  Row rec;            // the fields as the cursor shows them
  // As stored, when the record was read or posted; empty while rec is unchanged, so that a
  // record is held once (a purge holds thousands of cursors).  Read it through stored().
  Row orig;
  bool valid = false; // rec holds the current record as of `stamp`
  Stamp stamp;
  // The table's change mark taken just before the record was read
  // (LockSpace::changeMark); 0: none, the record is read again once locked.
  std::uint64_t changeMark = 0;
  bool dirty = false;  // rec has changes not yet posted
  bool isNew = false;  // rec is a new record, not stored yet
  std::int64_t ridBeforeNew = 0;  // where the cursor stood before insertRecord

  void clear() {
    valid = dirty = isNew = false;
    rec.clear();
    orig.clear();
  }
  const Row& stored() const { return orig.empty() ? rec : orig; }
  // Changes field pos of rec, keeping the stored record first.
  void change(int pos, Value v) {
    if (orig.empty()) orig = rec;
    rec[pos] = std::move(v);
  }
  void settle() { orig.clear(); }  // rec is now as stored
  void revert() {                  // rec back to as stored
    if (orig.empty()) return;
    rec = std::move(orig);
    orig.clear();
  }
  // Reads record rid into rec (as stored); found = false when it is gone.
  Status load(RowStore& rows, const TableRef& t, std::int64_t rid, bool& found);
  // True when the first n fields (the key) differ from the stored ones.
  bool keyChanged(int n) const;
  Row key(int n) const { return Row(rec.begin(), rec.begin() + n); }
};

}  // namespace engine::detail
