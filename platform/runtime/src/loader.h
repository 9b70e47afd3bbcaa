// Loading module files (internal).
#pragma once

#include <string>

#include "rt/module.h"

namespace rt::detail {

// The full path a module of `kind` is opened from: relative paths are taken
// from the working directory, and the kind's extension is appended unless the
// name already ends in a module extension.
std::string modulePath(const std::string& path, ModuleKind kind);

// Loads the module file at `fullPath` (from modulePath) and checks its
// descriptor.  Null, with peModule on the error stack, when the file is
// missing, not a module, of another kind or of another interface version.
const ModuleDescriptor* loadModule(const std::string& fullPath, ModuleKind kind);

}  // namespace rt::detail
