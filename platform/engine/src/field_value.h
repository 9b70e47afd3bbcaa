// Field values as the engine stores them: every value normalised to its
// field's type before it reaches a row store.
#pragma once

#include <cstddef>
#include <string>

#include "catalog.h"
#include "engine/value.h"
#include "status.h"

namespace engine::detail {

// A value normalised to a field's type, or an error naming the field.
// Text must be well-formed UTF-8, and its length is counted in characters.
Status coerce(const FieldDef& f, const Value& in, Value& out);

}  // namespace engine::detail
