// UTF-8 checks and lossy decoding as the substrate and the built-in tools name them; the one
// implementation lives in gax_base.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gax_base/unicode.hpp"

namespace gax_engine::substrate {

using gax_base::floor_char_boundary;
using gax_base::is_valid_utf8;
using gax_base::utf8_lossy;

// True for the code points with the Unicode White_Space property.
inline bool is_unicode_space(char32_t c) { return gax_base::is_white_space(c); }

// The text without leading and trailing Unicode white space.
inline std::string_view trim_unicode_space(std::string_view text) { return gax_base::trim_white_space(text); }

}  // namespace gax_engine::substrate
