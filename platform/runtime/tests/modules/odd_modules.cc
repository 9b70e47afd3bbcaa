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
#elif defined(ODD_BUILT_FOR)
// A form that records another kit version than the headers it was compiled with.
// ODD_CRASH_ON_LOAD: loading it ends the process, as a module built for other
// headers may, so it must be refused before any of its code runs.
extern "C" __attribute__((visibility("default"), used, section(DBKIT_MODULE_VERSION_SECTION)))
const char dbkit_module_kit_version[] = ODD_BUILT_FOR;
#if defined(ODD_CRASH_ON_LOAD)
[[maybe_unused]] static const int crashes = (std::abort(), 0);
#endif
extern "C" __attribute__((visibility("default"))) const rt::ModuleDescriptor* dbkit_module() {
  static void (*build)(rt::Form& f) = [](rt::Form& f) { f.setTitle("Built for " ODD_BUILT_FOR); };
  static const rt::ModuleDescriptor d{
      rt::kModuleInterfaceVersion, rt::ModuleKind::Form, "Other", build, nullptr, nullptr};
  return &d;
}
#else
// No entry point at all: a plain shared object.
extern "C" __attribute__((visibility("default"))) int not_a_module() { return 7; }
#endif
