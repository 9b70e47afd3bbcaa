// Loading module files (internal).
#pragma once

#include <string>

#include "rt/module.h"

namespace rt::detail {

// The full path a module of `kind` is opened from: relative paths are taken
// from the working directory, and the kind's extension is appended unless the
// name already ends in a module extension.
std::string modulePath(const std::string& path, ModuleKind kind);

// The exit code of a process whose module crashed while it was being loaded.
inline constexpr int kExitModuleCrashed = 5;

// Loads the module file at `fullPath` (from modulePath) and checks its
// descriptor.  Null, with peModule on the error stack, when the file is
// missing, not a module, of another kind or of another interface version.
// A module runs its own code as it loads (its static initialisers, its entry
// point): one that crashes there ends the process with kExitModuleCrashed,
// after saying which file it was on standard error, since nothing it held can
// be trusted after that.
const ModuleDescriptor* loadModule(const std::string& fullPath, ModuleKind kind);

}  // namespace rt::detail
