#include "gax_browser/perception/ui_map.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "gax_base/hash.hpp"
#include "gax_base/id.hpp"
#include "gax_base/unicode.hpp"

namespace gax_browser::perception {

namespace {

using K = UiRole::Kind;

struct RoleRow {
  K kind;
  std::string_view name;
  bool interactive;
  std::array<std::string_view, 5> ax;
};

constexpr std::array<RoleRow, 19> kRoles{{
    {K::button, "button", true, {"button", "pushbutton"}},
    {K::link, "link", true, {"link", "weblink"}},
    {K::text_input, "text_input", true, {"textbox", "textarea", "combobox", "textfield", "searchfield"}},
    {K::checkbox, "checkbox", true, {"checkbox"}},
    {K::radio, "radio", true, {"radio", "radiobutton"}},
    {K::dropdown, "dropdown", true, {"select", "listbox", "popupbutton"}},
    {K::menu, "menu", false, {"menu", "menubar"}},
    {K::menu_item, "menu_item", true, {"menuitem", "menuitemcheckbox", "menuitemradio"}},
    {K::tab, "tab", true, {"tab", "tabitem"}},
    {K::dialog, "dialog", false, {"dialog", "alertdialog", "sheet"}},
    {K::image, "image", false, {"img", "image"}},
    {K::text, "text", false, {"statictext", "label", "heading"}},
    {K::container, "container", false, {"div", "group", "generic", "section", "webarea"}},
    {K::list, "list", false, {"list"}},
    {K::list_item, "list_item", false, {"listitem"}},
    {K::table, "table", false, {"table", "grid"}},
    {K::table_row, "table_row", false, {"row", "tablerow"}},
    {K::table_cell, "table_cell", false, {"cell", "gridcell", "tablecell"}},
    {K::toolbar, "toolbar", false, {"toolbar"}},
}};

constexpr std::array<std::string_view, 29> kIconNames{
    "close",    "menu",    "search", "back",    "forward", "refresh",    "settings",        "share",
    "download", "upload",  "edit",   "delete",  "add",     "remove",     "expand",          "collapse",
    "play",     "pause",   "stop",   "mute",    "unmute",  "fullscreen", "exit_fullscreen", "info",
    "help",     "warning", "error",  "success", "unknown"};

struct SymbolRow {
  IconType icon;
  std::array<std::string_view, 5> symbols;
};

const std::array<SymbolRow, 18> kSymbols{{
    {IconType::close, {"\u00D7", "\u2715", "\u2716", "\u2A2F", "\u2573"}},
    {IconType::menu, {"\u2630", "\u2261"}},
    {IconType::search, {"\u2315", "\U0001F50D"}},
    {IconType::back, {"\u2190", "\u2039", "\u25C0"}},
    {IconType::forward, {"\u2192", "\u203A", "\u25B6"}},
    {IconType::refresh, {"\u21BB", "\u27F3", "\u2B6E"}},
    {IconType::settings, {"\u2699", "\u2699\uFE0F"}},
    {IconType::download, {"\u2B07", "\u2193"}},
    {IconType::upload, {"\u2B06", "\u2191"}},
    {IconType::edit, {"\u270F", "\u270E"}},
    {IconType::delete_, {"\U0001F5D1", "\U0001F5D1\uFE0F"}},
    {IconType::add, {"+", "\uFF0B"}},
    {IconType::remove, {"-", "\u2212", "\u2013"}},
    {IconType::expand, {"\u02C5", "\u25BC", "\u2304"}},
    {IconType::collapse, {"\u02C4", "\u25B2", "\u2303"}},
    {IconType::info, {"\u2139", "\u2139\uFE0F"}},
    {IconType::help, {"?", "\uFF1F"}},
    {IconType::warning, {"\u26A0", "\u26A0\uFE0F"}},
}};

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0, pos = 0;
  while (pos < s.size()) {
    gax_base::next_code_point(s, pos);
    ++n;
  }
  return n;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) gax_base::next_code_point(s, pos);
  return s.substr(0, pos);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }
const char* opt_bool_text(const std::optional<bool>& b) { return b ? bool_text(*b) : "none"; }

bool has_positive_size(const Bounds& b) { return b.width > 0.0 && b.height > 0.0; }

}  // namespace

UiRole UiRole::from_ax_role(std::string_view role) {
  std::string lower = gax_base::to_lower(role);
  for (const RoleRow& r : kRoles)
    for (std::string_view ax : r.ax)
      if (!ax.empty() && ax == lower) return UiRole(r.kind);
  return UiRole(K::other, std::move(lower));
}

std::string UiRole::to_hash_string() const {
  if (kind_ == K::other) return "other:" + other_;
  for (const RoleRow& r : kRoles)
    if (r.kind == kind_) return std::string(r.name);
  return "other:" + other_;
}

bool UiRole::is_interactive() const {
  for (const RoleRow& r : kRoles)
    if (r.kind == kind_) return r.interactive;
  return false;
}

std::string_view icon_name(IconType icon) { return kIconNames[static_cast<std::size_t>(icon)]; }

std::optional<IconType> classify_icon(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view trimmed = gax_base::trim_white_space(*name);
  if (trimmed.empty()) return std::nullopt;
  for (const SymbolRow& row : kSymbols)
    for (std::string_view s : row.symbols)
      if (!s.empty() && s == trimmed) return row.icon;

  std::string lower = gax_base::to_lower(trimmed);
  std::set<std::string, std::less<>> words;
  std::string word;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    std::size_t start = pos;
    char32_t c = gax_base::next_code_point(lower, pos);
    if (gax_base::is_alphanumeric(c)) {
      word.append(lower, start, pos - start);
    } else if (!word.empty()) {
      words.insert(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.insert(std::move(word));
  auto has = [&](std::string_view w) { return words.find(w) != words.end(); };
  bool full_screen = has("fullscreen") || (has("full") && has("screen"));
  if (has("exit") && full_screen) return IconType::exit_fullscreen;
  if (full_screen) return IconType::fullscreen;
  struct Rule {
    IconType icon;
    std::string_view a, b;
  };
  static constexpr Rule kRules[] = {
      {IconType::close, "close", "dismiss"},
      {IconType::menu, "hamburger", "menu"},
      {IconType::search, "search", {}},
      {IconType::back, "previous", "back"},
      {IconType::forward, "forward", "next"},
      {IconType::refresh, "refresh", "reload"},
      {IconType::settings, "settings", "preferences"},
      {IconType::share, "share", {}},
      {IconType::download, "download", {}},
      {IconType::upload, "upload", {}},
      {IconType::edit, "edit", {}},
      {IconType::delete_, "delete", "trash"},
      {IconType::remove, "remove", {}},
      {IconType::unmute, "unmute", {}},
      {IconType::mute, "mute", {}},
      {IconType::pause, "pause", {}},
      {IconType::play, "play", {}},
      {IconType::expand, "expand", {}},
      {IconType::collapse, "collapse", {}},
      {IconType::help, "help", {}},
      {IconType::info, "info", {}},
  };
  for (const Rule& r : kRules)
    if (has(r.a) || (!r.b.empty() && has(r.b))) return r.icon;
  return std::nullopt;
}

std::string UiElement::display_label(std::size_t max_chars) const {
  if (name) {
    std::string_view trimmed = gax_base::trim_white_space(*name);
    if (!trimmed.empty()) {
      std::string out = " \"";
      if (count_scalars(trimmed) > max_chars) {
        out += first_scalars(trimmed, max_chars >= 3 ? max_chars - 3 : 0);
        out += "...";
      } else {
        out += trimmed;
      }
      out += '"';
      return out;
    }
  }
  if (icon) return " <icon: " + std::string(icon_name(*icon)) + ">";
  return {};
}

UiMap UiMap::make(std::string url, std::vector<UiElement> elements, std::vector<TextBlock> text_blocks,
                  PageSignals signals, Viewport viewport, gax_base::Timestamp captured_at) {
  UiMap m;
  m.id = gax_base::uuid_v4();
  m.url = std::move(url);
  m.captured_at = captured_at;
  m.viewport = viewport;
  m.elements = std::move(elements);
  m.text_blocks = std::move(text_blocks);
  m.signals = std::move(signals);
  m.content_hash = m.compute_content_hash();
  return m;
}

const UiElement* UiMap::get_element(std::string_view id) const {
  for (const UiElement& e : elements)
    if (e.id == id) return &e;
  return nullptr;
}

std::vector<const UiElement*> UiMap::interactive_elements() const {
  std::vector<const UiElement*> out;
  for (const UiElement& e : elements)
    if (e.role.is_interactive() && e.enabled && has_positive_size(e.bounds)) out.push_back(&e);
  return out;
}

std::string UiMap::format_summary() const {
  std::string out;
  if (signals.has_modal) out += "\u26A0 Modal dialog present\n";
  if (signals.has_cookie_banner) out += "\u26A0 Cookie banner present\n";
  if (signals.is_loading) out += "\u23F3 Page loading...\n";
  out += "\n## Visible Text\n";
  std::set<std::string, std::less<>> printed;
  for (const UiElement& e : elements) {
    if (!e.name) continue;
    std::string_view text = gax_base::trim_white_space(*e.name);
    if (text.size() <= 1 || printed.contains(text)) continue;
    printed.emplace(text);
    std::string shown;
    if (text.size() > 80) {
      shown.assign(text.substr(0, gax_base::floor_char_boundary(text, 77)));
      shown += "...";
    } else {
      shown.assign(text);
    }
    out += "  (" + e.role.to_hash_string() + ") " + shown + "\n";
  }
  out += "\n## Interactive Elements\n";
  std::vector<const UiElement*> interactive = interactive_elements();
  for (std::size_t i = 0; i < interactive.size() && i < 50; ++i) {
    const UiElement& e = *interactive[i];
    std::string states;
    auto add = [&](std::string_view w) {
      if (!states.empty()) states += ' ';
      states += w;
    };
    if (e.focused) add("focused");
    if (e.checked == true) add("checked");
    if (e.expanded == true) add("expanded");
    out += "[" + e.id + "] " + e.role.to_hash_string() + e.display_label(40);
    if (!states.empty()) out += " " + states;
    out += "\n";
  }
  if (interactive.size() > 50)
    out += "  ... and " + std::to_string(interactive.size() - 50) + " more interactive elements\n";
  return out;
}

std::string UiMap::compute_content_hash() const {
  std::string data;
  for (const UiElement& e : elements) {
    data += e.id;
    data += e.role.to_hash_string();
    if (e.name) data += *e.name;
    data += "en:";
    data += bool_text(e.enabled);
    data += ",fo:";
    data += bool_text(e.focused);
    data += ",se:";
    data += bool_text(e.selected);
    data += ",ch:";
    data += opt_bool_text(e.checked);
    data += ",ex:";
    data += opt_bool_text(e.expanded);
    data += ",ro:";
    data += bool_text(e.read_only);
    data += ",rq:";
    data += bool_text(e.required);
  }
  for (const TextBlock& t : text_blocks) data += t.text;
  char scroll[64];
  std::snprintf(scroll, sizeof scroll, "%.2f", static_cast<double>(signals.scroll_position));
  data += "mo:";
  data += bool_text(signals.has_modal);
  data += ",co:";
  data += bool_text(signals.has_cookie_banner);
  data += ",er:";
  data += bool_text(signals.has_error);
  data += ",lo:";
  data += bool_text(signals.is_loading);
  data += ",sc:";
  data += scroll;
  data += ",ty:";
  data += signals.page_type ? *signals.page_type : std::string("none");
  return gax_base::sha256_hex(data);
}

}  // namespace gax_browser::perception
