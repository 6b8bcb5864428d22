// Key names ("Enter", "ArrowLeft", "a") as the DOM describes the key in a key event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gax_browser::keymap {

struct KeyDescriptor {
  std::string key;                       // DOM key value
  std::optional<std::string_view> code;  // DOM code value of the physical key
  std::optional<std::int64_t> key_code;  // Windows virtual key code
  std::optional<std::string> text;       // the text the key produces
};

// Names are matched byte for byte (case-sensitive); an unknown name is sent as its own key value.
// `suppress_text` (Control or Meta held) leaves `text` absent.
KeyDescriptor describe_key(std::string_view name, bool suppress_text);

// An owned copy of a static key value.
std::string dom(std::string_view key);

}  // namespace gax_browser::keymap
