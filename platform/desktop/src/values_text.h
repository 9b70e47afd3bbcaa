// How field values read on the desktop, and how what the user types becomes a
// value of the field's type.
#pragma once

#include <QString>
#include <string>

#include "engine/cursor.h"
#include "engine/value.h"
#include "rt/form.h"

namespace desktop {

// Numbers and timestamps in the desktop's (system locale's) formats; blank is "".
QString displayText(const engine::Value& v);

// What the user typed for a field of type `type`, in the engine's text for
// it: numbers and dates typed in the desktop's (system locale's) formats
// become plain decimal numbers and YYYY-MM-DD HH:MM:SS; anything else is
// left as typed, for the engine's one text rule to take or refuse.
std::string canonicalText(const QString& typed, engine::FieldType type);

// Stores what the user typed in a field object (a labelled field or a table
// frame's column) as its new value, through the run time as any typed text.
// False, with an error on the stack, when the text is no value of the field's
// type or the run time refuses it; the record is then as it was.
bool storeTyped(rt::UIObject& field, const QString& text);

// A label as the platform writes it ("Delete\r\nCurrent") for a Qt widget.
QString labelText(const std::string& s);

// Reads from the run time for drawing only: trapping off, and whatever a read
// pushes on the error stack is taken off again, so that drawing never throws
// into module code nor leaves errors for the next operation to report.
class QuietReads {
 public:
  QuietReads();
  ~QuietReads();
  QuietReads(const QuietReads&) = delete;
  QuietReads& operator=(const QuietReads&) = delete;

 private:
  bool trapping_;
  std::size_t depth_;
};

}  // namespace desktop
