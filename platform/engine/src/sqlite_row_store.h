// The embedded row store: each directory's tables in one SQLite file beside
// them ("tables.sqlite"), and the session's connection an in-memory database
// to which every directory it uses is ATTACHed, so that one transaction spans
// them all.  The connection's own main database holds the private rows.
//
// Storage.  Table t<tid> has an integer rid (AUTOINCREMENT, so ids are never
// reused) and one untyped column c<N> per field; a keyed table has a unique
// index on its key, and every secondary index and constraint has an index
// of its own.  The catalog is the table _dbkit_catalog (one row per table:
// its tid, creation order and canonical definition text).  A directory's
// catalog is cached per process and re-read when SQLite's schema version
// moves.  The lock file beside the store ("tables.lock") is the directory's
// lock space (ofd_lock_space.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "row_store.h"
#include "sql.h"

namespace engine::detail {

class SqliteRowStore : public RowStore {
 public:
  static Status open(std::unique_ptr<RowStore>& out);
  ~SqliteRowStore() override;

  bool serves(const std::string& dir) const override;
  Status attach(const std::string& dir, StoreDir*& out) override;
  Status detach(StoreDir* d) override;
  int attachedCount() const override { return static_cast<int>(dirs_.size()); }
  int attachLimit() const override { return 8; }  // SQLite attaches ten at most
  Status catalog(StoreDir& d, std::shared_ptr<const Catalog>& out) override;
  std::int64_t dataVersion(StoreDir& d) override;

  Status window(const TableRef& t, const Filter& f, std::size_t offset, std::size_t limit,
                std::vector<std::int64_t>& rids, std::vector<Row>* keys) override;
  Status readAll(const TableRef& t, const Filter& f, bool ordered,
                 std::vector<std::pair<std::int64_t, Row>>& out) override;
  Status read(const TableRef& t, std::int64_t rid, Row& out, bool& found) override;
  Status count(const TableRef& t, const Filter& f, int field, std::int64_t& out) override;
  Status exists(const TableRef& t, const std::vector<int>& fields,
                const std::vector<Value>& values, std::int64_t exceptRid, bool& found) override;

  Status insert(const TableRef& t, const Row& rec, std::int64_t& rid) override;
  Status update(const TableRef& t, std::int64_t rid, const Row& rec, bool& found) override;
  Status remove(const TableRef& t, std::int64_t rid, bool& found) override;
  Status removeAll(const TableRef& t, const Filter& f, std::int64_t& removed) override;

  Status linked(const TableRef& m, const std::vector<std::int64_t>& masters, const TableRef& d,
                const RefIntDef& ri, std::vector<std::int64_t>& rids,
                std::vector<std::uint32_t>& ends, std::vector<bool>* keyed) override;
  Status anyLinked(const TableRef& m, const std::vector<std::int64_t>& masters, const TableRef& d,
                   const RefIntDef& ri, const std::vector<std::int64_t>& except,
                   bool& found) override;
  Status removeIds(const TableRef& t, const std::vector<std::int64_t>& rids,
                   std::int64_t& removed) override;

  Status addPrivateRows(std::int64_t group, const std::vector<Row>& rows) override;
  Status dropPrivateRows(std::int64_t group) override;

  Status begin(bool write) override;
  bool othersShutOut() const override;
  Status commit() override;
  Status rollback() override;
  Status savepoint() override;
  Status releaseSavepoint() override;
  Status rollbackToSavepoint() override;

  Status openLocks(StoreDir& d, const Holder& self, std::unique_ptr<LockSpace>& out) override;

  Status defineTables(const std::string& dir, const Holder& self,
                      const CatalogPlanner& plan) override;
  Status verify(StoreDir& d, std::vector<std::string>& faults) override;

 private:
  class Dir;
  // The SQL texts of one table, made once per catalog: building them on every
  // read cost a scan a few per cent.
  struct TableSql {
    std::string from;         // d1.t5, or the private rows' table
    std::string columns;      // "c1", "c2", ...
    std::string order;        // "c1", rid
    std::string read;         // SELECT columns ... WHERE rid = ?
    std::string windowHead;   // SELECT rid, key columns FROM from
  };
  SqliteRowStore() = default;
  const TableSql& sqlOf(const TableRef& t);
  const std::string& from(const TableRef& t) { return sqlOf(t).from; }
  // " WHERE ..." for a filter, and its values bound from `first` on.
  static std::string where(const TableRef& t, const Filter& f);
  static int bindFilter(Stmt& q, const Filter& f, int first = 1);
  static std::string order(const TableDef& t);
  Status execPrepared(const char* sql);
  static int onBusy(void* self, int count);  // SQLite's busy handler during begin()
  Status ensurePrivateTable();

  Connection conn_;
  std::vector<std::unique_ptr<Dir>> dirs_;
  bool privateTable_ = false;
  bool writing_ = false;  // the open transaction was begun with the right to write
  std::chrono::steady_clock::time_point busySince_;
  bool busyTold_ = false;
  std::unique_ptr<TableSql> privateSql_;
};

std::string storeFileName();  // "tables.sqlite"
std::string lockFileName();   // "tables.lock"

// What is wrong with the embedded store's own files in `dir` (canonical) for
// the sessions that share them: the lock file (a link, not a regular file,
// not whole, removed under live sessions) and a write-ahead log removed under
// live sessions.  One line per fault; nothing for a directory that has none.
void checkEmbeddedFiles(const std::string& dir, std::vector<std::string>& faults);

}  // namespace engine::detail
