// The row window: which of a cursor's visible records it has read, in order,
// and where the cursor stands among them.
//
// The visible records (those the cursor's filter lets through, in key or
// insertion order) are read lazily through the row store, in chunks that
// double in size, so a scan, atLast() and recNo() during a scan cost time
// linear in the records visited, not in the table's size.  Every change made
// through the session, and every commit of another session (the store's data
// version), makes the window stale; the cursor then reads it again when it
// next needs a position.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "row_store.h"
#include "session_impl.h"
#include "status.h"

namespace engine::detail {

// The record ids read so far.  Shared between a cursor and the cursors
// attached to it until one of them reads on or starts over: a scan that
// attaches a cursor per record (the purge does) must not copy the ids read
// so far each time.
class RowIds {
 public:
  std::size_t size() const { return ids_ ? ids_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::int64_t operator[](std::size_t i) const { return (*ids_)[i]; }
  void clear() { ids_.reset(); }
  void append(const std::vector<std::int64_t>& more) {
    if (more.empty()) return;
    if (!ids_)
      ids_ = std::make_shared<std::vector<std::int64_t>>();
    else if (ids_.use_count() > 1)
      ids_ = std::make_shared<std::vector<std::int64_t>>(*ids_);
    ids_->insert(ids_->end(), more.begin(), more.end());
  }

 private:
  std::shared_ptr<std::vector<std::int64_t>> ids_;
};

struct RowWindow {
  RowIds ids;
  bool complete = false;  // every visible record's id is in `ids`
  bool located = false;   // `ids` and `pos` are valid as of `stamp`
  Stamp stamp;
  long pos = -1;  // index of the current record in `ids` (-1: none)
  Row lastKey;              // key and id of the last record read with its key
  std::int64_t lastRid = 0;  // (0: none)

  void clear() {
    ids.clear();
    complete = located = false;
    pos = -1;
  }
  // Reads the next chunk: as many ids as read so far, 64 at least.  With
  // `keys` non-null also each one's key fields.
  Status readMore(RowStore& rows, const TableRef& t, const Filter& f, std::vector<Row>* keys);
  // Reads until index `i` is read or every record is.
  Status ensure(RowStore& rows, const TableRef& t, const Filter& f, std::size_t i);
  Status readAll(RowStore& rows, const TableRef& t, const Filter& f);

 private:
  bool after(const Row& key, std::int64_t rid) const;  // comes after lastKey, lastRid
};

// Blank sorts first; texts by bytes; numbers numerically and before texts:
// the row stores' order (row_store.h).
int compareValues(const Value& a, const Value& b);

}  // namespace engine::detail
