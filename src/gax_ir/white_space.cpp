#include "gax_ir/white_space.hpp"

#include <cstdint>

namespace gax_ir {
namespace {

// Decodes the UTF-8 sequence at the start of `s`; returns its length, or 0 when it is not valid.
std::size_t decode_front(std::string_view s, char32_t& out) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || len > s.size()) return 0;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

// Finds the start of the last character of `s` and decodes it; returns its length or 0.
std::size_t decode_back(std::string_view s, char32_t& out) {
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  const std::size_t len = decode_front(s.substr(start), out);
  return len == s.size() - start ? len : 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  char32_t c = 0;
  while (!text.empty()) {
    const std::size_t len = decode_front(text, c);
    if (len == 0 || !is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    const std::size_t len = decode_back(text, c);
    if (len == 0 || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace gax_ir
