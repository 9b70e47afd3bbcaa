// Placeholder module until its work lands: loads, does nothing.
#include "rt/module.h"

namespace {
void build(rt::Form& f) {}
}  // namespace

DBKIT_FORM_MODULE("Notelle", build)
