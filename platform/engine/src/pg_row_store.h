// The server row store: a directory's tables in one schema of a PostgreSQL
// database (tables.server in the directory says which, pg_conn.h), and the
// session's connection to that database.  One connection serves every
// directory on the same server, so one transaction spans them.
//
// Storage, per schema:
//   _dbkit_catalog   one row per table: tid, creation order, name, file and
//                    canonical definition text
//   _dbkit_state     one row: schema_version (moved by every catalog change)
//                    and data_version (moved by the first write of each
//                    transaction, which also makes writers of one directory
//                    take turns, as the embedded store's one writer does;
//                    every read brings it back with its rows)
//   t<tid>           rid (an identity column: ids never reused) and one typed
//                    column c<N> per field; texts compare by their bytes
//                    (collation "C"), blank is NULL and sorts first
// Keys, secondary indexes and constraints have indexes as in the embedded
// store.  Locks are the server's advisory locks on the same connection
// (pg_lock_space.h), so the server frees them when the connection ends.
//
// Round trips, the cost that counts here:
//   - BEGIN, the state row's lock and version move, and savepoints wait for
//     the statement that follows them and go in its round trip;
//   - the checks before a delete are part of the delete's statement, and left out where
//     the transaction has read the masters' details and deleted them since;
//   - while a write transaction holds the state row of a directory (no other
//     writer gets in), its catalog is not asked for again, and a window keeps
//     its records' fields so that landing on one needs no read.
//
// A lost connection (a server restart, a terminated session) fails the call
// that meets it with a clear error, and the transaction open on it with it.
// Once the session has rolled that back, the next call connects again and
// takes every lock the session still holds anew (they went with the old
// connection).  That call fails, once, when the session held more than open
// tables (what its locks kept safe may have changed meanwhile), and whenever
// another session has taken one of them, until the session lets go of it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pg_conn.h"
#include "row_store.h"

namespace engine::detail {

class PgLockSpace;

class PgRowStore : public RowStore {
 public:
  // A store on the server `cfg` names, for the session `session`.
  static Status open(const ServerConfig& cfg, const std::string& session,
                     std::unique_ptr<RowStore>& out);
  ~PgRowStore() override;

  bool serves(const std::string& dir) const override;
  Status attach(const std::string& dir, StoreDir*& out) override;
  Status detach(StoreDir* d) override;
  int attachedCount() const override { return static_cast<int>(dirs_.size()); }
  int attachLimit() const override { return 64; }
  Status catalog(StoreDir& d, std::shared_ptr<const Catalog>& out) override;
  std::int64_t dataVersion(StoreDir& d) override;
  bool versionAfterLock(StoreDir& d) override;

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
  Status removeUnlessFound(const TableRef& t, std::int64_t rid, const std::vector<Probe>& probes,
                           int& which, bool& found) override;
  Status removeAllUnlinked(const TableRef& t, const Filter& f, const std::vector<DetailLink>& links,
                           const Records* masters, int& which, std::int64_t& removed) override;

  Status linked(const TableRef& m, const std::vector<std::int64_t>& masters, const TableRef& d,
                const RefIntDef& ri, std::vector<std::int64_t>& rids,
                std::vector<std::uint32_t>& ends, std::vector<bool>* keyed) override;
  Status linkedLevels(const TableRef& d, const std::vector<std::int64_t>& masters,
                      const RefIntDef& ri, std::vector<std::int64_t>& rids,
                      std::vector<std::uint32_t>& ends, std::vector<bool>& keyed,
                      std::vector<std::uint32_t>& levelEnds) override;
  Status anyLinked(const TableRef& m, const std::vector<std::int64_t>& masters, const TableRef& d,
                   const RefIntDef& ri, const std::vector<std::int64_t>& except,
                   bool& found) override;
  Status removeIds(const TableRef& t, const std::vector<std::int64_t>& rids,
                   std::int64_t& removed) override;
  Status removeIdsUnlinked(const TableRef& t, const std::vector<std::int64_t>& rids,
                           const std::vector<IdLink>& links, int& which,
                           std::int64_t& removed) override;
  // A statement over a large set of ids reads its tables through once, so a purge's delete
  // phase split into several statements per table and level would cost several passes: the
  // bound only keeps a statement's text within tens of megabytes.
  std::size_t idsAtOnce() const override { return std::size_t{1} << 22; }
  Status addPrivateRows(std::int64_t group, const std::vector<Row>& rows) override;
  Status dropPrivateRows(std::int64_t group) override;

  Status begin(bool write) override;
  bool othersShutOut() const override;
  bool othersShutOut(const StoreDir& d) const override;
  Status commit() override;
  Status rollback() override;
  Status savepoint() override;
  Status releaseSavepoint() override;
  Status rollbackToSavepoint() override;

  Status openLocks(StoreDir& d, const Holder& self, std::unique_ptr<LockSpace>& out) override;

  Status defineTables(const std::string& dir, const Holder& self,
                      const CatalogPlanner& plan) override;
  Status verify(StoreDir& d, std::vector<std::string>& faults) override;

  // For the lock spaces of this store: the connection (connected again when
  // it was lost), the live lock spaces (whose locks a new connection takes
  // again), and the application name that names this session's locks.
  Status usableConn(PgConn*& out);
  PgConn* conn() { return conn_.get(); }
  std::set<PgLockSpace*>& spaces() { return spaces_; }
  Status setHolder(const Holder& self);
  // A lock statement is about to run on the connection; the data version of
  // `schema`'s directories as read after it granted a record lock.
  void lockStatement() { versionAfterLock_ = nullptr; }
  void noteVersionAfterLock(const std::string& schema, std::int64_t version);

 private:
  class Dir;
  PgRowStore(ServerConfig cfg, std::string session);
  Status exec(const std::string& sql, const PgParams& params, PgResult* out = nullptr);
  std::string from(const TableRef& t) const;
  std::string linkedCase(const TableRef& t, const std::string& where,
                         const std::vector<DetailLink>& links) const;
  Status readWithVersion(const TableRef& t, const std::string& inner, const std::string& order,
                         const PgParams& params, PgResult& r);
  Status lockForWrite(Dir* d);
  bool isLocked(const Dir* d) const;  // the open write transaction holds d's state row
  Status touch(const TableRef& t);  // the first write of a transaction to t's directory

  ServerConfig cfg_;
  std::string session_;
  std::string appName_;
  std::unique_ptr<PgConn> conn_;
  std::vector<std::unique_ptr<Dir>> dirs_;
  bool inTxn_ = false;  // the session has a transaction open
  bool begun_ = false;  // ... and it has reached the server
  bool writeTxn_ = false;
  std::vector<Dir*> locked_;  // directories whose state row the transaction holds
  std::vector<std::pair<std::size_t, std::size_t>> savepoints_;  // touched_, locked_ sizes
  std::vector<Dir*> touched_;  // directories written in the open transaction
  std::set<PgLockSpace*> spaces_;
  const Dir* versionAfterLock_ = nullptr;  // see versionAfterLock()
  // Records read by windows in the open write transaction, by directory and
  // table (window()); a table's are dropped past kMaxKeptRows.
  static constexpr std::size_t kMaxKeptRows = 16384;
  std::map<std::pair<const Dir*, int>, std::unordered_map<std::int64_t, Row>> keptRows_;
  // Statements whose answers can wait: sent ahead of the next statement, in
  // the same round trip (exec); `done` sees the answer of one that ran.
  struct Deferred {
    std::string sql;
    std::function<void(const PgResult&)> done;
  };
  std::vector<Deferred> deferred_;
  bool savepointUnsent() const;  // the latest deferred statement is a savepoint
  void dropKept(const TableRef& t, std::optional<std::int64_t> rid);  // none: all of t's

  // What the open write transaction knows of its directories' links, so that a delete of
  // masters need not ask the server again (proven()): per constraint, the masters whose
  // details linked() read in full while the transaction held the directory's state row, and
  // those of the details found that are not yet deleted by id.  Any write or end that could
  // change that drops it all (forgetLinks()).
  struct ReadLink {
    const Dir* dir;
    int masterTid, detailTid;
    std::string constraint;
    std::vector<std::int64_t> masters, details;
  };
  std::vector<ReadLink> readLinks_;
  void forgetLinks();
  void noteLinked(const TableRef& m, const std::vector<std::int64_t>& masters, const TableRef& d,
                  const RefIntDef& ri, const std::vector<std::int64_t>& details);
  void noteRemoved(const TableRef& t, const std::vector<std::int64_t>& rids);
  bool proven(const TableRef& t, const std::vector<std::int64_t>& rids, const IdLink& l);
  Status removeIdsChecked(const TableRef& t, const std::vector<std::int64_t>& rids,
                          const std::vector<IdLink>& links, int& which, std::int64_t& removed);
};

// A server store for the session `session`, on the server that DIR's
// tables.server names.
Status openServerRowStore(const std::string& dir, const std::string& session,
                          std::unique_ptr<RowStore>& out);

}  // namespace engine::detail
