// Process-wide settings of the engine.
//
// Each setting starts from an environment variable (read once, on first use)
// and can be changed by the host (formrun, tablectl) or a test.  The full list,
// with defaults, is in docs/settings.md.
//
//   DBKIT_USER              network user name        default: the login name
//   DBKIT_HOST              host name shown in locks default: gethostname()
//   DBKIT_RECORD_LOCK_LIMIT record locks per session default: 255
//   DBKIT_ALIASES           NAME=DIR[;NAME=DIR...]   default: none (WORK is built in)
//   DBKIT_BUSY_TIMEOUT_MS   wait for another writer  default: 30000
//   DBKIT_RETRY_PERIOD      lock retry period (s)    default: 0
//   DBKIT_SERVER_TIMEOUT    wait for a table server  default: 10 (s)
//   DBKIT_LOCK_FILE_WAIT_MS wait for another session
//                           joining the lock file    default: 10000
//
// The working directory (alias WORK) is the process's current directory unless
// set here.
#pragma once

#include <optional>
#include <string>

namespace engine::settings {

std::string networkUserName();
void setNetworkUserName(std::string name);
// Why `name` cannot be a network user name, or "" when it can: a name must be
// valid UTF-8 of 1 to 127 bytes, not all blanks, with no control character
// and no line or paragraph separator, so that it shows as itself on one line.
// A session is refused while the setting holds such a name.
std::string userNameProblem(const std::string& name);

std::string hostName();

int recordLockLimit();
void setRecordLockLimit(int limit);

int busyTimeoutMs();
void setBusyTimeoutMs(int ms);

// How long a connection to a table server may take before it fails, in
// seconds, where the connection string sets no connect_timeout.
int serverTimeoutSeconds();
// How long a session that starts using a directory waits while another
// process is claiming its place in the lock file, before failing with
// peLockTimeout.
int lockFileWaitMs();
void setLockFileWaitMs(int ms);

// The lock retry period a process starts with (see retryPeriod() in session.h).
int defaultRetryPeriod();

// Absolute directory that the alias WORK names.
std::string workingDirectory();
void setWorkingDirectory(std::string dir);

// Aliases are case-insensitive names of directories.  WORK is built in.
void setAlias(const std::string& name, std::string dir);
std::optional<std::string> alias(const std::string& name);

}  // namespace engine::settings
