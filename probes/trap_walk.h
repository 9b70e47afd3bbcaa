// Trapmere's error walk: what a trapped failure left on the engine's error
// stack, read from the top.
#pragma once

namespace probes {

enum class TrapVerdict {
  LockLimit,  // the session holds as many record locks as the engine grants
  Other,      // any other failure; its entries are still on the stack
  Empty,      // nothing but generic cursor entries (now popped), or nothing at all
};

// Pops every peTCursorErr from the top of the stack and stops at the first
// other code: peRecLockLimit gives LockLimit, with that entry left on top;
// any other code gives Other, with the stack left for errorShow.
TrapVerdict walkTrappedErrors();

}  // namespace probes
