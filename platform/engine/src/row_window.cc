#include "row_window.h"

#include <algorithm>

namespace engine::detail {

Status RowWindow::readMore(RowStore& rows, const TableRef& t, const Filter& f,
                           std::vector<Row>* keys) {
  const std::size_t n = std::max<std::size_t>(64, ids.size());
  std::vector<std::int64_t> more;
  more.reserve(n);
  ENGINE_RETURN_IF_ERROR(rows.window(t, f, ids.size(), n, more, keys));
  if (more.size() < n) complete = true;
  ids.append(more);
  return Status::OK();
}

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
      return a.asInteger() < b.asInteger() ? -1 : a.asInteger() > b.asInteger();
    }
    return a.asNumber() < b.asNumber() ? -1 : a.asNumber() > b.asNumber();
  }
  if (an != bn) return an ? -1 : 1;  // numbers before texts
  int c = a.asString().compare(b.asString());
  return c < 0 ? -1 : c > 0;
}

}  // namespace engine::detail
