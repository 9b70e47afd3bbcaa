// The language's handles on modules: `form` and `library`, and running a
// script.
//
// A handle refers to an open module; copies refer to the same one.  Calls of a
// module's methods are typed: the caller names the method's signature, as the
// platform's Uses block declares it, and a method that is missing or has
// another signature is an error (peForm) on the error stack, not a crash.
//
//   rt::library lb;
//   lb.open(strPath + "Cascora");
//   lb.call<bool(rt::actionEvent&, bool, bool)>("cascoraUI", eventInfo, true, true);
//
// While a module's method runs, getFileName() is that module's file; `self`
// stays the object whose method called it.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "rt/form.h"
#include "rt/module.h"
#include "rt/runtime.h"

namespace rt {

constexpr int winStyleDefault = 0;
constexpr int winStyleHidden = 1;

namespace detail {
// Reports a missing method or a signature mismatch on the error stack.
void reportMethodError(const std::string& module, const std::string& method, bool missing);

template <class Sig>
struct Caller;
template <class R, class... A>
struct Caller<R(A...)> {
  template <class... Args>
  static R call(const std::any* m, const std::string& file, const std::string& name,
                Args&&... args) {
    if (m == nullptr) {
      reportMethodError(file, name, true);
      return R();
    }
    auto* fn = std::any_cast<std::function<R(A...)>>(m);
    if (fn == nullptr || !*fn) {
      reportMethodError(file, name, false);
      return R();
    }
    ModuleScope scope(file);
    return (*fn)(std::forward<Args>(args)...);
  }
};
}  // namespace detail

class form {
 public:
  // True when a form with this window title is open; the handle then refers to it.
  bool attach(const std::string& title);
  // Opens the form module at `path` (".form" appended when it has no
  // extension); style winStyleDefault shows it, winStyleHidden keeps it hidden.
  bool open(const std::string& path, int style = winStyleDefault);
  bool show();
  bool hide();
  bool close();
  bool isAssigned() const;
  Form* get() const;  // null when not assigned or closed

  template <class Sig, class... Args>
  auto call(const std::string& name, Args&&... args) {
    Form* f = get();
    if (f == nullptr) {
      detail::reportMethodError("", name, true);
      using R = typename std::function<Sig>::result_type;
      return R();
    }
    return detail::Caller<Sig>::call(f->method(name), f->filePath(), name,
                                     std::forward<Args>(args)...);
  }

 private:
  std::weak_ptr<Form> form_;
};

class library {
 public:
  // Opens the library module at `path` (".library" appended when it has no
  // extension) and runs its open method.
  bool open(const std::string& path);
  bool close();  // runs its close method
  bool isAssigned() const;

  template <class Sig, class... Args>
  auto call(const std::string& name, Args&&... args) {
    if (!lib_) {
      detail::reportMethodError("", name, true);
      using R = typename std::function<Sig>::result_type;
      return R();
    }
    return detail::Caller<Sig>::call(lib_->method(name), lib_->filePath(), name,
                                     std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<Library> lib_;
};

// Opens the script module at `path` (".script" appended when it has no
// extension), runs its run method, and closes it.  False with an error on the
// stack when it cannot be loaded; false with the stack empty when an untrapped
// error ended its run (it has been shown).
bool runScript(const std::string& path);

}  // namespace rt
