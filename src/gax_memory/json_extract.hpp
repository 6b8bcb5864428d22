// Finding the JSON object or array inside a language model's reply. Nothing here parses or
// validates JSON: callers parse the returned text themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gax_memory {
inline namespace json_extract {

// The first JSON object in the reply: a ```json fenced block, a bare fenced block, an object
// inside the first fenced block, or the first balanced object of the whole text.
std::optional<std::string> extract_json_object(std::string_view text);

// The first JSON array in the reply (a ```json fenced block holding an object is returned too).
std::optional<std::string> extract_json_array(std::string_view text);

// The text from the first `open` byte to the `close` byte that balances it, skipping braces
// inside JSON strings. Only the first `open` is tried.
std::optional<std::string> balanced_braces(std::string_view text, char open, char close);

}  // namespace json_extract
}  // namespace gax_memory
