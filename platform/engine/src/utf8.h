// UTF-8 as the engine accepts it: well-formed sequences only (no overlong
// forms, no surrogates, nothing past U+10FFFF), so that a length counted in
// characters is the length a reader sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine::detail {

// Decodes the character at s[i] into cp and moves i past it; false (i
// unchanged) when no well-formed character starts there.
inline bool nextUtf8(const std::string& s, std::size_t& i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  const int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return false;
  std::uint32_t v = len == 1 ? c : c & (0xFFu >> (len + 1));
  for (int k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc & 0xC0) != 0x80) return false;
    v = (v << 6) | (cc & 0x3F);
  }
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kLeast[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  cp = v;
  i += static_cast<std::size_t>(len);
  return true;
}

// The number of characters in s, or false when s is not well-formed UTF-8.
inline bool utf8Characters(const std::string& s, std::size_t& n) {
  n = 0;
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (!nextUtf8(s, i, cp)) return false;
  }
  return true;
}

}  // namespace engine::detail
