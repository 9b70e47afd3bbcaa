/*
 * Turns a table name as a user writes it into a canonical directory and the name inside it.
 * resolveTableName splits off an alias, then a path, joins the two, and falls back to the working
 * directory when neither gives one. canonicalDirectory then makes that directory absolute and
 * resolves its links, with a cache kept for the life of the process.
 */
#include "names.h"

#include <limits.h>
#include <stdlib.h>

#include <map>

#include "engine/settings.h"

namespace engine::detail {

Status canonicalDirectory(const std::string& dir, std::string& out) {
  // Directories do not move while the engine runs, so resolved forms are cached.
  static auto* cache = new std::map<std::string, std::string>;
  std::string abs = dir;
  if (abs.empty() || abs[0] != '/') abs = settings::workingDirectory() + "/" + abs;
  if (auto it = cache->find(abs); it != cache->end()) {
    out = it->second;
    return Status::OK();
  }
  char buf[PATH_MAX];
  // Failures are not cached, so a directory created later is found on the next call.
  if (!realpath(abs.c_str(), buf)) return Err(peBadName, "No directory " + dir);
  out = buf;
  (*cache)[abs] = out;
  return Status::OK();
}

Status resolveTableName(const std::string& name, ResolvedName& out) {
  if (name.empty()) return Err(peBadName, "Empty table name");
  std::string rest = name;
  std::string dir;
  if (name[0] == ':') {
    size_t end = name.find(':', 1);
    if (end == std::string::npos || end == 1) {
      return Err(peBadName, "Bad table name " + name + " (expected :ALIAS:NAME)");
    }
    std::string aliasName = name.substr(1, end - 1);
    auto aliasDir = settings::alias(aliasName);
    if (!aliasDir) return Err(peBadName, "Unknown alias " + aliasName + " in " + name);
    dir = *aliasDir;
    rest = name.substr(end + 1);
  }
  size_t slash = rest.rfind('/');
  if (slash != std::string::npos) {
    std::string sub = rest.substr(0, slash);
    // With alias WORK at /data, ":WORK:sub/Farm" gives "/data/sub" and "Farm". Without an alias,
    // "/Farm" has nothing before its slash, so the root is put back.
    if (!dir.empty()) {
      sub = sub.empty() ? dir : dir + "/" + sub;
    } else if (sub.empty()) {
      sub = "/";
    }
    dir = sub;
    rest = rest.substr(slash + 1);
  }
  if (dir.empty()) dir = settings::workingDirectory();
  if (rest.empty()) return Err(peBadName, "Bad table name " + name + " (no table)");
  ENGINE_RETURN_IF_ERROR(canonicalDirectory(dir, out.dir));
  out.base = rest;
  return Status::OK();
}

}  // namespace engine::detail
