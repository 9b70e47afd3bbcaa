/*
 * Picks the backend of a test run from the environment and, on the server backend, ties test
 * directories and child processes to the test cluster. testServerUrl reads the connection string
 * that useTestBackend writes into a directory's tables.server and that awaitServerLetGo connects
 * with. The waiting side keeps one connection for the whole process and polls pg_stat_activity on
 * it. Both callers check testBackend first, so an embedded run needs no cluster.
 */
#include "testsupport/server.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testsupport/process.h"

namespace testsupport {

Backend testBackend() {
  const char* b = std::getenv("DBKIT_TEST_BACKEND");
  return b && std::string(b) == "server" ? Backend::Server : Backend::Embedded;
}

const char* backendName(Backend b) { return b == Backend::Server ? "server" : "embedded"; }

void useTestBackend(const std::string& dir) {
  if (testBackend() != Backend::Server) return;
  // The whole path, so that directories of one name in different places
  // (demo/ in two test trees) never share a schema.
  std::string schema;
  // Slashes become underscores, except leading ones: "/tmp/a/demo" gives "tmp_a_demo".
  for (char c : dir) {
    if (c == '/') {
      if (!schema.empty()) schema += '_';
    } else {
      schema += c;
    }
  }
  // PostgreSQL identifiers hold at most 63 bytes. The tail is kept because makeTempDir puts the
  // part that differs there.
  if (schema.size() > 63) schema = schema.substr(schema.size() - 63);
  std::ofstream out(dir + "/tables.server");
  out << "url = " << testServerUrl() << "\nschema = " << schema << "\n";
  // A failed open also shows here, since the stream stays failed.
  if (!out.flush()) throw std::runtime_error("cannot write " + dir + "/tables.server");
}

void awaitServerLetGo(int pid) {
  if (testBackend() != Backend::Server) return;
  static PGconn* conn = nullptr;
  // A connection that broke in an earlier call is replaced here; PQfinish accepts null on the
  // first call. A failed connect surfaces as a failed query below.
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    conn = PQconnectdb(testServerUrl().c_str());
  }
  // Sessions name their process in their application name (dbkit:USER:HOST:PID:SESSION).
  const std::string pattern = "dbkit:%:%:" + std::to_string(pid) + ":%";
  const char* values[] = {pattern.c_str()};
  const auto deadline = std::chrono::steady_clock::now() + kReplyBound;
  while (true) {
    PGresult* r = PQexecParams(conn,
                               "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE $1",
                               1, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    const bool gone = ok && std::string(PQgetvalue(r, 0, 0)) == "0";
    // The count is already copied out, and the error text below belongs to the connection, so the
    // result can go before either exit.
    PQclear(r);
    if (!ok) throw std::runtime_error(std::string("test server: ") + PQerrorMessage(conn));
    if (gone) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the test server still shows the sessions of process " +
                               std::to_string(pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string testServerUrl(bool tcp) {
  const char* dir = std::getenv("DBKIT_TEST_PG_DIR");
  if (!dir || !*dir) {
    throw std::runtime_error("DBKIT_TEST_PG_DIR is not set (run the tests with ctest)");
  }
  const std::string path = std::string(dir) + (tcp ? "/conninfo.tcp" : "/conninfo");
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) {
    throw std::runtime_error("no test server: " + path +
                             " is missing (the postgres_start test starts it)");
  }
  return line;
}

}  // namespace testsupport
