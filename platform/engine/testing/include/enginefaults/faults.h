// Faults injected through the engine's storage and lock seam, for tests.
//
// install() wraps every row store made from then on, and every lock space it
// opens, in a wrapper that forwards each call; once armed, the Nth call that
// a fault applies to fails in that fault's way, once, and every other call
// goes through.  A test walks N from 1 until an operation no longer reaches
// the Nth call, checking after each run that the failure was reported and
// nothing was left half done.
//
// Not thread-safe; one plan per process.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace engine::faults {

enum class Fault {
  IoError,           // any storage or lock call fails: an I/O error
  DiskFull,          // a storage call that writes fails: the disk is full
  Busy,              // storage busy past the timeout; a lock held by another past the retry period
  LockLost,          // a lock call fails: the lock mechanism lost the session's locks
  HolderUnwritable,  // publishing or withdrawing a lock's holder fails
};
const char* faultName(Fault f);

// Wraps every row store made from now on.  Call before the first session.
void install();

// The nth applicable call from now on (n >= 1) fails with `fault`.
void arm(Fault fault, int n);
void disarm();
bool fired();       // the armed call was reached
int callsSeen();    // applicable calls since arm()

// After each read of a set of records through a filter in a wrapped store,
// `act` runs with the table's file and the filter's values (as texts, in the
// filter's order), until it returns true; there a test does what another user
// does between that read and what follows it.  An empty function stops it.
using SetReadAct = std::function<bool(const std::string& file, const std::vector<std::string>& values)>;
void afterSetRead(SetReadAct act);

}  // namespace engine::faults
