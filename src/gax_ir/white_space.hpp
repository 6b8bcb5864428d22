// Trimming of Unicode White_Space characters from UTF-8 text.
#pragma once

#include <string_view>

namespace gax_ir {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters. Bytes that are not valid UTF-8
// count as non-space, so the result always starts and ends on character boundaries.
std::string_view trim_white_space(std::string_view text);

}  // namespace gax_ir
