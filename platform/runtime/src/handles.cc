// The language's handles on modules.
#include "rt/handles.h"

#include <string>

#include "engine/errors.h"
#include "loader.h"
#include "state.h"

namespace rt {

namespace detail {
// An empty module name means that the handle had nothing behind it, and the message says so in
// place of a name.
void reportMethodError(const std::string& module, const std::string& method, bool missing) {
  const std::string of =
      module.empty() ? " (the handle refers to no open module)" : " of " + module;
  engine::fail(engine::peForm, "The method " + method + of +
                                   (missing ? " does not exist" : " has another signature"));
}
}  // namespace detail

// The handle changes only when a form is found; a failed attach leaves it on its earlier form. It
// holds a weak reference and does not keep the form alive.
bool form::attach(const std::string& title) {
  std::shared_ptr<Form> f = Runtime::instance().findForm(title);
  if (!f) return false;
  form_ = f;
  return true;
}

bool form::open(const std::string& path, int style) {
  std::shared_ptr<Form> f = Runtime::instance().openForm(path, style);
  if (!f) return false;
  form_ = f;
  return true;
}

// Null both when the form has been destroyed and when it still exists but is no longer open. The
// returned pointer carries no ownership.
Form* form::get() const {
  std::shared_ptr<Form> f = form_.lock();
  return f && detail::isOpen(*f) ? f.get() : nullptr;
}

bool form::isAssigned() const { return get() != nullptr; }

namespace {
bool notOpen() { return engine::fail(engine::peNotOpen, "The form handle refers to no open form"); }
}  // namespace

bool form::show() {
  Form* f = get();
  return f != nullptr ? Runtime::instance().showForm(*f) : notOpen();
}
bool form::hide() {
  Form* f = get();
  return f != nullptr ? Runtime::instance().hideForm(*f) : notOpen();
}
bool form::close() {
  Form* f = get();
  if (f == nullptr) return notOpen();
  // The handle is emptied before the form closes, so code run by the closing already finds it
  // unassigned.
  form_.reset();
  return Runtime::instance().closeForm(*f);
}

bool library::open(const std::string& path) {
  const std::string full = detail::modulePath(path, ModuleKind::Library);
  const ModuleDescriptor* d = detail::loadModule(full, ModuleKind::Library);
  if (d == nullptr) return false;
  auto lib = std::make_shared<Library>(full);
  // The library is built and its onOpen run on a local object. lib_ is replaced only after both
  // succeed, so a failed open keeps the library held before.
  const bool ok = detail::guarded([&] {
    ModuleScope scope(full);
    d->buildLibrary(*lib);
    if (lib->onOpen) lib->onOpen();
  });
  if (!ok) return engine::fail(engine::peModule, "The library " + full + " could not be opened");
  lib_ = std::move(lib);
  return true;
}

bool library::close() {
  if (!lib_) return engine::fail(engine::peNotOpen, "The library handle refers to no open library");
  // Moving the pointer out empties the handle before onClose runs, while the local copy keeps the
  // library alive until the handler returns. A failure in the handler does not change the result.
  std::shared_ptr<Library> lib = std::move(lib_);
  if (lib->onClose)
    detail::guarded([&] {
      ModuleScope scope(lib->filePath());
      lib->onClose();
    });
  return true;
}

bool library::isAssigned() const { return static_cast<bool>(lib_); }

bool runScript(const std::string& path) {
  const std::string full = detail::modulePath(path, ModuleKind::Script);
  const ModuleDescriptor* d = detail::loadModule(full, ModuleKind::Script);
  if (d == nullptr) return false;
  // The Script object is built afresh for this run and destroyed on return. A script without a run
  // function counts as having succeeded.
  Script script(full);
  Event ev(EventKind::Open, nullptr);
  return detail::guarded([&] {
    ModuleScope scope(full);
    d->buildScript(script);
    if (script.run) script.run(ev);
  });
}

}  // namespace rt
