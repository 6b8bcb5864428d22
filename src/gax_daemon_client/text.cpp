#include "gax_daemon_client/text.hpp"

#include <cstdint>

namespace gax_daemon_client::text {
namespace {

// Decodes one code point at s[i]; returns its length or 0 when malformed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return n;
}

// Length of the code point that ends at s[end-1] (s valid UTF-8).
std::size_t last_len(std::string_view s, std::size_t end) {
  std::size_t k = end - 1;
  while (k > 0 && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80) --k;
  return end - k;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, b, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t n = last_len(s, e);
    char32_t cp;
    if (decode(s, e - n, cp) != n || !is_unicode_space(cp)) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool contains_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    if (is_unicode_space(cp)) return true;
    i += n;
  }
  return false;
}

}  // namespace gax_daemon_client::text
