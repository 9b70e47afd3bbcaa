// Placeholder module until its work lands: loads, does nothing.
#include "rt/module.h"

namespace {
void build(rt::Script& s) {}
}  // namespace

DBKIT_SCRIPT_MODULE("Brimcount", build)
