// UTF-8 checks and lossy decoding shared by the substrate and the built-in tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gax_engine::substrate {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The largest k <= pos such that text[0, k) ends on a character boundary (text is valid UTF-8).
std::size_t floor_char_boundary(std::string_view text, std::size_t pos);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without leading and trailing Unicode white space (text is valid UTF-8).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace gax_engine::substrate
