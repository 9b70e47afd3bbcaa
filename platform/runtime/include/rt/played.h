// What the scenario player (scenario.h) needs of the front end it plays
// through.
#pragma once

#include <string>

#include "engine/cursor.h"
#include "rt/events.h"

namespace rt {

class Form;
class UIObject;

// The front end a scenario is played through: where box answers are queued
// and transcript lines written, and how each user action reaches the forms.
// The defaults act straight on the run time, as the headless front end does;
// the desktop's player goes through its widgets instead (keys, clicks,
// focus).  An action returns false, with the reason on the error stack, when
// it failed as it would for a user: the player then writes the reason to the
// status line.  One that has shown its failure itself returns true.
class PlayedFrontEnd {
 public:
  virtual ~PlayedFrontEnd() = default;
  virtual void queueAnswer(const std::string& answer) = 0;
  virtual void note(const std::string& line) = 0;  // one transcript line as it stands

  virtual void focus(UIObject& object);
  virtual bool setEdit(Form& form, bool on);
  // press (PushButton), hover (MouseEnter), leave (MouseExit); never moves the focus.
  virtual bool button(UIObject& button, EventKind kind);
  // `set`: the text typed for `tableField` of the data-bound object `data`,
  // in `fieldObject` (null when no field object shows it).
  virtual bool type(UIObject& data, UIObject* fieldObject, const std::string& tableField,
                    const std::string& text);
  // next, prior, insert, post, cancel, delete on OBJECT (focused first).
  virtual bool command(UIObject& object, const std::string& verb);
  virtual bool locate(UIObject& object, const engine::Criteria& exactValues);
  virtual bool closeForm(Form& form);
  // Lets the front end catch up between two actions (redraws).
  virtual void settle() {}
};

}  // namespace rt
