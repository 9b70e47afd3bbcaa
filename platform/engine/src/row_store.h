// RowStore: where one session's records live.
//
// The engine above this interface (cursors, referential integrity, the
// session's transactions and locks, the admin code) never speaks a storage
// language; a row store turns its calls into one.  The embedded store keeps a
// directory's tables in one SQLite file beside them (sqlite_row_store.cc); a
// server store keeps them in a schema of a database server.  Which one serves
// a directory is decided by openRowStoreFor() below.
//
// A row store belongs to one session and is that session's one connection to
// its storage: every directory the session uses through the store is attached
// to it, and one transaction spans them all.  It holds no engine state of its
// own beyond caches; the session owns the store, and the store owns the
// StoreDir objects it hands out.
//
// Records.  Every record has a record id (rid): a positive integer given by
// insert(), unique within its table and never reused, even after the record
// is deleted.  A record id is the identity of a record: it does not change
// when the record's fields (its key included) change.
//
// Order.  The records of a keyed table are in order of its key fields, then
// rid; an unkeyed table's in rid order (insertion order).  Values compare as
// the engine's compareValues() does: blank before any value, numbers
// numerically and before texts, texts by their bytes (no collation).
//
// Values.  A row holds one Value per field of the table's definition, already
// of the field's type (coerce() in sql.h); a store gives back what it was
// given: blank as blank, a long as an Integer, a timestamp as a Timestamp.
//
// Errors.  Every call returns a Status.  peStorage: the store cannot be read
// or written (I/O error, disk full, damage, a lost connection), and the
// message says which file or server and why.  peLockTimeout: another
// session's write kept the storage busy past the busy timeout
// (settings::busyTimeoutMs).  peKeyViol: the storage itself refused a
// duplicate key (the engine checks keys first; this is its backstop).
// peNoSuchTable: a directory has no tables.  A
// failed call changes nothing that is visible after the enclosing
// transaction is rolled back; a failed write outside a transaction changes
// nothing at all.  Codes and messages are the same whichever store serves a
// directory.
//
// Not thread-safe: one session, one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "engine/value.h"
#include "lock_space.h"
#include "status.h"

namespace engine::detail {

using Row = std::vector<Value>;

// One directory's tables as attached to one row store.  Made by
// RowStore::attach and owned by that store; valid until detach() or the
// store's end.  A store may extend it with what it needs to reach the
// directory (the embedded store's ATTACH name, a server's schema).
class StoreDir {
 public:
  virtual ~StoreDir() = default;
  const std::string& dir() const { return dir_; }  // canonical, absolute

 protected:
  explicit StoreDir(std::string dir) : dir_(std::move(dir)) {}

 private:
  std::string dir_;
};

// A table of an attached directory: `def` comes from that directory's
// catalog.  dir == nullptr names the session's private rows (below).
struct TableRef {
  StoreDir* dir = nullptr;
  const TableDef* def = nullptr;
};

// The records a filter lets through: every condition holds.  A condition on
// a field is either "the field is blank" or "the field equals value" (value
// of the field's type, never blank; texts compare exactly, case and all).
struct Condition {
  int field = 0;  // position from 0
  bool blank = false;
  Value value;
};
struct Filter {
  std::vector<Condition> all;
  // Private rows only: the rows of this enumeration.  0 for tables.
  std::int64_t group = 0;
};

// A constraint seen from its master: the records of `detail` whose
// detailFields equal a master record's masterFields refer to it; a master
// record with a blank among those has no details.
struct DetailLink {
  TableRef detail;
  std::vector<int> masterFields, detailFields;
};

// What a catalog change does (RowStore::defineTables).
struct CatalogPlan {
  std::vector<int> drop;                        // tids of stored tables to drop
  std::vector<std::shared_ptr<TableDef>> make;  // new tables, each with its tid set
};
struct StoredTable {
  std::shared_ptr<TableDef> def;  // tid set
  std::int64_t seq = 0;           // creation order
};
// Decides a catalog change from the stored tables.  `probe` opens, once, a
// lock space on the directory through which the planner may test whether a
// table is in use (the embedded store does not make a lock file until asked).
using CatalogPlanner = std::function<Status(const std::vector<StoredTable>& stored,
                                            const std::function<Status(LockSpace*&)>& probe,
                                            CatalogPlan& plan)>;

class RowStore {
 public:
  virtual ~RowStore() = default;

  // --- Directories -------------------------------------------------------

  // True when this store can attach `dir` (a canonical directory): the
  // embedded store serves every directory without a server file, a server
  // store the directories that name its server.
  virtual bool serves(const std::string& dir) const = 0;

  // Attaches a directory's tables.  peNoSuchTable when the directory has no
  // tables; peStorage when what is there is not a table store.
  // REQUIRES: no transaction is open (beginTransaction).
  virtual Status attach(const std::string& dir, StoreDir*& out) = 0;
  // Lets go of a directory; `d` is invalid afterwards.
  // REQUIRES: no transaction is open; nothing of d is in use by a cursor.
  virtual Status detach(StoreDir* d) = 0;
  // How many directories are attached, and how many one store takes at most
  // (the session lets go of unused ones before attaching past the limit).
  virtual int attachedCount() const = 0;
  virtual int attachLimit() const = 0;

  // The directory's catalog, fresh: re-read whenever any session changed it
  // (defineTables), else the one read before.  The catalog is shared and
  // immutable; `out` keeps it alive.  peStorage for a damaged catalog.
  virtual Status catalog(StoreDir& d, std::shared_ptr<const Catalog>& out) = 0;

  // A number that changes whenever another session has committed a change to
  // d's tables since it was last asked.  Cheap: it may need no round trip,
  // and it may lag by one statement (a commit shows from this store's next
  // read on).  This session's own writes need not change it: the session
  // counts them itself.  Never fails; when a store cannot tell, it returns
  // the last number it gave.
  virtual std::int64_t dataVersion(StoreDir& d) = 0;
  // True when dataVersion(d) was read after the latest record lock that this
  // store's lock space on d granted, and nothing was asked of the store
  // since: a record read before that lock under the same number has not
  // changed, and need not be read again.  A store that cannot tell says false.
  virtual bool versionAfterLock(StoreDir&) { return false; }

  // --- Reading -----------------------------------------------------------

  // Appends to `rids` the ids of up to `limit` records of t that f lets
  // through, in order, skipping the first `offset` of them; with `keys`
  // non-null appends to it each one's key fields as well (keyCount values).
  // Fewer than `limit` appended means the end was reached.
  virtual Status window(const TableRef& t, const Filter& f, std::size_t offset, std::size_t limit,
                        std::vector<std::int64_t>& rids, std::vector<Row>* keys) = 0;

  // Every record f lets through, with its id, in order when `ordered` (else in
  // any order).  For whole-set operations (empty, add): costs the records' size.
  virtual Status readAll(const TableRef& t, const Filter& f, bool ordered,
                         std::vector<std::pair<std::int64_t, Row>>& out) = 0;

  // The record's fields.  found = false when there is no record with that
  // id; `out` is then, as on a failure, untouched (a cursor reads into the
  // same buffer record after record).
  virtual Status read(const TableRef& t, std::int64_t rid, Row& out, bool& found) = 0;

  // The number of records f lets through (field < 0), or of their values of
  // field `field` that are not blank.
  virtual Status count(const TableRef& t, const Filter& f, int field, std::int64_t& out) = 0;

  // True when some record other than `exceptRid` (0: none) has, for every i,
  // fields[i] equal to values[i] (a blank value matches a blank field).
  // The lookup the engine's key and referential-integrity checks make; a
  // store keeps it fast with the indexes it makes for keys and constraints.
  virtual Status exists(const TableRef& t, const std::vector<int>& fields,
                        const std::vector<Value>& values, std::int64_t exceptRid,
                        bool& found) = 0;

  // --- Linked sets -------------------------------------------------------
  // A whole level of a referential-integrity tree in one statement: the
  // records of a detail table d that refer, through its constraint ri (one of
  // d.def->refints), to records of ri's master table m given by id.

  // For each id of `masters` in turn, the ids of the records of d that refer
  // to it; ends[i] is where the group of masters[i] ends in `rids` (an id
  // that names no record has an empty group).  With `keyed` each group is in
  // d's order, and (*keyed)[k] tells whether record rids[k] has every key
  // field of d set (only such a record can have details); without it a
  // group's order is the store's.  The outputs are replaced.
  virtual Status linked(const TableRef& m, const std::vector<std::int64_t>& masters,
                        const TableRef& d, const RefIntDef& ri, std::vector<std::int64_t>& rids,
                        std::vector<std::uint32_t>& ends, std::vector<bool>* keyed) = 0;
  // For a constraint ri of d whose master table is d itself: linked(d, masters, d, ri) with
  // keys, then linked() again for the records found, level after level, as far as one read
  // goes (at least one level).  Level l's records are rids[levelEnds[l-1]...levelEnds[l]]
  // (from 0 for the first) with their keyed flags; its groups, one per record of the level
  // before (of `masters` for the first), follow one another in `ends`, each counted from its
  // level's start.  A record met again (a circle) does not make the read loop.  The default
  // reads one level.  The outputs are replaced.
  virtual Status linkedLevels(const TableRef& d, const std::vector<std::int64_t>& masters,
                              const RefIntDef& ri, std::vector<std::int64_t>& rids,
                              std::vector<std::uint32_t>& ends, std::vector<bool>& keyed,
                              std::vector<std::uint32_t>& levelEnds);
  // True when a record of d other than those of `except` (ids of d) refers
  // to one of `masters`.
  virtual Status anyLinked(const TableRef& m, const std::vector<std::int64_t>& masters,
                           const TableRef& d, const RefIntDef& ri,
                           const std::vector<std::int64_t>& except, bool& found) = 0;
  // Deletes the records of t with these ids, and tells how many there were.
  virtual Status removeIds(const TableRef& t, const std::vector<std::int64_t>& rids,
                           std::int64_t& removed) = 0;
  // One constraint that refers to t, for removeIdsUnlinked: its detail table d and the
  // constraint (one of d.def->refints); a detail that is t itself goes with the ids.
  struct IdLink {
    TableRef detail;
    const RefIntDef* ri;
  };
  // removeIds when no record left refers to the ids through any of `links`: which = the
  // first link through which one does (nothing deleted), else -1 and the ids deleted.  The
  // default asks anyLinked() for each link, then removes; a server does it in one statement.
  virtual Status removeIdsUnlinked(const TableRef& t, const std::vector<std::int64_t>& rids,
                                   const std::vector<IdLink>& links, int& which,
                                   std::int64_t& removed);
  // How many ids a statement of removeIds or linked takes at best.
  virtual std::size_t idsAtOnce() const { return 4096; }

  // --- Writing -----------------------------------------------------------
  // Writes check nothing of the engine's rules (keys, constraints, locks):
  // the engine checks them before and after, inside one transaction.

  // Stores a new record and gives its id.
  virtual Status insert(const TableRef& t, const Row& rec, std::int64_t& rid) = 0;
  // Replaces every field of record rid; found = false when it does not exist.
  virtual Status update(const TableRef& t, std::int64_t rid, const Row& rec, bool& found) = 0;
  // Deletes record rid; found = false when it did not exist.
  virtual Status remove(const TableRef& t, std::int64_t rid, bool& found) = 0;
  // Deletes every record f lets through, and tells how many it deleted.
  virtual Status removeAll(const TableRef& t, const Filter& f, std::int64_t& removed) = 0;

  // The checks before a delete folded into it: record rid is deleted unless
  // one of `probes` finds a record (as exists() would), and every record f
  // lets through unless one of them has a detail by one of `links` (tried in
  // the order given).  `which` is the first probe or link that found one, and
  // then nothing is deleted; else -1, and found or removed tell as remove()
  // and removeAll() do.  The defaults ask first and delete after (given
  // `masters`, the records f lets through as the caller read them, they are
  // not read again); a server does both in one statement.
  struct Probe {
    TableRef table;
    std::vector<int> fields;
    std::vector<Value> values;
    std::int64_t exceptRid = 0;
  };
  virtual Status removeUnlessFound(const TableRef& t, std::int64_t rid,
                                   const std::vector<Probe>& probes, int& which, bool& found);
  using Records = std::vector<std::pair<std::int64_t, Row>>;
  virtual Status removeAllUnlinked(const TableRef& t, const Filter& f,
                                   const std::vector<DetailLink>& links, const Records* masters,
                                   int& which, std::int64_t& removed);

  // --- Private rows ------------------------------------------------------
  // The rows of enumRefIntStruct: visible to this session only, never stored
  // with any directory, gone with the store.  Read through the calls above
  // with TableRef{nullptr, def} and Filter::group set to the enumeration;
  // their definition is the engine's (six alpha fields).  The session keeps
  // them in its embedded store, so a server store is never asked for them.
  virtual Status addPrivateRows(std::int64_t group, const std::vector<Row>& rows) = 0;
  virtual Status dropPrivateRows(std::int64_t group) = 0;

  // --- Transactions ------------------------------------------------------
  // One transaction at a time, over every attached directory.  `write`
  // takes the right to write at once (so that a later write cannot fail for
  // a writer that came in between); a transaction without it may only touch
  // private rows.  A savepoint nests inside a transaction: rolling back to
  // it undoes what was done since, and keeps the transaction.
  // REQUIRES: begin only with no transaction open; the others with one open.
  // A failed commit leaves the transaction rolled back, and so does a failed
  // rollback: after either no transaction is open and nothing of it is kept.
  // A failed rollbackToSavepoint or releaseSavepoint may leave the steps
  // since the savepoint in place; the session then only rolls back.
  virtual Status begin(bool write) = 0;
  // True while a write transaction of this store is open and no other
  // session can commit to any of its directories before it ends, so that
  // nothing read inside it changes but through this session (the embedded
  // store: SQLite lets one writer in at a time).  The engine then trusts a
  // record it read in the transaction without reading it again.  A store
  // whose transactions let other writers in keeps the default.
  virtual bool othersShutOut() const { return false; }
  // The same for directory d alone: no other writer can commit to its tables
  // before this transaction ends (a server that takes each directory's turn
  // as the transaction first goes there).
  virtual bool othersShutOut(const StoreDir&) const { return othersShutOut(); }
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
  virtual Status savepoint() = 0;
  virtual Status releaseSavepoint() = 0;
  virtual Status rollbackToSavepoint() = 0;

  // --- Locks -------------------------------------------------------------

  // Opens this session's lock space on an attached directory, as `self`
  // (lock_space.h).  A store whose locks live on its own connection (a
  // server's) gives a lock space that lives no longer than the store.
  virtual Status openLocks(StoreDir& d, const Holder& self, std::unique_ptr<LockSpace>& out) = 0;

  // --- Administration ----------------------------------------------------

  // Changes the catalog of `dir` in one all-or-nothing step, making the
  // directory's table store first when there is none: reads the stored
  // tables, asks `plan` what to drop and make, drops those tables (records
  // and all) and makes the new ones (their keys, secondary indexes and the
  // indexes of their constraints).  When `plan` or any step fails nothing is
  // changed, and a store made for the call is removed again.  Sessions that
  // have the directory attached see the new catalog on their next catalog().
  // `self` is the holder of any lock space `plan` opens.
  virtual Status defineTables(const std::string& dir, const Holder& self,
                              const CatalogPlanner& plan) = 0;

  // Checks what is stored in an attached directory: the storage itself, each
  // value against its field's type and size, unique keys, and that every
  // detail record's master exists.  Each fault is one line in `faults`; the
  // Status fails only when the check could not run.
  virtual Status verify(StoreDir& d, std::vector<std::string>& faults) = 0;
};

// A new row store for a session named `session`, of the kind that serves
// `dir` (a canonical directory): a server store when the directory holds a
// server file (serverFileName()), else the embedded store.  With dir empty,
// the embedded store.
Status openRowStoreFor(const std::string& dir, const std::string& session,
                       std::unique_ptr<RowStore>& out);

// Tests: every row store made from now on (a session's, or one that makes
// tables) is handed to `wrap`, whose result is used in its place; a wrapper
// that fails chosen calls injects faults through the seam.  An empty
// function stops the wrapping.  Stores made before keep what they had.
using RowStoreWrap = std::function<std::unique_ptr<RowStore>(std::unique_ptr<RowStore>)>;
void setRowStoreWrap(RowStoreWrap wrap);

// "tables.server": a directory whose tables live on a database server holds
// this file instead of the embedded store, with lines "url = ..." (how to
// reach the server) and "schema = ..." (the schema that is this directory).
std::string serverFileName();

}  // namespace engine::detail
