// The run time's one interface to the user.
//
// Two implementations: the headless front end (answers boxes from a queue or
// the terminal and writes a transcript) and the desktop front end (Qt 6
// Widgets).  No module knows which one draws it.
#pragma once

#include <string>
#include <vector>

#include "engine/errors.h"

namespace rt {

class Form;
class UIObject;

enum class BoxKind { Question, YesNoCancel, Stop, Info };
enum class FormChange { Open, Show, Hide, Close };

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // A modal box; returns the answer: "Yes"/"No" (Question), "Yes"/"No"/"Cancel"
  // (YesNoCancel), "OK" (Stop, Info).
  virtual std::string box(BoxKind kind, const std::string& title, const std::string& text) = 0;
  // errorShow: the stack, top first.
  virtual void showErrors(const std::vector<engine::ErrorEntry>& topFirst) = 0;
  // The status line; "" clears it.
  virtual void status(const std::string& text) = 0;
  virtual void formChanged(Form& form, FormChange change) = 0;
  // Something in the form changed (a value, a position, the records shown);
  // obj is null when the whole form should be redrawn.
  virtual void redraw(Form& form, UIObject* obj) {}
  // Called often during long operations: a chance to repaint, never to let
  // user input reach the forms.
  virtual void idle() {}
};

}  // namespace rt
