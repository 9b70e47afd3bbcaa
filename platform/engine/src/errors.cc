// The process's error stack.  Top of the stack is the back of the vector.
#include "engine/errors.h"

#include <strings.h>

#include <utility>

namespace engine {
namespace {

struct ErrorState {
  std::vector<ErrorEntry> stack;
  bool trapping = false;
};

ErrorState& state() {
  static ErrorState* s = new ErrorState;  // never destroyed: used from static destructors
  return *s;
}

struct CodeName {
  int code;
  const char* name;
};

constexpr CodeName kErrorNames[] = {
#define ENGINE_ERROR_NAME(name, value) {name, #name},
    ENGINE_ERROR_CODES(ENGINE_ERROR_NAME)
#undef ENGINE_ERROR_NAME
};

}  // namespace

void pushError(int code, std::string message) {
  state().stack.push_back(ErrorEntry{code, std::move(message)});
}

bool fail(std::vector<ErrorEntry> bottomFirst) {
  // The stack describes the latest failure: a walk over it must not run into
  // codes of an earlier failure that nobody cleared.
  state().stack.clear();
  for (auto& e : bottomFirst) state().stack.push_back(std::move(e));
  if (state().trapping) throw Trap();
  return false;
}

bool fail(int code, std::string message) { return fail({ErrorEntry{code, std::move(message)}}); }

int errorCode() { return state().stack.empty() ? peOK : state().stack.back().code; }

std::string errorMessage() { return state().stack.empty() ? "" : state().stack.back().message; }

bool errorPop() {
  if (state().stack.empty()) return false;
  state().stack.pop_back();
  return true;
}

void errorClear() { state().stack.clear(); }

std::optional<LockHolder> errorHolder() {
  if (state().stack.empty()) return std::nullopt;
  return state().stack.back().holder;
}

std::vector<ErrorEntry> errorStack() {
  return std::vector<ErrorEntry>(state().stack.rbegin(), state().stack.rend());
}

bool errorTrapOnWarnings(bool on) { return std::exchange(state().trapping, on); }

bool errorTrapping() { return state().trapping; }

bool constantValuetoName(const std::string& group, int value, std::string& name) {
  if (strcasecmp(group.c_str(), "Errors") != 0) return false;
  for (const auto& cn : kErrorNames) {
    if (cn.code == value) {
      name = cn.name;
      return true;
    }
  }
  return false;
}

}  // namespace engine
