// The throw-away PostgreSQL cluster that CTest starts for the tests
// (scripts/pgtest.sh), as connection strings.
#pragma once

#include <string>

namespace testsupport {

// The connection string of the test cluster: over its private socket, or over
// TCP on 127.0.0.1 with the password from its password file.  Throws
// std::runtime_error when the cluster is not running (DBKIT_TEST_PG_DIR unset
// or no cluster there): tests never skip for want of a server.
std::string testServerUrl(bool tcp = false);

}  // namespace testsupport
