// The engine's one internal error value.  Inside the engine every failure
// travels as a Status; the public edge (cursor.cc, session.cc, admin.cc) turns
// it into error-stack entries.  Null (ok) when code is peOK.
#pragma once

#include <string>
#include <utility>

#include "engine/errors.h"

namespace engine::detail {

struct Status {
  int code = peOK;
  std::string message;

  bool ok() const { return code == peOK; }
  static Status OK() { return {}; }
};

inline Status Err(int code, std::string message) { return Status{code, std::move(message)}; }

#define ENGINE_RETURN_IF_ERROR(expr)           \
  do {                                         \
    ::engine::detail::Status status_ = (expr); \
    if (!status_.ok()) return status_;         \
  } while (0)

}  // namespace engine::detail
