// Process-wide settings: each starts from its environment variable, read once
// on first use, and may be changed by the host or a test.
#include "engine/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "utf8.h"

namespace engine::settings {
namespace {

// The cast to unsigned char matters: toupper is undefined for the negative values that bytes above
// 0x7F have where char is signed.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The whole text must be a number from lo to hi, or the fallback is used; nothing is clamped. With
// lo 0 and hi 3600, "20" gives 20, while "20s", "-1" and "4000" each give the fallback.
int envInt(const char* name, int fallback, int lo, int hi) {
  std::string v = env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || n < lo || n > hi) return fallback;
  return static_cast<int>(n);
}

// The account of the effective user id comes first, so the USER variable counts only when the
// password database yields no name.
std::string loginName() {
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  std::string u = env("USER");
  return u.empty() ? "unknown" : u;
}

struct Settings {
  std::string user;
  std::string host;
  int recordLockLimit;
  int busyTimeoutMs;
  int retryPeriod;
  int serverTimeout;
  int lockFileWaitMs;
  std::string workingDir;                      // empty: the process's current directory
  std::map<std::string, std::string> aliases;  // upper-case name -> dir

  Settings() {
    user = env("DBKIT_USER");
    if (user.empty()) user = loginName();
    host = env("DBKIT_HOST");
    if (host.empty()) {
      // Zeroed, and one byte longer than gethostname is told, so the name ends in a zero byte even
      // when it is cut short.
      char buf[256] = {};
      host = gethostname(buf, sizeof buf - 1) == 0 && buf[0] ? buf : "localhost";
    }
    recordLockLimit = envInt("DBKIT_RECORD_LOCK_LIMIT", 255, 0, 1 << 20);
    busyTimeoutMs = envInt("DBKIT_BUSY_TIMEOUT_MS", 30000, 0, INT_MAX);
    retryPeriod = envInt("DBKIT_RETRY_PERIOD", 0, 0, 3600);
    serverTimeout = envInt("DBKIT_SERVER_TIMEOUT", 10, 1, 3600);
    lockFileWaitMs = envInt("DBKIT_LOCK_FILE_WAIT_MS", 10000, 0, 3600 * 1000);
    // NAME=DIR;NAME=DIR
    std::string list = env("DBKIT_ALIASES");
    // Items with no name, no '=' or nothing after it are skipped: "A=/x;=/y;B;C=/z" gives A and C.
    // Only the first '=' splits, so a directory may contain one, and a later item of the same name
    // replaces an earlier one.
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      std::string item = list.substr(start, end - start);
      size_t eq = item.find('=');
      if (eq != std::string::npos && eq > 0 && eq + 1 < item.size()) {
        aliases[upper(item.substr(0, eq))] = item.substr(eq + 1);
      }
      start = end + 1;
    }
  }
};

// The name as it can be shown in a message: controls and bytes above ASCII
// that are not plain text written as \xHH.
std::string printable(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // The backslash is escaped as well, so a typed \x09 shows as \\x09 and cannot be mistaken for
    // a tab.
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '"') {
      out += c == '\\' || c == '"' ? std::string("\\") + static_cast<char>(c)
                                    : std::string("\\x") + hex[c >> 4] + hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.size() > 80 ? out.substr(0, 80) + "..." : out;
}

// The first call reads the environment; later changes to it go unseen. Leaving the object alive
// lets code that runs at process exit still ask for a setting.
Settings& S() {
  static Settings* s = new Settings;  // never destroyed
  return *s;
}

}  // namespace

// Returns an empty string for a usable name, else the message to show. Length is counted in bytes:
// 64 two-byte characters make 128 and are refused.
std::string userNameProblem(const std::string& name) {
  const std::string quoted = "The network user name \"" + printable(name) + "\"";
  if (name.find_first_not_of(" \t") == std::string::npos) return "The network user name is blank";
  if (name.size() > 127) return quoted + " is longer than 127 bytes";
  for (size_t i = 0; i < name.size();) {
    std::uint32_t cp = 0;
    if (!detail::nextUtf8(name, i, cp)) return quoted + " is not valid UTF-8";
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      return quoted + " holds a control character; a name must show on one line";
    }
  }
  return "";
}

std::string networkUserName() { return S().user; }
// Stores the name as given; userNameProblem is a separate call for the caller to make first.
void setNetworkUserName(std::string name) { S().user = std::move(name); }

std::string hostName() { return S().host; }

int recordLockLimit() { return S().recordLockLimit; }
void setRecordLockLimit(int limit) { S().recordLockLimit = std::max(0, limit); }

int busyTimeoutMs() { return S().busyTimeoutMs; }
void setBusyTimeoutMs(int ms) { S().busyTimeoutMs = std::max(0, ms); }

int lockFileWaitMs() { return S().lockFileWaitMs; }
void setLockFileWaitMs(int ms) { S().lockFileWaitMs = std::max(0, ms); }

int defaultRetryPeriod() { return S().retryPeriod; }

int serverTimeoutSeconds() { return S().serverTimeout; }

// Until a directory is set, the process is asked at each call, so the answer follows a chdir.
std::string workingDirectory() {
  if (!S().workingDir.empty()) return S().workingDir;
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : ".";
}

void setWorkingDirectory(std::string dir) {
  // A relative path is fixed to the current directory now, so a later chdir does not move it. An
  // empty one clears the setting.
  if (!dir.empty() && dir[0] != '/') {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) dir = std::string(buf) + "/" + dir;
  }
  S().workingDir = std::move(dir);
}

void setAlias(const std::string& name, std::string dir) {
  S().aliases[upper(name)] = std::move(dir);
}

std::optional<std::string> alias(const std::string& name) {
  std::string key = upper(name);
  // Answered before the map is searched, so WORK means the working directory whatever aliases are
  // set.
  if (key == "WORK") return workingDirectory();
  auto it = S().aliases.find(key);
  if (it == S().aliases.end()) return std::nullopt;
  return it->second;
}

}  // namespace engine::settings
