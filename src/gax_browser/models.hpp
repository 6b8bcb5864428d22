// The records every browser operation shares: captured accessibility nodes, wait conditions,
// key modifiers, cookies, and the error of every browser operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_browser {

// A rectangle in CSS pixels of the page's viewport.
struct Bounds {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// One captured accessibility node. `id` is "ax_" and the node's position in the protocol's node
// list; `children` carry the protocol's own child ids behind the same prefix (opaque texts).
struct A11yNode {
  std::string id;
  std::string role;
  std::vector<std::string> children;
  std::optional<std::string> name;
  std::optional<std::string> value;
  Bounds bounds;
  bool visible = true;
  bool focused = false;
  bool disabled = false;
};

struct WaitCondition {
  enum class Kind { url_changed, a11y_contains_text, element_with_name, page_loaded };
  Kind kind = Kind::page_loaded;
  std::string text;                 // the text of a11y_contains_text, the name of element_with_name
  std::optional<std::string> role;  // element_with_name only
};

// A held key; the value is the bit the protocol's "modifiers" parameter uses.
enum class Modifier : std::uint8_t { Alt = 1, Control = 2, Meta = 4, Shift = 8 };

// The OR of the modifiers' bits (0 for none; repeats change nothing).
std::int64_t modifier_bits(const std::vector<Modifier>& modifiers);
// Control and Meta keep a key from producing text.
bool suppresses_text(const std::vector<Modifier>& modifiers);

struct CookieParam {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;
};

// The error of every browser operation: a kind and the text that names the failed step.
struct BrowserError {
  enum class Kind {
    ScreenshotFailed,
    AccessibilityTreeFailed,
    NavigationFailed,
    InputInjectionFailed,
    ElementNotFound,
    PlatformInternal,
    WaitTimeout,
    BrowserNotAvailable,
    NotSupported,
  };
  Kind kind = Kind::PlatformInternal;
  std::string detail;

  static BrowserError make(Kind k, std::string text) { return BrowserError{k, std::move(text)}; }
  // "Navigation failed: {detail}" and the like.
  std::string display() const;
  bool operator==(const BrowserError&) const = default;
};

}  // namespace gax_browser

GAX_JSON_DECLARE(gax_browser::CookieParam)
