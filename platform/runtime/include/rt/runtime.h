// The run time's services to modules: boxes, the status line, environment
// strings, file names, `self` and `active`, and the process's run-time state.
//
// One thread of control: form events, library calls and scripts run one after
// another; a box waits for its answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rt/frontend.h"
#include "rt/values.h"

namespace rt {

class Form;
class UIObject;
class Event;

// Boxes.
std::string msgQuestion(const std::string& title, const std::string& text);  // "Yes"/"No"
std::string msgYesNoCancel(const std::string& title, const std::string& text);
void msgStop(const std::string& title, const std::string& text);
void msgInfo(const std::string& title, const Value& value);
// Shows the error stack (top first) and clears it.
void errorShow();

// The status line.
void message(const Value& text);

// Environment strings: process-wide key -> text; an unknown key reads "".
void writeEnvironmentString(const std::string& key, const std::string& text);
std::string readEnvironmentString(const std::string& key);

// The running module's own file (full path with extension).
std::string getFileName();
// "/a/b/Cascora.library" -> drive "", path "/a/b/", file "Cascora", ext ".library".
bool splitFullFileName(const std::string& full, std::string& drive, std::string& path,
                       std::string& file, std::string& ext);
// Fills keys "Drive", "Path", "Name", "Ext".
bool splitFullFileName(const std::string& full, dynArray<std::string>& parts);

// The object whose method runs (in a library method: the calling object), and
// the object that has the focus (the page when nothing has it).
UIObject& self();
UIObject& active();
// Performs the running event's default action at once.
void doDefault();

// Makes getFileName() name `file` while it lives (the run time sets it around
// every call into a module).
class ModuleScope {
 public:
  explicit ModuleScope(const std::string& file);
  ~ModuleScope();
  ModuleScope(const ModuleScope&) = delete;
  ModuleScope& operator=(const ModuleScope&) = delete;
};

// The process's run time.
class Runtime {
 public:
  static Runtime& instance();

  void setFrontEnd(FrontEnd* fe);  // not owned; the headless one by default
  FrontEnd& frontEnd();

  // Open forms, in the order opened.
  const std::vector<std::shared_ptr<Form>>& forms() const;
  std::shared_ptr<Form> findForm(const std::string& title) const;
  std::shared_ptr<Form> openForm(const std::string& path, int style);  // null + error on failure
  bool closeForm(Form& form);
  bool showForm(Form& form);
  bool hideForm(Form& form);
  void closeAll();

  // Delivers an event to an object of an open form (see events.h).
  void dispatch(UIObject& target, Event& ev);
};

}  // namespace rt
