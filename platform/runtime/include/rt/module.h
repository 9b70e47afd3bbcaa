// Modules: libraries, forms and scripts are shared objects that the run time
// loads by path (NAME.library, NAME.form, NAME.script).
//
// Each module exports one C entry point, dbkit_module(), returning a
// descriptor with the interface version it was built for.  The run time refuses
// a file that is missing, has no entry point, is of another kind, or has
// another version, with an error on the error stack (peModule), never a crash.
//
// Modules are C++ built against this kit's headers, so a module fits only a run
// time of the kit version it was built for: the same major and minor version
// (a patch release keeps these headers' classes as they are).  The entry macros
// record that version in a section of the file of its own, which the run time
// reads before it loads anything: a module built for other headers might not
// even load, or might crash in its static constructors, before its entry point
// could be asked.
//
// The descriptor's build function is called once per open: a form module
// fills a fresh Form, a library module a fresh Library, a script module a
// fresh Script.  State that must live as long as the open module (library-level
// variables, form variables, script variables) is captured by the handlers.
//
// Writing a module:
//
//   static void build(rt::Form& f) { f.setTitle("Notelle"); ... }
//   DBKIT_FORM_MODULE("Notelle", build)
#pragma once

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "rt/events.h"
#include "rt/version.h"

namespace rt {

class Form;

constexpr int kModuleInterfaceVersion = 1;

enum class ModuleKind : int { Library = 1, Form = 2, Script = 3 };
std::string moduleExtension(ModuleKind kind);  // ".library", ".form", ".script"

// An open library: its methods by name, and its open/close event methods.
class Library {
 public:
  explicit Library(std::string filePath) : filePath_(std::move(filePath)) {}
  template <class Sig>
  void addMethod(const std::string& name, std::function<Sig> fn) {
    methods_.push_back({name, std::any(std::move(fn))});
  }
  const std::any* method(const std::string& name) const {
    for (auto& [n, m] : methods_)
      if (n == name) return &m;
    return nullptr;
  }
  std::function<void()> onOpen;
  std::function<void()> onClose;
  const std::string& filePath() const { return filePath_; }

 private:
  std::string filePath_;
  std::vector<std::pair<std::string, std::any>> methods_;
};

// An open script: its run method.  Script-level variables live until the
// script is closed (after its run, by the host).
class Script {
 public:
  explicit Script(std::string filePath) : filePath_(std::move(filePath)) {}
  std::function<void(Event&)> run;
  const std::string& filePath() const { return filePath_; }

 private:
  std::string filePath_;
};

struct ModuleDescriptor {
  int interfaceVersion;
  ModuleKind kind;
  const char* name;
  void (*buildForm)(Form&);
  void (*buildLibrary)(Library&);
  void (*buildScript)(Script&);
};

}  // namespace rt

// The section that holds the kit version a module was built against, as text.
#define DBKIT_MODULE_VERSION_SECTION ".dbkit_version"

#define DBKIT_MODULE_ENTRY_(KIND, NAME, F, L, S)                                \
  extern "C" __attribute__((visibility("default"), used,                        \
                            section(DBKIT_MODULE_VERSION_SECTION))) const char  \
      dbkit_module_kit_version[] = DBKIT_VERSION;                               \
  extern "C" __attribute__((visibility("default"))) const rt::ModuleDescriptor* \
  dbkit_module() {                                                              \
    static const rt::ModuleDescriptor d{rt::kModuleInterfaceVersion,            \
                                        rt::ModuleKind::KIND, NAME, F, L, S};   \
    return &d;                                                                  \
  }
#define DBKIT_FORM_MODULE(NAME, BUILD) DBKIT_MODULE_ENTRY_(Form, NAME, BUILD, nullptr, nullptr)
#define DBKIT_LIBRARY_MODULE(NAME, BUILD) \
  DBKIT_MODULE_ENTRY_(Library, NAME, nullptr, BUILD, nullptr)
#define DBKIT_SCRIPT_MODULE(NAME, BUILD) \
  DBKIT_MODULE_ENTRY_(Script, NAME, nullptr, nullptr, BUILD)
