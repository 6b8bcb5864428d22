// The few Unicode character properties the classifiers need (component-internal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gax_policy::permission::unicode {

// Decodes the character at `pos` and advances `pos` past it. A byte that does not start a valid
// UTF-8 sequence yields -1 and advances by one byte.
char32_t next(std::string_view text, std::size_t& pos, bool& valid);

// Alphabetic or numeric (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
bool is_numeric(char32_t c);

// Appends the full lower-case mapping of one character (possibly several characters) as UTF-8.
void append_lowercase(std::string& out, char32_t c);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace gax_policy::permission::unicode
