// Small text helpers of the daemon client: Unicode white-space trimming and
// UTF-8 validation, as the environment and token rules need them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gax_daemon_client::text {

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);
// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// `s` without Unicode white space at both ends (`s` must be valid UTF-8).
std::string_view trim(std::string_view s);
// True when `s` contains a Unicode white-space character.
bool contains_space(std::string_view s);

// Text from outside (the daemon) made safe to log or show: control
// characters (C0, DEL, C1) and bytes that are not UTF-8 written as \xNN
// (a backslash as \\), cut to about `max_bytes` with "…" after.
std::string escape_for_display(std::string_view s, std::size_t max_bytes = 256);

// A plain version text: 1 to 64 characters, starting with a digit, of
// ASCII letters, digits, '.', '-' and '+' only.
bool plain_version(std::string_view s);

}  // namespace gax_daemon_client::text
