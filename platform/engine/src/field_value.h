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
Status coerce(const FieldDef& f, const Value& in, Value& out);

size_t utf8Length(const std::string& s);

}  // namespace engine::detail
