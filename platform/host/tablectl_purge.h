// tablectl's purge and restore commands (docs/tables.md).
//
//   purge [--preview] [--yes] [--archive DIR] [--quiet] [--json] TABLE FIELD=VALUE ...
//   restore DIR
//
// The purge itself is the Cascora library's, opened as a module through the run time from
// the directory that DBKIT_CASCORA_DIR names (docs/settings.md); tablectl links nothing of it.
// Exit codes: 0 purged, previewed or restored; 1 refused or aborted; 2 bad usage.
#pragma once

#include <string>
#include <vector>

namespace tablectl {

constexpr int kExitDone = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// `args` are the words after "purge".
int purge(const std::vector<std::string>& args);
// `args` are the words after "restore".
int restore(const std::vector<std::string>& args);

}  // namespace tablectl
