/*
 * Reduces a trapped failure to one verdict, consuming only the generic cursor entries above it.
 */
#include "trap_walk.h"

#include "engine/errors.h"

namespace probes {

TrapVerdict walkTrappedErrors() {
  while (engine::errorCode() != engine::peOK) {
    switch (engine::errorCode()) {
      case engine::peRecLockLimit:
        return TrapVerdict::LockLimit;
      case engine::peTCursorErr:
        // Without this pop the loop would read the same entry forever.
        engine::errorPop();
        break;
      default:
        return TrapVerdict::Other;
    }
  }
  return TrapVerdict::Empty;
}

}  // namespace probes
