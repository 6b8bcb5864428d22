#include "gax_daemon_client/text.hpp"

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

}  // namespace gax_daemon_client::text
