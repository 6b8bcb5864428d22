// The UI map: one perceived page for a model that drives the browser. Elements with a role, a
// label, states, a position and a confidence; the visible text; page-level signals; and a digest
// of the perceived content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_browser/models.hpp"

namespace gax_browser::perception {

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PageSignals {
  std::optional<std::string> page_type;  // "login", "checkout" or "search_results"
  float scroll_position = 0.0f;
  bool has_modal = false;
  bool has_cookie_banner = false;
  bool has_error = false;
  bool is_loading = false;
};

class UiRole {
 public:
  enum class Kind : std::uint8_t {
    button,
    link,
    text_input,
    checkbox,
    radio,
    dropdown,
    menu,
    menu_item,
    tab,
    dialog,
    image,
    text,
    container,
    list,
    list_item,
    table,
    table_row,
    table_cell,
    toolbar,
    other,
  };
  UiRole() = default;
  explicit UiRole(Kind k, std::string other = {}) : kind_(k), other_(std::move(other)) {}

  // Matched after full Unicode lower-casing; anything unlisted is `other` with the lower-cased text.
  static UiRole from_ax_role(std::string_view role);
  // The snake_case name; "other:{text}" for `other`.
  std::string to_hash_string() const;
  bool is_interactive() const;
  Kind kind() const { return kind_; }
  bool operator==(const UiRole&) const = default;

 private:
  Kind kind_ = Kind::other;
  std::string other_;
};

enum class IconType : std::uint8_t {
  close,
  menu,
  search,
  back,
  forward,
  refresh,
  settings,
  share,
  download,
  upload,
  edit,
  delete_,
  add,
  remove,
  expand,
  collapse,
  play,
  pause,
  stop,
  mute,
  unmute,
  fullscreen,
  exit_fullscreen,
  info,
  help,
  warning,
  error,
  success,
  unknown,
};
std::string_view icon_name(IconType icon);
// A symbol or whole words of the name; none when nothing matches.
std::optional<IconType> classify_icon(const std::optional<std::string>& name);

struct ElementSource {
  enum class Kind : std::uint8_t { AccessibilityTree, Ocr, Combined };
  Kind kind = Kind::AccessibilityTree;
  std::vector<Kind> parts;  // Combined only
  bool operator==(const ElementSource&) const = default;
};

struct UiElement {
  std::string id;
  std::string node_id;
  UiRole role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::vector<std::string> children;
  Bounds bounds;
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  std::optional<bool> checked;
  std::optional<bool> expanded;
  bool read_only = false;
  bool required = false;
  std::optional<IconType> icon;
  ElementSource source;
  float confidence = 0.0f;

  // The label written after the role: a blank and the quoted, trimmed name (cut to `max_chars`
  // scalar values with "..."), else " <icon: name>", else empty.
  std::string display_label(std::size_t max_chars) const;
};

struct TextBlock {
  std::string text;
  Bounds bounds;
  float confidence = 1.0f;
  bool from_ocr = false;
};

class UiMap {
 public:
  // Takes a fresh id; the digest covers the finished content.
  static UiMap make(std::string url, std::vector<UiElement> elements, std::vector<TextBlock> text_blocks,
                    PageSignals signals, Viewport viewport, gax_base::Timestamp captured_at);

  const UiElement* get_element(std::string_view id) const;
  std::vector<const UiElement*> interactive_elements() const;
  std::string format_summary() const;
  std::string compute_content_hash() const;

  std::string id;
  std::string url;
  gax_base::Timestamp captured_at{};
  Viewport viewport;
  std::vector<UiElement> elements;
  std::vector<TextBlock> text_blocks;
  PageSignals signals;
  std::string content_hash;
};

}  // namespace gax_browser::perception
