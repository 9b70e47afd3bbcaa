// A field value of the table engine.
//
// Every field type has a blank value, and blank is distinct from "" and 0.
// Values are small and copied freely.  Thread-safety: none needed; a Value is
// plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace engine {

// The platform's value types, by their own names.
using logical = bool;
using smallInt = std::int16_t;  // 16-bit signed
using longInt = std::int32_t;   // 32-bit signed
using number = double;          // 64-bit floating point

// A date and time of day, to the second, with no time zone.
struct Timestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  // "YYYY-MM-DD HH:MM:SS"; also accepts "YYYY-MM-DD" (midnight) and a "T"
  // between date and time.  Empty result for anything else or an invalid date.
  static std::optional<Timestamp> parse(const std::string& text);
  std::string toString() const;  // "YYYY-MM-DD HH:MM:SS"
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

class Value {
 public:
  enum class Kind { Blank, Text, Integer, Number, Timestamp, Logical };

  Value() = default;  // blank
  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double n) : v_(n) {}
  Value(Timestamp t) : v_(t) {}
  Value(bool b) : v_(b) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isBlank() const { return kind() == Kind::Blank; }

  // Display text: blank is "", integers in decimal, numbers in shortest
  // round-trip form, timestamps as "YYYY-MM-DD HH:MM:SS", logicals "True"/"False".
  std::string asString() const;
  // Numeric views; 0 for blank and for text that is not a number.
  std::int64_t asInteger() const;
  double asNumber() const;
  bool asLogical() const;
  std::optional<Timestamp> asTimestamp() const;

  // Exact equality: same kind and same value (integers and numbers compare
  // by numeric value).  Text compares case and all.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, std::string, std::int64_t, double, Timestamp, bool> v_;
};

// The type of a table field.
enum class FieldType { Alpha, LongInt, ShortInt, Number, Timestamp, Logical };

// Text, as a user types it or a file holds it, becomes a value of `type`.  This
// is the one rule for text: the engine's own checks, the run time's fields and
// the desktop (after mapping its number and date formats onto it) all use it.
//   Alpha      the text as it is; empty text is blank.
//   others     blanks around the text are dropped, and then empty text is blank;
//              whole numbers: an optional sign and digits ("+5", " 7 ", "-12");
//              numbers: an optional sign and a decimal number ("2.5", "-1e3"),
//              finite; timestamps: "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS";
//              logicals: True, False, Yes or No in any case.
// Sizes, ranges and lists of valid values are the field's, checked when the
// value is stored.  False, with `problem` set ("not a whole number"), when
// the text is no value of the type; `out` is then untouched.
bool valueFromText(FieldType type, const std::string& text, Value& out, std::string& problem);

}  // namespace engine
