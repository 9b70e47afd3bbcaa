// Value helpers of the run time's language: strings, conversions, growable
// arrays indexed from 1 and maps keyed by string.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/value.h"

namespace rt {

using engine::logical;
using engine::longInt;
using engine::number;
using engine::smallInt;
using anyType = engine::Value;
using engine::Value;

constexpr bool yes = true;
constexpr bool no = false;

// A growable array indexed from 1.  Indexing outside 1..size() is a fault in
// the caller; it throws std::out_of_range rather than touching memory.
template <class T>
class array {
 public:
  void grow(longInt n = 1) { items_.resize(items_.size() + static_cast<std::size_t>(n)); }
  // n items: the last ones go, or default ones are added.
  void setSize(longInt n) { items_.resize(static_cast<std::size_t>(n)); }
  longInt size() const { return static_cast<longInt>(items_.size()); }
  T& operator[](longInt i) { return items_.at(static_cast<std::size_t>(i - 1)); }
  const T& operator[](longInt i) const { return items_.at(static_cast<std::size_t>(i - 1)); }
  bool contains(const T& v) const { return indexOf(v) != 0; }
  longInt indexOf(const T& v) const {  // 0 when absent
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == v) return static_cast<longInt>(i + 1);
    return 0;
  }
  void empty() { items_.clear(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
};

// A map keyed by string (case-sensitive keys, in key order).
template <class T>
class dynArray {
 public:
  T& operator[](const std::string& key) { return items_[key]; }
  bool contains(const std::string& key) const { return items_.count(key) != 0; }
  longInt size() const { return static_cast<longInt>(items_.size()); }
  void removeItem(const std::string& key) { items_.erase(key); }
  void empty() { items_.clear(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::map<std::string, T>& items() const { return items_; }

 private:
  std::map<std::string, T> items_;
};

std::string lower(const std::string& s);
std::string upper(const std::string& s);
std::string lTrim(const std::string& s);
std::string rTrim(const std::string& s);
// format("cc", s): first letter capital, the rest lower case.
// format("W20", v): v right-aligned in a field 20 characters wide.
std::string format(const std::string& pattern, const Value& v);
// Decimal text of a value (strVal and string are the platform's two names).
std::string strVal(const Value& v);
std::string string(const Value& v);
bool isBlank(const Value& v);
// A variable that starts unassigned is an std::optional.
template <class T>
bool isAssigned(const std::optional<T>& v) {
  return v.has_value();
}

template <class T>
T iif(bool condition, T whenTrue, T whenFalse) {
  return condition ? whenTrue : whenFalse;
}
inline std::string iif(bool condition, const char* whenTrue, const char* whenFalse) {
  return condition ? whenTrue : whenFalse;
}

// Splits s at every character of `separators` into `out` (emptied first);
// empty pieces between adjacent separators are dropped.
void breakApart(const std::string& s, array<std::string>& out, const std::string& separators);

}  // namespace rt
