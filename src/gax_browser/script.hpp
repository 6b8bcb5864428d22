// Browse scripts: the JSON a Python host hands to a browser session. Ten operation kinds, the
// wait-condition and modifier grammars, and the expansion of a stored session bundle into
// leading operations.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_browser/models.hpp"
#include "gax_json/json.hpp"

namespace gax_browser::script {

namespace op {
struct Navigate {
  std::string url;
};
struct Observe {
  bool ocr = false;
};
struct Click {
  std::string element_id;
};
struct Type {
  std::string element_id;
  std::string text;
};
struct Scroll {
  std::int32_t delta_y = 0;
};
struct Keypress {
  std::string key;
  std::vector<std::string> modifiers;
};
struct Wait {
  std::string condition;
  std::uint64_t timeout_ms = 30000;
};
struct SetCookies {
  std::vector<CookieParam> cookies;
};
struct SetExtraHeaders {
  std::map<std::string, std::string> headers;
};
struct SetLocalStorage {
  std::string origin;
  std::map<std::string, std::string> items;
};
}  // namespace op

using BrowseOp = std::variant<op::Navigate, op::Observe, op::Click, op::Type, op::Scroll, op::Keypress, op::Wait,
                              op::SetCookies, op::SetExtraHeaders, op::SetLocalStorage>;

// The operation's "op" text.
std::string_view op_name(const BrowseOp& op);

struct SessionRef {
  std::optional<std::string> service;
  std::string key;
};

struct BrowseScript {
  std::vector<BrowseOp> operations;
  std::optional<SessionRef> session_ref;
};

struct SessionBundle {
  std::vector<CookieParam> cookies;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::map<std::string, std::string>> local_storage;
};

// The JSON reader's message on failure.
std::expected<BrowseScript, std::string> parse_script(std::string_view text);

// None for an unrecognised text.
std::optional<WaitCondition> parse_wait_condition(std::string_view text);

// Unrecognised names are dropped; order and repeats are kept.
std::vector<Modifier> map_modifiers(const std::vector<std::string>& names);

// Reads a stored secret's text: (service or none for the default, key) -> text, or the failure text.
using SecretReader =
    std::function<std::expected<std::string, std::string>(const std::optional<std::string>&, const std::string&)>;

// The operations to run: with a session reference, the bundle's cookies, headers and local-storage
// origins come first as operations of their own.
std::expected<std::vector<BrowseOp>, std::string> expand_session_ref(const std::optional<SessionRef>& session_ref,
                                                                     std::vector<BrowseOp> operations,
                                                                     const SecretReader& read_secret);

}  // namespace gax_browser::script

GAX_JSON_DECLARE(gax_browser::script::op::Navigate)
GAX_JSON_DECLARE(gax_browser::script::op::Observe)
GAX_JSON_DECLARE(gax_browser::script::op::Click)
GAX_JSON_DECLARE(gax_browser::script::op::Type)
GAX_JSON_DECLARE(gax_browser::script::op::Scroll)
GAX_JSON_DECLARE(gax_browser::script::op::Keypress)
GAX_JSON_DECLARE(gax_browser::script::op::Wait)
GAX_JSON_DECLARE(gax_browser::script::op::SetCookies)
GAX_JSON_DECLARE(gax_browser::script::op::SetExtraHeaders)
GAX_JSON_DECLARE(gax_browser::script::op::SetLocalStorage)
GAX_JSON_DECLARE(gax_browser::script::BrowseOp)
GAX_JSON_DECLARE(gax_browser::script::SessionRef)
GAX_JSON_DECLARE(gax_browser::script::BrowseScript)
GAX_JSON_DECLARE(gax_browser::script::SessionBundle)
