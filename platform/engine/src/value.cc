/*
 * Turns text into typed values, turns values back into text, numbers, logicals and timestamps, and
 * compares them. valueFromText is the strict way in: text that does not fit the field type is
 * refused with a problem and the target is left alone. The as... conversions are lenient: what
 * they cannot convert gives zero, false or no timestamp. Both routes read timestamps through
 * Timestamp::parse, so one set of calendar rules holds for both.
 */
#include "engine/value.h"

#include <strings.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace engine {
namespace {

// Centuries are leap only when divisible by 400: 2000 is, 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; Timestamp::parse tests the month before it calls
// this.
int daysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at text[pos].
bool digits(const std::string& text, size_t pos, size_t width, int& out) {
  // Guards the indexing below. After a false return `out` may hold the digits read so far, so it
  // counts only on true.
  if (pos + width > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

std::string trimBlanks(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // The search from the end cannot fail, since a non-blank was found above. For " 7 " both
  // searches give 1, so one character is kept.
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A leading '+' is allowed before a digit or a point; from_chars takes only '-'.
std::string withoutPlus(const std::string& s) {
  // The character after the plus is tested so that "+-5" keeps its plus and is refused later, not
  // read as -5.
  if (s.size() > 1 && s[0] == '+' && (std::isdigit(static_cast<unsigned char>(s[1])) || s[1] == '.'))
    return s.substr(1);
  return s;
}

}  // namespace

// Alpha text is kept as typed, blanks included; for every other type outer blanks are dropped
// first. `out` is written only on success and `problem` only on failure.
bool valueFromText(FieldType type, const std::string& text, Value& out, std::string& problem) {
  if (type == FieldType::Alpha) {
    // Empty text becomes the blank value, because a Text value holding "" does not compare equal
    // to a blank one.
    out = text.empty() ? Value() : Value(text);
    return true;
  }
  const std::string t = trimBlanks(text);
  if (t.empty()) {
    out = Value();
    return true;
  }
  switch (type) {
    case FieldType::Alpha:
      break;
    case FieldType::LongInt:
    case FieldType::ShortInt: {
      const std::string d = withoutPlus(t);
      std::int64_t n = 0;
      auto r = std::from_chars(d.data(), d.data() + d.size(), n);
      // On overflow from_chars still moves past all the digits, so the end test tells
      // 99999999999999999999 (too large) from the same digits followed by a letter (not a whole
      // number). The limit here is 64 bits for both types: 2147483648 passes.
      if (r.ec == std::errc::result_out_of_range && r.ptr == d.data() + d.size()) {
        problem = "too large a whole number";
        return false;
      }
      // Parsing stops at the first character that does not belong, so "5.0" ends at the point and
      // is refused.
      if (r.ec != std::errc() || r.ptr != d.data() + d.size()) {
        problem = "not a whole number";
        return false;
      }
      out = Value(n);
      return true;
    }
    case FieldType::Number: {
      const std::string d = withoutPlus(t);
      double n = 0;
      auto r = std::from_chars(d.data(), d.data() + d.size(), n);
      // from_chars also reads "inf" and "nan", hence the test for a finite result.
      if (r.ec != std::errc() || r.ptr != d.data() + d.size() || !std::isfinite(n)) {
        problem = "not a number";
        return false;
      }
      out = Value(n);
      return true;
    }
    case FieldType::Timestamp: {
      auto ts = Timestamp::parse(t);
      if (!ts) {
        problem = "not a timestamp YYYY-MM-DD HH:MM:SS";
        return false;
      }
      out = Value(*ts);
      return true;
    }
    case FieldType::Logical:
      if (strcasecmp(t.c_str(), "true") == 0 || strcasecmp(t.c_str(), "yes") == 0) {
        out = Value(true);
        return true;
      }
      if (strcasecmp(t.c_str(), "false") == 0 || strcasecmp(t.c_str(), "no") == 0) {
        out = Value(false);
        return true;
      }
      problem = "not True or False";
      return false;
  }
  problem = "of an unknown type";
  return false;
}

// Takes exactly 10 characters (date) or 19 (date, blank or T, time). The fixed positions mean that
// "2024-1-1" fails.
std::optional<Timestamp> Timestamp::parse(const std::string& text) {
  Timestamp t;
  // The size test must come before text[4] and text[7] are looked at; digits() checks its own
  // bounds.
  if (!digits(text, 0, 4, t.year) || text.size() < 10 || text[4] != '-' ||
      !digits(text, 5, 2, t.month) || text[7] != '-' || !digits(text, 8, 2, t.day)) {
    return std::nullopt;
  }
  if (text.size() != 10) {
    if (text.size() != 19 || (text[10] != ' ' && text[10] != 'T') || !digits(text, 11, 2, t.hour) ||
        text[13] != ':' || !digits(text, 14, 2, t.minute) || text[16] != ':' ||
        !digits(text, 17, 2, t.second)) {
      return std::nullopt;
    }
  }
  // The order matters: daysIn is reached only with a month in range. 2023-02-29 fails here, as 29
  // is more than 28.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  return t;
}

std::string Timestamp::toString() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute,
                second);
  return buf;
}

std::string Value::asString() const {
  switch (kind()) {
    case Kind::Blank:
      return "";
    case Kind::Text:
      return std::get<std::string>(v_);
    case Kind::Integer:
      return std::to_string(std::get<std::int64_t>(v_));
    case Kind::Number: {
      char buf[64];
      // Without a precision to_chars writes the shortest text that reads back as the same double,
      // such as 0.1 or 1e+21. It adds no terminating zero, so the string's end comes from r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<double>(v_));
      return std::string(buf, r.ptr);
    }
    case Kind::Timestamp:
      return std::get<Timestamp>(v_).toString();
    case Kind::Logical:
      return std::get<bool>(v_) ? "True" : "False";
  }
  return "";
}

std::int64_t Value::asInteger() const {
  switch (kind()) {
    case Kind::Integer:
      return std::get<std::int64_t>(v_);
    case Kind::Number:
      return static_cast<std::int64_t>(std::get<double>(v_));
    case Kind::Logical:
      return std::get<bool>(v_) ? 1 : 0;
    case Kind::Text: {
      const auto& s = std::get<std::string>(v_);
      std::int64_t i = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), i);
      // Whole numbers are tried first because a double would round large ones: 9007199254740993
      // would come back as 9007199254740992. Nothing is trimmed here, so "+5" and " 7" give 0,
      // unlike in valueFromText.
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return i;
      double d = 0;
      auto rd = std::from_chars(s.data(), s.data() + s.size(), d);
      if (rd.ec == std::errc() && rd.ptr == s.data() + s.size())
        return static_cast<std::int64_t>(d);
      return 0;
    }
    default:
      return 0;
  }
}

double Value::asNumber() const {
  switch (kind()) {
    case Kind::Integer:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::Number:
      return std::get<double>(v_);
    case Kind::Logical:
      return std::get<bool>(v_) ? 1 : 0;
    case Kind::Text: {
      const auto& s = std::get<std::string>(v_);
      double d = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      return r.ec == std::errc() && r.ptr == s.data() + s.size() ? d : 0;
    }
    default:
      return 0;
  }
}

bool Value::asLogical() const {
  switch (kind()) {
    case Kind::Logical:
      return std::get<bool>(v_);
    case Kind::Integer:
      return std::get<std::int64_t>(v_) != 0;
    case Kind::Number:
      return std::get<double>(v_) != 0;
    case Kind::Text: {
      const auto& s = std::get<std::string>(v_);
      // Only these two words count as true, in either case; the text "1" is false.
      return strcasecmp(s.c_str(), "true") == 0 || strcasecmp(s.c_str(), "yes") == 0;
    }
    default:
      return false;
  }
}

std::optional<Timestamp> Value::asTimestamp() const {
  if (kind() == Kind::Timestamp) return std::get<Timestamp>(v_);
  if (kind() == Kind::Text) return Timestamp::parse(std::get<std::string>(v_));
  return std::nullopt;
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  const bool aNum = a.kind() == K::Integer || a.kind() == K::Number;
  const bool bNum = b.kind() == K::Integer || b.kind() == K::Number;
  if (aNum && bNum) {
    // Two integers are compared as integers, since as doubles 9007199254740992 and
    // 9007199254740993 would look equal. A mixed pair goes through double, so 2 equals 2.0.
    if (a.kind() == K::Integer && b.kind() == K::Integer) {
      return std::get<std::int64_t>(a.v_) == std::get<std::int64_t>(b.v_);
    }
    return a.asNumber() == b.asNumber();
  }
  // Here values of different kinds are never equal: the text "2" is not the number 2.
  return a.v_ == b.v_;
}

}  // namespace engine
