// The engine's one internal error value.  Inside the engine every failure
// travels as a Status; the public edge (cursor.cc, session.cc, admin.cc) turns
// it into error-stack entries.  Null (ok) when code is peOK.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/errors.h"

namespace engine::detail {

struct Status {
  int code = peOK;
  std::string message;
  std::optional<LockHolder> holder;  // for a lock conflict: who is in the way

  bool ok() const { return code == peOK; }
  static Status OK() { return {}; }
};

inline Status Err(int code, std::string message) { return Status{code, std::move(message), {}}; }
inline Status LockErr(int code, std::string message, std::optional<LockHolder> holder) {
  return Status{code, std::move(message), std::move(holder)};
}

#define ENGINE_RETURN_IF_ERROR(expr)           \
  do {                                         \
    ::engine::detail::Status status_ = (expr); \
    if (!status_.ok()) return status_;         \
  } while (0)

}  // namespace engine::detail
