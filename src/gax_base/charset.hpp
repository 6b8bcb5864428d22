// Decoding HTTP bodies to UTF-8 by the charset their Content-Type names: every reply read as
// text (web pages, token endpoints, model services) goes through this one decoder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gax_base {

// The value of the "charset" parameter of a Content-Type header (quotes removed), if any.
std::optional<std::string> charset_of(std::string_view content_type);

// Decodes `body` with the encoding the Content-Type's charset names; UTF-8 when it names none
// or a label that is not a known encoding. Malformed sequences become U+FFFD; a byte-order mark
// is kept as it is.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace gax_base
