#include "gax_browser/keymap.hpp"

#include <array>

#include "gax_base/unicode.hpp"

namespace gax_browser::keymap {

namespace {

struct Named {
  std::string_view name;
  std::string_view key;
  std::string_view code;
  std::int64_t key_code;
  bool has_text;
  std::string_view text;
};

constexpr std::array<Named, 26> kNamed{{
    {"Enter", "Enter", "Enter", 13, true, "\r"},
    {"Return", "Enter", "Enter", 13, true, "\r"},
    {"Tab", "Tab", "Tab", 9, false, {}},
    {"Esc", "Escape", "Escape", 27, false, {}},
    {"Escape", "Escape", "Escape", 27, false, {}},
    {"Backspace", "Backspace", "Backspace", 8, false, {}},
    {"Delete", "Delete", "Delete", 46, false, {}},
    {" ", " ", "Space", 32, true, " "},
    {"Space", " ", "Space", 32, true, " "},
    {"Spacebar", " ", "Space", 32, true, " "},
    {"Up", "ArrowUp", "ArrowUp", 38, false, {}},
    {"ArrowUp", "ArrowUp", "ArrowUp", 38, false, {}},
    {"Down", "ArrowDown", "ArrowDown", 40, false, {}},
    {"ArrowDown", "ArrowDown", "ArrowDown", 40, false, {}},
    {"Left", "ArrowLeft", "ArrowLeft", 37, false, {}},
    {"ArrowLeft", "ArrowLeft", "ArrowLeft", 37, false, {}},
    {"Right", "ArrowRight", "ArrowRight", 39, false, {}},
    {"ArrowRight", "ArrowRight", "ArrowRight", 39, false, {}},
    {"Home", "Home", "Home", 36, false, {}},
    {"End", "End", "End", 35, false, {}},
    {"PageUp", "PageUp", "PageUp", 33, false, {}},
    {"PageDown", "PageDown", "PageDown", 34, false, {}},
    {"Shift", "Shift", "ShiftLeft", 16, false, {}},
    {"Control", "Control", "ControlLeft", 17, false, {}},
    {"Alt", "Alt", "AltLeft", 18, false, {}},
    {"Meta", "Meta", "MetaLeft", 91, false, {}},
}};

constexpr std::string_view kLetterCodes[26] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                                               "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                                               "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
constexpr std::string_view kDigitCodes[10] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                              "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};

// True when `name` is exactly one Unicode scalar value.
bool single_scalar(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  bool valid = true;
  gax_base::next_code_point(name, pos, valid);
  return valid && pos == name.size();
}

}  // namespace

std::string dom(std::string_view key) { return std::string(key); }

KeyDescriptor describe_key(std::string_view name, bool suppress_text) {
  KeyDescriptor d;
  bool found = false;
  for (const Named& n : kNamed) {
    if (n.name != name) continue;
    d.key = dom(n.key);
    d.code = n.code;
    d.key_code = n.key_code;
    if (n.has_text) d.text = std::string(n.text);
    found = true;
    break;
  }
  if (!found) {
    if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
      char upper = name[0] >= 'a' ? static_cast<char>(name[0] - 'a' + 'A') : name[0];
      d.key = std::string(name);
      d.code = kLetterCodes[upper - 'A'];
      d.key_code = upper;
      d.text = std::string(name);
    } else if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') {
      d.key = std::string(name);
      d.code = kDigitCodes[name[0] - '0'];
      d.key_code = name[0];
      d.text = std::string(name);
    } else if (single_scalar(name)) {
      d.key = std::string(name);
      d.text = std::string(name);
    } else {
      d.key = std::string(name);  // the empty name and any other name: no code, no text
    }
  }
  if (suppress_text) d.text.reset();
  return d;
}

}  // namespace gax_browser::keymap
