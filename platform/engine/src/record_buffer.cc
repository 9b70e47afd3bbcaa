#include "record_buffer.h"

namespace engine::detail {

Status RecordBuffer::load(RowStore& rows, const TableRef& t, std::int64_t rid, bool& found) {
  // Straight into rec, whose room is reused record after record (the store
  // leaves it untouched when the record is gone).
  ENGINE_RETURN_IF_ERROR(rows.read(t, rid, rec, found));
  if (!found) return Status::OK();
  orig.clear();
  valid = true;
  return Status::OK();
}

bool RecordBuffer::keyChanged(int n) const {
  if (orig.empty()) return false;
  for (int i = 0; i < n; ++i) {
    if (!(rec[i] == orig[i])) return true;
  }
  return false;
}

}  // namespace engine::detail
