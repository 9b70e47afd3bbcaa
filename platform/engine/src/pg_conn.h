// A connection to a PostgreSQL server through libpq, and the directory file
// that points a directory of tables at one.
//
// `tables.server` in a directory says that its tables live on a server:
//   url = CONNECTION-STRING     libpq's URI or keyword form (required)
//   schema = NAME               the schema holding the tables (default public)
// Blank lines and lines starting with '#' are ignored.
//
// Every statement goes through exec() with its values bound as parameters;
// identifiers reach SQL text only through quoteIdent().  Messages name the
// server by host, port and database, never with the password the connection
// string may hold.
//
// Not thread-safe: a connection belongs to one session.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "status.h"

namespace engine::detail {

struct ServerConfig {
  std::string url;
  std::string schema = "public";
  std::string source;  // the file it was read from, for messages
};

// "tables.server"
std::string serverFileName();
// Reads DIR/tables.server.  `found` false (and ok) when the directory has none.
Status readServerConfig(const std::string& dir, ServerConfig& out, bool& found);
// Parses the text of such a file; errors are "SOURCE:LINE: reason".
Status parseServerConfig(const std::string& text, const std::string& source, ServerConfig& out);
// The text of a file that parseServerConfig reads back as `cfg`.
std::string serverConfigText(const ServerConfig& cfg);

// "server HOST:PORT/DATABASE" for messages: what a connection string names,
// without its credentials.
std::string serverDisplayName(const std::string& url);

std::string quoteIdent(const std::string& name);

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r) : r_(r) {}
  PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept;
  ~PgResult() { PQclear(r_); }

  int rows() const { return r_ ? PQntuples(r_) : 0; }
  bool isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string text(int row, int col) const { return PQgetvalue(r_, row, col); }
  std::int64_t int64(int row, int col) const;
  int affected() const;  // rows an INSERT, UPDATE or DELETE changed
  PGresult* get() const { return r_; }

 private:
  PGresult* r_ = nullptr;
};

// A statement's parameters: text, or SQL NULL; or, where a statement says so (a mask of
// binary parameters: bit i for $i+1), the server's binary form of the parameter's type.
using PgParams = std::vector<std::optional<std::string>>;

// The binary form of an int4[] or a bigint[] parameter: a large array of ids costs the
// server less to take apart than its text, and the client less to write.
std::string binaryInt4Array(std::span<const std::int32_t> values);
std::string binaryInt8Array(std::span<const std::int64_t> values);

class PgConn {
 public:
  // Connects, giving the server `applicationName` to show for this session.
  // Waits for the server at most the connection string's connect_timeout, or
  // settings::serverTimeoutSeconds() when it gives none.
  static Status connect(const std::string& url, const std::string& applicationName,
                        std::unique_ptr<PgConn>& out);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one statement; a failure is a Status naming the server, with the
  // server's SQLSTATE in `sqlState`.  A query (SELECT, INSERT, UPDATE,
  // DELETE, WITH) is prepared on its first use, in the same round trip as
  // its run, and reused by its text, which spares the server parsing and
  // planning it again.
  // `binary`: the parameters sent in binary form (PgParams).
  Status exec(const std::string& sql, const PgParams& params, PgResult* out = nullptr,
              std::string* sqlState = nullptr, std::uint64_t binary = 0);
  Status exec(const std::string& sql) { return exec(sql, {}); }

  // Runs queries, each prepared once (a BEGIN or SAVEPOINT too), in one round trip:
  // all are sent before the first result is read.  They run in order, each
  // with its own view of the data; the first that fails ends the run, and
  // the ones after it are skipped.  out[i] is the result of query i; `ran`
  // counts the queries that succeeded (-1: none was sent), and the Status is
  // the failure.
  struct Query {
    const std::string& sql;
    const PgParams& params;
    std::uint64_t binary = 0;  // as exec's
  };
  Status execPipelined(const std::vector<Query>& queries, std::vector<PgResult>& out, int& ran,
                       std::string* sqlState = nullptr);

  // True once the server has ended the connection (restart, termination).
  bool lost() const { return PQstatus(c_) != CONNECTION_OK; }
  // True inside a transaction that a failed statement ended: nothing runs until it is
  // rolled back.
  bool inFailedTransaction() const { return PQtransactionStatus(c_) == PQTRANS_INERROR; }
  int backendPid() const { return PQbackendPID(c_); }
  // Forgets the prepared queries (after the tables they name were changed).
  void forgetPrepared();
  const std::string& serverName() const { return server_; }

 private:
  PgConn(PGconn* c, std::string server) : c_(c), server_(std::move(server)) {}
  Status failure(const PgResult& r, std::string* sqlState);
  // The parameters as libpq takes them: lengths and formats only where some are binary.
  struct Values {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    const int* lengthsOrNull() const { return lengths.empty() ? nullptr : lengths.data(); }
    const int* formatsOrNull() const { return formats.empty() ? nullptr : formats.data(); }
  };
  Status paramValues(const PgParams& params, std::uint64_t binary, Values& out) const;

  PGconn* c_;
  std::string server_;
  std::unordered_map<std::string, std::string> prepared_;  // query text -> statement name
  std::uint64_t preparedCount_ = 0;
};

}  // namespace engine::detail
