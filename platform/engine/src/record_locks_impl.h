// The inner holder of record locks without a cursor (engine/record_locks.h).
//
// It keeps its table open through a cursor of its own, which also reads a
// record to check that it exists; the locks themselves are the session's
// books (SessionImpl::records) with this holder as their owner, so every
// rule of a cursor's lock holds for them unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cursor_impl.h"
#include "status.h"

namespace engine::detail {

class RecordLocksImpl {
 public:
  RecordLocksImpl() = default;
  ~RecordLocksImpl() { (void)close(); }
  RecordLocksImpl(const RecordLocksImpl&) = delete;
  RecordLocksImpl& operator=(const RecordLocksImpl&) = delete;

  Status open(CursorImpl& on);
  Status close();  // every lock released; the first failure reported
  bool isOpen() const { return table_.isOpen(); }
  const std::string& tableName() const { return table_.tableName(); }

  Status lock(CursorImpl& at, std::int64_t& rid);
  Status lock(std::int64_t rid);
  Status lockAll(CursorImpl& set, std::vector<std::int64_t>& locked);
  Status lockIds(const std::vector<std::int64_t>& ids);
  Status unlock(std::int64_t rid);
  Status unlock(const std::vector<std::int64_t>& rids);
  bool holds(std::int64_t rid) const;
  std::int64_t count() const { return count_; }
  Status handTo(std::int64_t rid, CursorImpl& to);
  Status deleteIds(const std::vector<std::int64_t>& ids, longInt& removed);

 private:
  Status sameTable(const CursorImpl& c) const;  // c is open on this table in this session

  CursorImpl table_;  // keeps the table open; never locks a record itself
  std::int64_t count_ = 0;
};

}  // namespace engine::detail
