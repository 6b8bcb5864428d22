#include "gax_daemon_client/text.hpp"

#include <algorithm>

#include "gax_base/unicode.hpp"

namespace gax_daemon_client::text {

bool valid_utf8(std::string_view s) { return gax_base::is_valid_utf8(s); }

bool is_unicode_space(char32_t c) { return gax_base::is_white_space(c); }

std::string_view trim(std::string_view s) { return gax_base::trim_white_space(s); }

bool contains_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool valid = true;
    const char32_t c = gax_base::next_code_point(s, i, valid);
    if (!valid) return false;  // the scan ends at the first ill-formed byte
    if (gax_base::is_white_space(c)) return true;
  }
  return false;
}

std::string escape_for_display(std::string_view s, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(s.size(), max_bytes) + 8);
  auto hex = [&](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  };
  for (std::size_t i = 0; i < s.size();) {
    if (out.size() >= max_bytes) {
      out += "…";
      break;
    }
    const std::size_t start = i;
    bool valid = true;
    const char32_t c = gax_base::next_code_point(s, i, valid);
    if (!valid) {
      hex(static_cast<unsigned char>(s[start]));
      i = start + 1;
    } else if (c < 0x20 || c == 0x7f) {
      hex(static_cast<unsigned char>(c));
    } else if (c >= 0x80 && c < 0xa0) {
      for (std::size_t k = start; k < i; ++k) hex(static_cast<unsigned char>(s[k]));
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.append(s, start, i - start);
    }
  }
  return out;
}

bool plain_version(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] < '0' || s[0] > '9') return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace gax_daemon_client::text
