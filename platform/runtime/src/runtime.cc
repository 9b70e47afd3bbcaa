// The run time's services to modules, and event delivery.
//
// Delivering an event to a target object:
//  1. The form's own handler of that kind sees it first, as a prefilter
//     (isPreFilter() true unless the target is the page).
//  2. Then the target's handler, then each enclosing object's up to the page.
//     A handler that sets a non-zero error code or runs doDefault() stops the
//     event there.
//  3. Then, unless refused or already done, the default action.  A default
//     that fails here shows the engine's message on the status line, clears
//     the error stack, and leaves the engine's code on the event.
// Each handler runs with self() its object and getFileName() its form's file.
// A form closed while an event runs is freed when the outermost call into
// module code returns, since its handlers may still be on the stack.
#include "rt/runtime.h"

#include <cctype>
#include <exception>
#include <string>

#include "engine/errors.h"
#include "loader.h"
#include "rt/form.h"
#include "rt/handles.h"
#include "rt/headless.h"
#include "state.h"

namespace rt {

namespace detail {

RuntimeState& state() {
  static RuntimeState s;
  return s;
}

bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool isOpen(const Form& form) {
  for (const auto& f : state().forms)
    if (f.get() == &form) return true;
  return false;
}

void redraw(Form& form, UIObject* obj) {
  if (isOpen(form)) Runtime::instance().frontEnd().redraw(form, obj);
}

engine::ErrorEntry specificError() {
  const std::vector<engine::ErrorEntry> stack = engine::errorStack();
  for (const engine::ErrorEntry& e : stack)
    if (e.code != engine::peTCursorErr) return e;
  if (!stack.empty()) return stack.front();
  return {engine::peTCursorErr, "The operation failed"};
}

UIObject& nowhere() {
  static Form form("");
  return form.page();
}

namespace {

void freeClosedForms() {
  RuntimeState& s = state();
  if (s.entries == 0 && s.events.empty()) s.closing.clear();
}

}  // namespace

bool sameStack(const std::vector<engine::ErrorEntry>& a, const std::vector<engine::ErrorEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].code != b[i].code || a[i].message != b[i].message) return false;
  return true;
}

void restoreStack(const std::vector<engine::ErrorEntry>& topFirst) {
  engine::errorClear();
  for (auto it = topFirst.rbegin(); it != topFirst.rend(); ++it)
    engine::pushError(it->code, it->message);
}

// A default action is the platform's own code: it reports failure through its
// result and the event's error code, and never throws into the handlers.
bool runDefault(UIObject& target, Event& ev) {
  const bool trapping = engine::errorTrapOnWarnings(false);
  bool ok = false;
  try {
    ok = defaultAction(target, ev);
  } catch (const std::exception& e) {
    engine::pushError(engine::peArgument, std::string("The default action failed: ") + e.what());
  }
  engine::errorTrapOnWarnings(trapping);
  return ok;
}

bool guarded(const std::function<void()>& body) {
  RuntimeState& s = state();
  const bool trapping = engine::errorTrapping();
  ++s.entries;
  bool ok = true;
  try {
    body();
  } catch (const engine::Trap&) {
    ok = false;
  } catch (const std::exception& e) {
    engine::pushError(engine::peArgument, std::string("A method failed: ") + e.what());
    ok = false;
  }
  --s.entries;
  if (s.entries == 0) engine::errorTrapOnWarnings(trapping);
  if (!ok) {
    // Shown untrapped; then the caller's setting again, also when this call was
    // nested in another module's (a failed inner call must not switch the outer
    // handler's trapping off).
    engine::errorTrapOnWarnings(false);
    errorShow();
    engine::errorTrapOnWarnings(trapping);
  }
  freeClosedForms();
  return ok;
}

}  // namespace detail

using detail::state;

// Boxes.  A front end's answer outside the box's choices counts as the one
// that changes nothing.
namespace {
std::string boxAnswer(BoxKind kind, const std::string& title, const std::string& text) {
  const std::string a = Runtime::instance().frontEnd().box(kind, title, text);
  return HeadlessFrontEnd::fits(kind, a) ? a : HeadlessFrontEnd::safeAnswer(kind);
}
}  // namespace

std::string msgQuestion(const std::string& title, const std::string& text) {
  return boxAnswer(BoxKind::Question, title, text);
}
std::string msgYesNoCancel(const std::string& title, const std::string& text) {
  return boxAnswer(BoxKind::YesNoCancel, title, text);
}
void msgStop(const std::string& title, const std::string& text) {
  boxAnswer(BoxKind::Stop, title, text);
}
void msgInfo(const std::string& title, const Value& value) {
  boxAnswer(BoxKind::Info, title, value.asString());
}

void errorShow() {
  const std::vector<engine::ErrorEntry> stack = engine::errorStack();
  engine::errorClear();
  if (!stack.empty()) Runtime::instance().frontEnd().showErrors(stack);
}

void message(const Value& text) { Runtime::instance().frontEnd().status(text.asString()); }

void writeEnvironmentString(const std::string& key, const std::string& text) {
  state().environment[key] = text;
}
std::string readEnvironmentString(const std::string& key) {
  auto it = state().environment.find(key);
  return it == state().environment.end() ? "" : it->second;
}

std::string getFileName() { return state().files.empty() ? "" : state().files.back(); }

bool splitFullFileName(const std::string& full, std::string& drive, std::string& path,
                       std::string& file, std::string& ext) {
  if (full.empty()) return engine::fail(engine::peArgument, "splitFullFileName: the name is empty");
  // Table names may use the platform's separators (":WORK:FEEDTIME.DB", "C:\x\y").
  std::size_t cut = full.find_last_of("/\\:");
  std::string dir = cut == std::string::npos ? "" : full.substr(0, cut + 1);
  std::string name = cut == std::string::npos ? full : full.substr(cut + 1);
  drive.clear();
  if (dir.size() >= 2 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
      (dir.size() == 2 || dir[2] == '\\' || dir[2] == '/')) {
    drive = dir.substr(0, 2);
    dir = dir.substr(2);
  }
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) {
    file = name;
    ext.clear();
  } else {
    file = name.substr(0, dot);
    ext = name.substr(dot);
  }
  path = dir;
  return true;
}

bool splitFullFileName(const std::string& full, dynArray<std::string>& parts) {
  std::string drive, path, file, ext;
  if (!splitFullFileName(full, drive, path, file, ext)) return false;
  parts["Drive"] = drive;
  parts["Path"] = path;
  parts["Name"] = file;
  parts["Ext"] = ext;
  return true;
}

UIObject& self() {
  if (!state().selves.empty()) return *state().selves.back();
  return active();
}

UIObject& active() {
  detail::RuntimeState& s = state();
  Form* form = nullptr;
  if (!s.selves.empty() && detail::isOpen(s.selves.back()->form())) form = &s.selves.back()->form();
  for (auto it = s.forms.rbegin(); form == nullptr && it != s.forms.rend(); ++it)
    if ((*it)->isVisible()) form = it->get();
  if (form == nullptr && !s.forms.empty()) form = s.forms.back().get();
  if (form == nullptr) return detail::nowhere();
  return form->focus() != nullptr ? *form->focus() : form->page();
}

void doDefault() {
  detail::RuntimeState& s = state();
  if (s.events.empty()) return;
  detail::EventFrame& frame = s.events.back();
  Event& ev = *frame.event;
  if (ev.defaultDone()) return;
  ev.setDefaultDone();
  if (!detail::runDefault(*frame.target, ev)) {
    ev.setErrorCode(detail::specificError().code);
    frame.leftByDefault = engine::errorStack();
  }
}

ModuleScope::ModuleScope(const std::string& file) { state().files.push_back(file); }
ModuleScope::~ModuleScope() { state().files.pop_back(); }

Runtime& Runtime::instance() {
  static Runtime r;
  // While the engine waits for another user, the status line says for what.
  static const bool waitsShown = [] {
    engine::setWaitNotifier([](const std::string& waitingFor) {
      Runtime::instance().frontEnd().status(waitingFor);
    });
    return true;
  }();
  (void)waitsShown;
  return r;
}

void Runtime::setFrontEnd(FrontEnd* fe) { state().frontEnd = fe; }

FrontEnd& Runtime::frontEnd() {
  detail::RuntimeState& s = state();
  if (s.frontEnd != nullptr) return *s.frontEnd;
  if (!s.quiet) s.quiet = std::make_unique<HeadlessFrontEnd>();
  return *s.quiet;
}

const std::vector<std::shared_ptr<Form>>& Runtime::forms() const { return state().forms; }

std::shared_ptr<Form> Runtime::findForm(const std::string& title) const {
  const auto& forms = state().forms;
  for (auto it = forms.rbegin(); it != forms.rend(); ++it)
    if (detail::equalsNoCase((*it)->title(), title)) return *it;
  return nullptr;
}

namespace {

// Every object of the tree, parents before children, in the order added.
void preorder(UIObject& o, std::vector<UIObject*>& out) {
  out.push_back(&o);
  for (const auto& c : o.children()) preorder(*c, out);
}

UIObject* firstDataObject(UIObject& o) {
  if ((o.kind() == ObjectKind::MultiRecord || o.kind() == ObjectKind::TableFrame) &&
      o.binding() != nullptr)
    return &o;
  for (const auto& c : o.children())
    if (UIObject* d = firstDataObject(*c)) return d;
  return nullptr;
}

}  // namespace

std::shared_ptr<Form> Runtime::openForm(const std::string& path, int style) {
  const std::string full = detail::modulePath(path, ModuleKind::Form);
  const ModuleDescriptor* d = detail::loadModule(full, ModuleKind::Form);
  if (d == nullptr) return nullptr;
  auto form = std::make_shared<Form>(full);
  bool built = detail::guarded([&] {
    ModuleScope scope(full);
    d->buildForm(*form);
  });
  if (!built) {
    engine::fail(engine::peModule, "The form " + full + " could not be built");
    return nullptr;
  }
  if (!detail::openBindings(*form)) return nullptr;
  form->setVisibleFlag((style & winStyleHidden) == 0);
  form->setFocus(firstDataObject(form->page()));
  state().forms.push_back(form);
  frontEnd().formChanged(*form, FormChange::Open);

  // The open event of every object, the page first; a form may close itself
  // from its open method.
  std::vector<UIObject*> objects;
  preorder(form->page(), objects);
  ++state().entries;
  for (UIObject* o : objects) {
    if (!detail::isOpen(*form)) break;
    Event ev(EventKind::Open, o);
    dispatch(*o, ev);
  }
  --state().entries;
  detail::freeClosedForms();
  if (!detail::isOpen(*form)) return nullptr;
  return form;
}

bool Runtime::closeForm(Form& form) {
  detail::RuntimeState& s = state();
  auto it = s.forms.begin();
  while (it != s.forms.end() && it->get() != &form) ++it;
  if (it == s.forms.end()) return engine::fail(engine::peForm, "The form is not open");
  if (form.isEdit()) form.setEdit(false);
  std::shared_ptr<Form> keep = *it;
  frontEnd().formChanged(form, FormChange::Close);
  // Re-find: the front end or a posting handler may have changed the list.
  for (it = s.forms.begin(); it != s.forms.end(); ++it)
    if (it->get() == &form) {
      s.forms.erase(it);
      break;
    }
  form.setVisibleFlag(false);
  s.closing.push_back(std::move(keep));
  detail::freeClosedForms();
  return true;
}

bool Runtime::showForm(Form& form) {
  if (!detail::isOpen(form)) return engine::fail(engine::peForm, "The form is not open");
  form.setVisibleFlag(true);
  // Shown forms come to the front.
  auto& forms = state().forms;
  for (auto it = forms.begin(); it != forms.end(); ++it)
    if (it->get() == &form) {
      std::shared_ptr<Form> f = *it;
      forms.erase(it);
      forms.push_back(f);
      break;
    }
  frontEnd().formChanged(form, FormChange::Show);
  return true;
}

bool Runtime::hideForm(Form& form) {
  if (!detail::isOpen(form)) return engine::fail(engine::peForm, "The form is not open");
  form.setVisibleFlag(false);
  frontEnd().formChanged(form, FormChange::Hide);
  return true;
}

void Runtime::closeAll() {
  while (!state().forms.empty()) closeForm(*state().forms.back());
}

namespace {

bool stopped(const Event& ev) { return ev.errorCode() != 0 || ev.defaultDone(); }

// Runs one handler as its object's method.
void runHandler(UIObject& self, Form& form, Event& ev, bool formLevel) {
  detail::RuntimeState& s = state();
  const bool isAction = ev.kind() == EventKind::Action;
  s.selves.push_back(&self);
  ModuleScope scope(form.filePath());
  detail::guarded([&] {
    if (formLevel) {
      if (isAction && form.onAction) form.onAction(static_cast<actionEvent&>(ev));
      if (!isAction && ev.kind() == EventKind::Open && form.onOpen) form.onOpen(ev);
      return;
    }
    switch (ev.kind()) {
      case EventKind::Open:
        if (self.onOpen) self.onOpen(ev);
        break;
      case EventKind::Action:
        if (self.onAction) self.onAction(static_cast<actionEvent&>(ev));
        break;
      case EventKind::PushButton:
        if (self.onPushButton) self.onPushButton(ev);
        break;
      case EventKind::MouseEnter:
        if (self.onMouseEnter) self.onMouseEnter(ev);
        break;
      case EventKind::MouseExit:
        if (self.onMouseExit) self.onMouseExit(ev);
        break;
    }
  });
  s.selves.pop_back();
}

bool hasHandler(const UIObject& o, EventKind kind) {
  switch (kind) {
    case EventKind::Open:
      return static_cast<bool>(o.onOpen);
    case EventKind::Action:
      return static_cast<bool>(o.onAction);
    case EventKind::PushButton:
      return static_cast<bool>(o.onPushButton);
    case EventKind::MouseEnter:
      return static_cast<bool>(o.onMouseEnter);
    case EventKind::MouseExit:
      return static_cast<bool>(o.onMouseExit);
  }
  return false;
}

}  // namespace

void Runtime::dispatch(UIObject& target, Event& ev) {
  detail::RuntimeState& s = state();
  Form& form = target.form();
  // Keeps the form alive while its handlers run, even if one closes it.
  std::shared_ptr<Form> keep;
  for (const auto& f : s.forms)
    if (f.get() == &form) keep = f;
  const bool fromUser = s.events.empty();
  if (fromUser) detail::noteVanishedRecords();
  s.events.push_back({&ev, &target, {}});

  const bool formHandles = (ev.kind() == EventKind::Action && form.onAction) ||
                           (ev.kind() == EventKind::Open && form.onOpen);
  if (formHandles) {
    ev.setPreFilter(&target != &form.page());
    runHandler(form.page(), form, ev, true);
    ev.setPreFilter(false);
  }
  for (UIObject* o = &target; o != nullptr && !stopped(ev); o = o->parent())
    if (hasHandler(*o, ev.kind())) runHandler(*o, form, ev, false);

  if (ev.errorCode() == 0 && !ev.defaultDone()) {
    ev.setDefaultDone();
    if (!detail::runDefault(target, ev)) {
      const engine::ErrorEntry e = detail::specificError();
      ev.setErrorCode(e.code);
      engine::errorClear();
      message(e.message);
    }
  }
  // A failure of doDefault that the handler read from the event and left
  // alone would otherwise stay on the stack for some later, unrelated walk.
  const std::vector<engine::ErrorEntry>& left = s.events.back().leftByDefault;
  if (!left.empty() && detail::sameStack(left, engine::errorStack())) engine::errorClear();
  s.events.pop_back();
  if (fromUser) detail::followDeletedRecords();
  keep.reset();
  detail::freeClosedForms();
}

}  // namespace rt
