// The backend the tests run on, and the throw-away PostgreSQL cluster that
// CTest starts for them (scripts/pgtest.sh).
//
// Every test binary whose fixtures make table directories runs twice under
// CTest: on the embedded store, and with DBKIT_TEST_BACKEND=server on the
// test cluster (cmake/Modules.cmake, dbkit_test BACKENDS).  A fixture calls
// useTestBackend(dir) on each directory before it makes tables there; on the
// server backend that points the directory at a schema of its own.
#pragma once

#include <string>

namespace testsupport {

enum class Backend { Embedded, Server };

// The backend of this run: Server when DBKIT_TEST_BACKEND is "server".
Backend testBackend();
const char* backendName(Backend b);  // "embedded", "server"

// Writes DIR/tables.server for the server backend (a schema named after the
// directory's path); does nothing on the embedded one.
void useTestBackend(const std::string& dir);

// On the server backend, waits until the server has let go of every session
// of process `pid` (so of its locks): the server frees a dead client's locks
// as soon as it sees the connection gone, which is just after the process
// ends, not with it.  Child::wait and run() call it; nothing on the embedded
// backend.  Throws std::runtime_error when the server still shows them after
// kReplyBound.
void awaitServerLetGo(int pid);

// The connection string of the test cluster: over its private socket, or over
// TCP on 127.0.0.1 with the password from its password file.  Throws
// std::runtime_error when the cluster is not running (DBKIT_TEST_PG_DIR unset
// or no cluster there): tests never skip for want of a server.
std::string testServerUrl(bool tcp = false);

}  // namespace testsupport
