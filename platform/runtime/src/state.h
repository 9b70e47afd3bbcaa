// The process's run-time state, shared by the run time's own files (internal).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "rt/events.h"
#include "rt/form.h"
#include "rt/frontend.h"

namespace rt {
class HeadlessFrontEnd;
}

namespace rt::detail {

// One event being delivered.
struct EventFrame {
  Event* event;
  UIObject* target;
  std::vector<engine::ErrorEntry> leftByDefault;  // the stack as doDefault's failure left it
};

struct RuntimeState {
  FrontEnd* frontEnd = nullptr;
  std::unique_ptr<HeadlessFrontEnd> quiet;  // the front end when none is set
  std::vector<std::shared_ptr<Form>> forms;
  std::vector<std::shared_ptr<Form>> closing;  // closed while an event runs; freed after it
  std::map<std::string, std::string> environment;
  std::vector<std::string> files;  // ModuleScope stack
  std::vector<UIObject*> selves;
  std::vector<EventFrame> events;
  int entries = 0;  // calls into modules in progress (dispatches, scripts)
};

RuntimeState& state();

// Tells the front end that `obj` (null: the whole form) changed, if the form is open.
void redraw(Form& form, UIObject* obj);
bool isOpen(const Form& form);

// The default action of an event (form.cc): false with errors on the stack.
bool defaultAction(UIObject& target, Event& ev);

// Opens the cursors of a form's data-bound objects (binding.cc).
bool openBindings(Form& form);
// Around a user's event (binding.cc): before it, every object of the open
// forms whose record has vanished meanwhile is marked as standing on none;
// after it, an object whose record went during the event (the user's own
// deletion through another cursor) moves on to the record its cursor found.
void noteVanishedRecords();
void followDeletedRecords();

// The code to report for the failure on the stack: the first entry, top down,
// that is not the generic peTCursorErr.
engine::ErrorEntry specificError();

// Runs a module's code as an entry from the host: traps and exceptions that
// escape it are shown (the platform's treatment of an untrapped error) and
// the trap setting is restored.  False when something escaped.
bool guarded(const std::function<void()>& body);

// A form that nothing can be reached through: self() and active() fall back
// to its page when no form is open.
UIObject& nowhere();

bool equalsNoCase(const std::string& a, const std::string& b);

bool sameStack(const std::vector<engine::ErrorEntry>& a, const std::vector<engine::ErrorEntry>& b);
// Puts back a stack taken with engine::errorStack() (top first).
void restoreStack(const std::vector<engine::ErrorEntry>& topFirst);

}  // namespace rt::detail
