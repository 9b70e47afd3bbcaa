// The engine's error stack: how every operation of the engine and of the run
// time reports a failure.
//
// An operation returns a logical success.  When it fails it pushes one or more
// entries (a code and a message) on the process's error stack; a failed
// operation on a cursor pushes its specific code first and peTCursorErr on top
// of it.  A failure (fail()) replaces whatever the stack held, so the stack
// always describes the latest failure; pushError() adds to it.  Callers either show the stack (the
// run time's errorShow) or walk it code by code with errorCode()/errorPop().
//
// With errorTrapOnWarnings(true) a failure additionally throws engine::Trap
// once its entries are on the stack, so that a caller's try block can catch it
// (the platform's try/onFail).  Trapping is off by default.
//
// The stack, the trap flag and the retry period belong to the process: the
// platform runs one thread of control.  Not thread-safe.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine {

// Error codes, written once: each X(name, value) line makes an enumerator and
// the name constantValuetoName gives it.  The first group are the platform's
// own names; the rest are the engine's further codes.  Numeric values are the
// engine's and may be shown.
#define ENGINE_ERROR_CODES(X)                                                              \
  X(peOK, 0)                                                                               \
  X(peTCursorErr, 1)          /* generic cursor failure, beside a specific code */         \
  X(peDetailRecordsExist, 2)  /* a master record still has linked details */               \
  X(peRecLockLimit, 3)        /* the session holds as many record locks as granted */      \
  X(peLocked, 4)              /* the record is locked by another user */                   \
  X(peRecordAlreadyLocked, 5) /* the record is locked by another session or cursor */      \
  X(peAlreadyLocked, 6)                                                                    \
  X(peRecAlreadyLocked, 7)                                                                 \
  X(peRecordGroupConflict, 8)                                                              \
  X(peFileLocked, 9) /* the table is locked (Write/Exclusive) by another session */        \
  X(peKeyViol, 10)   /* a record with this key already exists */                           \
                                                                                           \
  X(peMasterMissing, 20) /* a detail refers to a master record that does not exist */      \
  X(peFieldValue, 21)    /* a value does not fit its field (type, size, validity check) */ \
  X(peNoSuchTable, 22)                                                                     \
  X(peNoSuchField, 23)                                                                     \
  X(peNoSuchIndex, 24)                                                                     \
  X(peBadFilter, 25)                                                                       \
  X(peNoCurrentRecord, 26)                                                                 \
  X(peNotInEditMode, 27)                                                                   \
  X(peNotOpen, 28) /* the handle is not open / not assigned */                             \
  X(peBadName, 29) /* a malformed table name or unknown alias */                           \
  X(peTableExists, 30)                                                                     \
  X(peBadDefinition, 31)                                                                   \
  X(peStorage, 32) /* the table store cannot be read or written (I/O, damage) */           \
  X(peLockTimeout, 33)                                                                     \
  X(peSessionErr, 34)                                                                      \
  X(peOutOfRange, 35) /* record number or argument out of range */                         \
  X(peEndOfTable, 36) /* a move past the first or last visible record */                   \
  X(peNotLocked, 37)  /* unlock of a table lock that is not held */                        \
  X(peReadOnly, 38)   /* the cursor's rows cannot be changed (referential-integrity rows) */ \
  X(peModule, 40)     /* a module file is missing, not a module, or another version */     \
  X(peForm, 41)       /* a form, object or method is not found */                          \
  X(peArgument, 42)   /* a bad argument to a run-time operation */

enum ErrorCode : int {
#define ENGINE_ERROR_ENUMERATOR(name, value) name = value,
  ENGINE_ERROR_CODES(ENGINE_ERROR_ENUMERATOR)
#undef ENGINE_ERROR_ENUMERATOR
};

// Who holds the lock that a conflict met, as the holder's own record says.
struct LockHolder {
  std::string user, session, host;
  int pid = 0;
  bool sameUser = false;  // this process's network user, through another session or cursor
};

struct ErrorEntry {
  ErrorEntry() = default;
  ErrorEntry(int c, std::string m, std::optional<LockHolder> h = std::nullopt)
      : code(c), message(std::move(m)), holder(std::move(h)) {}

  int code = peOK;
  std::string message;
  std::optional<LockHolder> holder;  // a lock conflict whose holder is known
};

// Thrown by a failing operation while trapping is on; its entries are already
// on the stack.
class Trap : public std::exception {
 public:
  const char* what() const noexcept override { return "trapped engine error"; }
};

// Pushes one entry.  Used by the engine and the run time at the edge where a
// failure becomes visible; does not throw (see fail()).
void pushError(int code, std::string message);
// Replaces the stack with entries (bottom first) and, if trapping is on, throws Trap.  Returns
// false so that an operation can end with `return fail(...)`.
bool fail(std::vector<ErrorEntry> bottomFirst);
bool fail(int code, std::string message);

int errorCode();             // top code, peOK when the stack is empty
std::string errorMessage();  // top message, "" when the stack is empty
bool errorPop();             // removes the top entry; false when empty
void errorClear();
std::vector<ErrorEntry> errorStack();  // top first
// The holder named by the top entry: decide who is in the way from this, not
// from the words of the message.
std::optional<LockHolder> errorHolder();

bool errorTrapOnWarnings(bool on);  // returns the previous setting
bool errorTrapping();

// The name of a constant of a group; the group "Errors" names the codes above
// ("peKeyViol").  False (and name untouched) for an unknown group or value.
bool constantValuetoName(const std::string& group, int value, std::string& name);

}  // namespace engine
