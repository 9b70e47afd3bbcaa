/*
 * Reads a cursor's record ids chunk by chunk and defines the value order they are checked against.
 * ensure() and readAll() loop on readMore(), which sets complete at the end of the records; when
 * keys are wanted, it also compares each record with the one before, across chunks.
 */
#include "row_window.h"

#include <algorithm>

namespace engine::detail {

Status RowWindow::readMore(RowStore& rows, const TableRef& t, const Filter& f,
                           std::vector<Row>* keys) {
  // Chunks run 64, 64, 128, 256: from the second on, each doubles the ids held.
  const std::size_t n = std::max<std::size_t>(64, ids.size());
  std::vector<std::int64_t> more;
  more.reserve(n);
  const std::size_t keysBefore = keys ? keys->size() : 0;
  ENGINE_RETURN_IF_ERROR(rows.window(t, f, ids.size(), n, more, keys));
  // Records come in key order.  A cursor that finds its place again by key
  // (keys wanted) checks it: in an index that gives them otherwise (damaged),
  // that search could go back and never end.
  if (ids.empty() || !keys) lastRid = 0;
  for (std::size_t i = 0; keys && i < more.size(); ++i) {
    const Row& key = (*keys)[keysBefore + i];
    if (lastRid != 0 && !after(key, more[i])) {
      return Err(peStorage, t.def->file + ": its index gives the records out of order: the table "
                                          "store is damaged (see tablectl check)");
    }
    lastKey = key;
    lastRid = more[i];
  }
  // Exactly 64 records fill the first chunk, so a second, empty one is needed to set complete.
  if (more.size() < n) complete = true;
  ids.append(more);
  return Status::OK();
}

// Equal keys fall back to the rid, strictly: after rid 5, rid 7 passes but 5 again does not.
bool RowWindow::after(const Row& key, std::int64_t rid) const {
  for (std::size_t i = 0; i < key.size() && i < lastKey.size(); ++i) {
    const int c = compareValues(key[i], lastKey[i]);
    if (c != 0) return c > 0;
  }
  return rid > lastRid;
}

// complete also ends the loop when i lies past the last record, so OK does not prove that ids has
// index i.
Status RowWindow::ensure(RowStore& rows, const TableRef& t, const Filter& f, std::size_t i) {
  while (ids.size() <= i && !complete) ENGINE_RETURN_IF_ERROR(readMore(rows, t, f, nullptr));
  return Status::OK();
}

Status RowWindow::readAll(RowStore& rows, const TableRef& t, const Filter& f) {
  while (!complete) ENGINE_RETURN_IF_ERROR(readMore(rows, t, f, nullptr));
  return Status::OK();
}

int compareValues(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.isBlank() || b.isBlank()) return a.isBlank() == b.isBlank() ? 0 : a.isBlank() ? -1 : 1;
  const bool an = a.kind() == K::Integer || a.kind() == K::Number || a.kind() == K::Logical;
  const bool bn = b.kind() == K::Integer || b.kind() == K::Number || b.kind() == K::Logical;
  if (an && bn) {
    if (a.kind() == K::Integer && b.kind() == K::Integer) {
      // The second comparison's bool serves as 0 for equal, 1 for greater.
      return a.asInteger() < b.asInteger() ? -1 : a.asInteger() > b.asInteger();
    }
    return a.asNumber() < b.asNumber() ? -1 : a.asNumber() > b.asNumber();
  }
  if (an != bn) return an ? -1 : 1;  // numbers before texts
  int c = a.asString().compare(b.asString());
  return c < 0 ? -1 : c > 0;
}

}  // namespace engine::detail
