// What a form's view needs of the desktop around it.
#pragma once

#include <functional>

#include "rt/form.h"

namespace desktop {

class ViewHost {
 public:
  virtual ~ViewHost() = default;
  // True while a call into the run time made for the user is running (a
  // purge, a box waiting for its answer): further input is not taken.
  virtual bool busy() const = 0;
  // Runs `call` for the user's input: busy while it runs, from an empty error
  // stack; then the stack, if the call left entries on it, is shown, a
  // failure without an error beeps, and the forms are redrawn.
  virtual void runForUser(const std::function<bool()>& call) = 0;
  virtual int toPixels(rt::longInt twips) const = 0;
  // Redraws every open form from the run time soon (coalesced).
  virtual void refreshSoon() = 0;
};

}  // namespace desktop
