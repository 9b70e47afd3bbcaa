// Files that look like modules but must be refused: ODD_KIND selects which.
#include <cstdlib>

#include "rt/form.h"
#include "rt/module.h"

#if defined(ODD_WRONG_VERSION)
extern "C" __attribute__((visibility("default"))) const rt::ModuleDescriptor* dbkit_module() {
  static void (*build)(rt::Form&) = [](rt::Form&) {};
  static const rt::ModuleDescriptor d{
      rt::kModuleInterfaceVersion + 98, rt::ModuleKind::Form, "Future", build, nullptr, nullptr};
  return &d;
}
#elif defined(ODD_OTHER_KIT)
// A form made with the module macros against headers of another kit version (an
// rt/version.h of its own).  ODD_CRASH_ON_LOAD: loading it ends the process, as a
// module built for other headers may, so it must be refused before any of its
// code runs.
#if defined(ODD_CRASH_ON_LOAD)
[[maybe_unused]] static const int crashes = (std::abort(), 0);
#endif
static void build(rt::Form& f) { f.setTitle("Built for " DBKIT_VERSION); }
DBKIT_FORM_MODULE("Other", build)
#elif defined(ODD_SEGV_ON_LOAD)
#include <signal.h>
// Damaged as a module can be: its own code crashes as it is loaded, before
// anyone can ask what it is.
static const int crashes = [] {
  ::raise(SIGSEGV);
  return 0;
}();
extern "C" __attribute__((visibility("default"))) int not_a_module() { return crashes; }
#else
// No entry point at all: a plain shared object.
extern "C" __attribute__((visibility("default"))) int not_a_module() { return 7; }
#endif
