// Table names: bare ("Farm"), with extension ("FARM.DB"), with a path
// ("/data/FARM.DB", "sub/Farm"), or through an alias (":WORK:FEEDTIME.DB").
// A name resolves to a canonical directory (absolute, symbolic links
// resolved) and the name within it; the catalog then finds the table.
#pragma once

#include <string>

#include "status.h"

namespace engine::detail {

struct ResolvedName {
  std::string dir;   // canonical absolute directory
  std::string base;  // name within the directory, as given ("FARM.DB", "Farm")
};

Status resolveTableName(const std::string& name, ResolvedName& out);
// Canonical form of a directory: absolute, symbolic links resolved.
Status canonicalDirectory(const std::string& dir, std::string& out);

}  // namespace engine::detail
