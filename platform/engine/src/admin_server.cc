// Pointing a directory at a server: the tables.server file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/admin.h"
#include "engine/settings.h"
#include "names.h"
#include "pg_conn.h"
#include "pg_locks.h"

namespace engine::admin {
namespace {

// Hands a failed Status to fail() and returns what that returns, so each step of the callers can
// end with a plain return false.
bool report(const detail::Status& st) { return st.ok() ? true : fail(st.code, st.message); }

// Lets libpq split the connection string and looks for a password with text in it. A string that
// cannot be parsed counts as holding none.
bool holdsPassword(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return false;
  }
  bool found = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // libpq lists the keywords it knows, with a null val for those the string leaves out, so val
    // is tested before it is read.
    found = found || (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val);
  }
  PQconninfoFree(opts);
  return found;
}

}  // namespace

// The server is tried before the directory is touched: a failed connection leaves an existing file
// as it was.
bool useServer(const std::string& dir, const std::string& url, const std::string& schema) {
  using namespace detail;
  std::string canonical;
  if (!report(canonicalDirectory(dir, canonical))) return false;
  ServerConfig cfg;
  cfg.url = url;
  cfg.schema = schema.empty() ? "public" : schema;
  // The file is written only in the form it will be read back in.
  const std::string text = serverConfigText(cfg);
  if (!report(parseServerConfig(text, "the connection string", cfg))) return false;
  std::unique_ptr<PgConn> conn;
  Holder self{settings::networkUserName(), "tablectl", settings::hostName(),
              static_cast<int>(getpid())};
  if (!report(PgConn::connect(cfg.url, holderApplicationName(self), conn))) return false;

  const std::string path = canonical + "/" + serverFileName();
  // Written beside the final name and renamed over it, so a reader meets either the old file or
  // the whole new one.
  const std::string tmp = path + ".new";
  const mode_t mode = holdsPassword(url) ? 0600 : 0644;
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(peStorage, "Cannot write " + tmp + " (" + std::strerror(errno) + ")");
  ::fchmod(fd, mode);  // the umask may have taken bits the file needs
  // Each step runs even when the one before it failed, so the descriptor is closed either way; a
  // short write counts as a failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept because unlink may change errno before the message is built.
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(peStorage, "Cannot write " + path + " (" + std::strerror(e) + ")");
  }
  return true;
}

// A directory without a server file is no error: out becomes empty and the result is true.
bool serverOf(const std::string& dir, std::string& out) {
  using namespace detail;
  std::string canonical;
  if (!report(canonicalDirectory(dir, canonical))) return false;
  ServerConfig cfg;
  bool found = false;
  if (!report(readServerConfig(canonical, cfg, found))) return false;
  out = found ? serverDisplayName(cfg.url) + ", schema " + cfg.schema : "";
  return true;
}

}  // namespace engine::admin
