// Value helpers of the run time's language.
#include "rt/values.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "engine/errors.h"

namespace rt {

std::string lower(const std::string& s) {
  std::string out = s;
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative numbers, for
  // which its behaviour is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lTrim(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  // For a text of blanks only, i equals s.size(), which substr accepts and answers with an empty
  // string.
  return s.substr(i);
}

std::string rTrim(const std::string& s) {
  std::size_t n = s.size();
  while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.substr(0, n);
}

namespace {

// "W20" or "W20.2": a width, and optionally a number of decimals.
bool parseWidth(const std::string& pattern, int& width, int& decimals) {
  if (pattern.size() < 2 || (pattern[0] != 'W' && pattern[0] != 'w')) return false;
  char* end = nullptr;
  const long w = std::strtol(pattern.c_str() + 1, &end, 10);
  if (end == pattern.c_str() + 1 || w < 0 || w > 255) return false;
  // The value -1 tells format that no decimals were asked for: W20.2 gives width 20 and decimals
  // 2, while W20 leaves -1.
  decimals = -1;
  if (*end == '.') {
    const char* start = end + 1;
    const long d = std::strtol(start, &end, 10);
    if (end == start || d < 0 || d > 20) return false;
    decimals = static_cast<int>(d);
  }
  if (*end != '\0') return false;
  width = static_cast<int>(w);
  return true;
}

}  // namespace

std::string format(const std::string& pattern, const Value& v) {
  const std::string text = v.asString();
  if (pattern == "cc" || pattern == "CC") {
    std::string out = lower(text);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
  }
  int width = 0, decimals = -1;
  if (parseWidth(pattern, width, decimals)) {
    std::string body = text;
    // With W8.2, 3.14159 becomes 3.14 and gets four spaces in front. A blank value skips the
    // rounding and is only padded, and a body longer than the width is kept whole.
    if (decimals >= 0 && !v.isBlank()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", decimals, v.asNumber());
      body = buf;
    }
    if (static_cast<int>(body.size()) < width)
      body.insert(0, static_cast<std::size_t>(width) - body.size(), ' ');
    return body;
  }
  // An unknown pattern leaves an error on the stack, yet the caller still gets the unformatted
  // text.
  engine::pushError(engine::peArgument, "format: unknown pattern \"" + pattern + "\"");
  return text;
}

std::string strVal(const Value& v) { return v.asString(); }
std::string string(const Value& v) { return v.asString(); }

bool isBlank(const Value& v) {
  return v.isBlank() || (v.kind() == Value::Kind::Text && v.asString().empty());
}

// Runs of separators give no empty pieces: a,,b split at commas yields a and b.
void breakApart(const std::string& s, array<std::string>& out, const std::string& separators) {
  out.empty();
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    out.grow(1);
    // After grow(1) the new element sits at index size(), so indexes count from 1.
    out[out.size()] = piece;
    piece.clear();
  };
  for (char c : s) {
    if (separators.find(c) != std::string::npos)
      flush();
    else
      piece += c;
  }
  // The last piece has no separator after it to push it out.
  flush();
}

}  // namespace rt
