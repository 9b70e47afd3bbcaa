// Files that look like modules but must be refused: ODD_KIND selects which.
#include "rt/module.h"

#if defined(ODD_CRASH_ON_LOAD)
#include <signal.h>
// Damaged as a module can be: its own code crashes as it is loaded, before
// anyone can ask what it is.
static const int crashes = [] {
  ::raise(SIGSEGV);
  return 0;
}();
extern "C" __attribute__((visibility("default"))) int not_a_module() { return crashes; }
#elif defined(ODD_WRONG_VERSION)
extern "C" __attribute__((visibility("default"))) const rt::ModuleDescriptor* dbkit_module() {
  static void (*build)(rt::Form&) = [](rt::Form&) {};
  static const rt::ModuleDescriptor d{
      rt::kModuleInterfaceVersion + 98, rt::ModuleKind::Form, "Future", build, nullptr, nullptr};
  return &d;
}
#else
// No entry point at all: a plain shared object.
extern "C" __attribute__((visibility("default"))) int not_a_module() { return 7; }
#endif
