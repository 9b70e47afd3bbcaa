// Placeholder module until its work lands: loads, does nothing.
#include "rt/module.h"

namespace {
void build(rt::Library& l) {}
}  // namespace

DBKIT_LIBRARY_MODULE("Cascora", build)
