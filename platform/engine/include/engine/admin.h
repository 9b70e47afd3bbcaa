// Administration of a directory's tables: what tablectl and tests need beyond
// cursors.  Every operation returns a logical success; a failure pushes one
// entry on the error stack whose message names the file and line where input
// was at fault ("farm.tables:12: unknown field type 'text'"), and changes
// nothing.  Table names resolve as for tCursor::open (bare names in the
// working directory, see settings.h).  Not thread-safe.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "engine/cursor.h"

namespace engine::admin {

// Makes the tables that definition text describes (docs/tables.md) in `dir`,
// creating the directory's table store if there is none.  With `replace`, a
// table of the same name is dropped (records and all) and made anew; without
// it, an existing table is an error.  All or nothing.
// REQUIRES: no other session uses a table that is replaced.
bool createTables(const std::string& dir, const std::string& definitionFile, bool replace);
bool createTablesFromText(const std::string& dir, const std::string& text,
                          const std::string& sourceName, bool replace);

struct TableSummary {
  std::string name;  // "Farm"
  std::string file;  // "FARM.DB"
};
bool listTables(const std::string& dir, std::vector<TableSummary>& out);

// The table's definition in the definition language, then one comment line per
// constraint in which it is the master.
bool describeTable(const std::string& table, std::string& out);
// The table's key fields, in key order; none for a table without a key.
bool keyFields(const std::string& table, std::vector<std::string>& out);

// CSV (RFC 4180): a header row of field names, then one row per record in
// record order; blank is an empty field, timestamps YYYY-MM-DD HH:MM:SS,
// numbers in shortest round-trip form.
bool dumpTable(const std::string& table, std::ostream& out);
// The same for every row a cursor lets through (used for enumRefIntStruct rows).
bool dumpCursor(tCursor& cursor, std::ostream& out);
// The dump's header row and the row of the cursor's current record, each with its CRLF, for
// a caller that writes records of its own choosing in the dump form.
std::string csvHeader(const tCursor& cursor);
std::string csvRecord(const tCursor& cursor);

// Adds the records of a CSV file (the dump form; the header names the fields,
// in any order; fields left out are blank) to the table, in one transaction.
bool loadTable(const std::string& table, const std::string& csvFile, longInt& loaded);

struct LockInfo {
  std::string table;   // "FARM.DB"; "*" for the write transaction, which covers them all
  std::string kind;    // "record", "Write", "Exclusive", "open", "writing", "transaction"
  std::string record;  // record id and key values for a record lock, else ""
  std::string user, session, host;
  int pid = 0;
};
// Every lock that a live session holds on the directory's tables.
bool listLocks(const std::string& dir, std::vector<LockInfo>& out);

// Storage integrity, field values, unique keys, every constraint.  True when
// the check could run; each fault found is one line in `faults`.
bool checkTables(const std::string& dir, std::vector<std::string>& faults);

// Points `dir` at tables on a database server: writes DIR/tables.server with
// the connection string (the client library's URI or keyword form) and the
// schema (empty: public), after checking that the server answers.  Every
// table name that reaches the directory reaches the server's tables from then
// on.  A connection string that holds a password makes a file only its owner
// can read.  Messages never show the password.
bool useServer(const std::string& dir, const std::string& url, const std::string& schema);
// Where the directory's tables live: "server HOST:PORT/DB, schema S" for a
// directory with tables.server, else "" (the embedded store).
bool serverOf(const std::string& dir, std::string& out);
// How many times this process has waited for a database server's answer
// (one statement, or one pipelined batch of them): what a server costs, for
// benchmarks and profiling.  0 on the embedded store.
unsigned long long serverRoundTrips();

}  // namespace engine::admin
