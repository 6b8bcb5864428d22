#include "gax_external_agents/fast_fold.hpp"

#include <simdjson.h>
#include "gax_base/log_format.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"

namespace gax_external_agents::runner {

namespace {

namespace dom = simdjson::dom;
namespace json = boost::json;

// Below the exact reader's nesting limit (a container 128 levels deep is refused there).
constexpr std::size_t kMaxDepth = 120;

enum class Kind { text, opt_text, boolean, opt_u64, opt_u32, opt_number, any, text_list };

struct FieldRule {
  std::string_view name;
  Kind kind;
  bool required;
};

// `zero_doubtful`: the line holds "-0", which this reader reads as the integer 0 and the exact one
// refuses for an unsigned field; a 0 there is left to the exact reader.
bool kind_ok(Kind k, dom::element v, bool zero_doubtful) {
  switch (k) {
    case Kind::text: return v.is_string();
    case Kind::opt_text: return v.is_null() || v.is_string();
    case Kind::boolean: return v.is_bool();
    case Kind::opt_u64: {
      std::uint64_t n = 0;
      return v.is_null() || (v.get_uint64().get(n) == simdjson::SUCCESS && !(n == 0 && zero_doubtful));
    }
    case Kind::opt_u32: {
      if (v.is_null()) return true;
      std::uint64_t n = 0;
      return v.get_uint64().get(n) == simdjson::SUCCESS && n <= std::numeric_limits<std::uint32_t>::max() &&
             !(n == 0 && zero_doubtful);
    }
    case Kind::opt_number: return v.is_null() || v.is_number();
    case Kind::any: return true;
    case Kind::text_list: {
      dom::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) return false;
      for (auto el : a)
        if (!el.is_string()) return false;
      return true;
    }
  }
  return false;
}

// Checks the members against the rules (each field at most once, of its kind; the required ones
// present) and records where each field is.
template <std::size_t N>
bool check_fields(dom::object obj, const FieldRule (&rules)[N], std::array<std::optional<dom::element>, N>& at,
                  bool zero_doubtful) {
  for (auto [key, value] : obj) {
    if (key == "type") continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (rules[i].name != key) continue;
      if (at[i] || !kind_ok(rules[i].kind, value, zero_doubtful)) return false;
      at[i] = value;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (rules[i].required && !at[i]) return false;
  return true;
}

std::optional<dom::element> last_member(dom::object obj, std::string_view k) {
  std::optional<dom::element> found;
  for (auto [key, value] : obj)
    if (key == k) found = value;
  return found;
}

// The value as the exact reader would build it; false for what it is not sure of (a repeated key).
bool convert(dom::element e, json::value& out) {
  switch (e.type()) {
    case dom::element_type::OBJECT: {
      const dom::object from(e);
      json::object o;
      o.reserve(from.size());
      for (auto [key, value] : from) {
        json::value v;
        if (!convert(value, v)) return false;
        if (!o.emplace(key, std::move(v)).second) return false;
      }
      out = std::move(o);
      return true;
    }
    case dom::element_type::ARRAY: {
      const dom::array from(e);
      json::array a;
      a.reserve(from.size());
      for (auto el : from) {
        json::value v;
        if (!convert(el, v)) return false;
        a.push_back(std::move(v));
      }
      out = std::move(a);
      return true;
    }
    case dom::element_type::STRING: out = json::string(std::string_view(e)); return true;
    case dom::element_type::INT64: out = std::int64_t(e); return true;
    case dom::element_type::UINT64: out = std::uint64_t(e); return true;
    case dom::element_type::DOUBLE: out = double(e); return true;
    case dom::element_type::BOOL: out = bool(e); return true;
    case dom::element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

std::optional<std::string> opt_text(const std::optional<dom::element>& e) {
  if (!e || e->is_null()) return std::nullopt;
  return std::string(std::string_view(*e));
}

void saturating_add(std::uint32_t& v, std::size_t n) {
  const std::uint64_t sum = std::uint64_t(v) + n;
  v = sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                      : static_cast<std::uint32_t>(sum);
}

gax_base::LazyLogger& fast_log() {
  static gax_base::LazyLogger log(gax_base::log_target::external_agents_runner);
  return log;
}

}  // namespace

struct FastFold::Impl {
  dom::parser parser;
  bool usable = true;
  Impl() { usable = parser.allocate(1 << 16, kMaxDepth) == simdjson::SUCCESS; }
};

FastFold::FastFold() : impl_(std::make_unique<Impl>()) {}
FastFold::~FastFold() = default;

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING, "a padded line carries the reader's padding");

bool FastFold::fold(std::string_view line, InvokeResult& r, bool padded) {
  if (!impl_->usable) return false;
  dom::element root;
  if (impl_->parser.parse(line.data(), line.size(), !padded).get(root) != simdjson::SUCCESS) return false;
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return false;
  std::optional<dom::element> type;
  for (auto [key, value] : obj) {
    if (key != "type") continue;
    if (type) return false;
    type = value;
  }
  if (!type || !type->is_string()) return false;
  const std::string_view tag(*type);
  // "-0" is the integer 0 here and a negative zero (or a refused unsigned value) for the exact
  // reader: such rare lines go the exact way whole.
  const bool zero_doubtful = line.find("-0") != std::string_view::npos;
  if (zero_doubtful) return false;

  if (tag == "system") {
    static constexpr FieldRule rules[] = {{"subtype", Kind::text, true},
                                          {"session_id", Kind::text, true},
                                          {"model", Kind::opt_text, false},
                                          {"cwd", Kind::opt_text, false},
                                          {"tools", Kind::text_list, false},
                                          {"permission_mode", Kind::opt_text, false},
                                          {"claude_code_version", Kind::opt_text, false}};
    std::array<std::optional<dom::element>, 7> at;
    if (!check_fields(obj, rules, at, zero_doubtful)) return false;
    if (!r.session_id) r.session_id = std::string(std::string_view(*at[1]));
    return true;
  }
  if (tag == "assistant") {
    static constexpr FieldRule rules[] = {{"message", Kind::any, true},
                                          {"session_id", Kind::text, true},
                                          {"uuid", Kind::text, true},
                                          {"parent_tool_use_id", Kind::opt_text, false}};
    std::array<std::optional<dom::element>, 4> at;
    if (!check_fields(obj, rules, at, zero_doubtful)) return false;
    std::vector<protocol::ToolUseRequest> uses;
    dom::object message;
    if (at[0]->get_object().get(message) == simdjson::SUCCESS) {
      dom::array content;
      if (auto c = last_member(message, "content"); c && c->get_array().get(content) == simdjson::SUCCESS) {
        for (auto el : content) {
          dom::object block;
          if (el.get_object().get(block) != simdjson::SUCCESS) continue;
          auto t = last_member(block, "type");
          if (!t || !t->is_string() || std::string_view(*t) != "tool_use") continue;
          protocol::ToolUseRequest use;
          if (auto id = last_member(block, "id"); id && id->is_string()) use.id = std::string(std::string_view(*id));
          if (auto n = last_member(block, "name"); n && n->is_string()) use.name = std::string(std::string_view(*n));
          if (auto in = last_member(block, "input"); in && !convert(*in, use.input)) return false;
          uses.push_back(std::move(use));
        }
      }
    }
    saturating_add(r.turns, 1);
    saturating_add(r.tool_calls, uses.size());
    for (auto& u : uses) {
      if (fast_log().enabled(spdlog::level::info)) {
        fast_log().get().info(
            "external agent emitted tool_use (observation-only \u2014 policy gating via MCP route lands in Phase 2 "
            "stage 4b) adapter=claude-code tool_name={}",
            u.name);
      }
      r.tool_uses.push_back(std::move(u));
    }
    return true;
  }
  if (tag == "user" || tag == "rate_limit_event") {
    const FieldRule rules[] = {{tag == "user" ? "message" : "rate_limit_info", Kind::any, true},
                               {"session_id", Kind::text, true},
                               {"uuid", Kind::text, true}};
    std::array<std::optional<dom::element>, 3> at;
    return check_fields(obj, rules, at, zero_doubtful);
  }
  if (tag == "result") {
    static constexpr FieldRule rules[] = {{"subtype", Kind::text, true},
                                          {"is_error", Kind::boolean, true},
                                          {"duration_ms", Kind::opt_u64, false},
                                          {"duration_api_ms", Kind::opt_u64, false},
                                          {"num_turns", Kind::opt_u32, false},
                                          {"result", Kind::opt_text, false},
                                          {"session_id", Kind::text, true},
                                          {"total_cost_usd", Kind::opt_number, false},
                                          {"stop_reason", Kind::opt_text, false},
                                          {"terminal_reason", Kind::opt_text, false},
                                          {"usage", Kind::any, false},
                                          {"model_usage", Kind::any, false}};
    std::array<std::optional<dom::element>, 12> at;
    if (!check_fields(obj, rules, at, zero_doubtful)) return false;
    // The same folding as apply_event's.
    protocol::ResultEventData d;
    d.subtype = std::string(std::string_view(*at[0]));
    d.is_error = bool(*at[1]);
    if (at[2] && !at[2]->is_null()) d.duration_ms = std::uint64_t(*at[2]);
    if (at[4] && !at[4]->is_null()) d.num_turns = static_cast<std::uint32_t>(std::uint64_t(*at[4]));
    d.result = opt_text(at[5]);
    if (at[7] && !at[7]->is_null()) d.total_cost_usd = double(*at[7]);
    d.terminal_reason = opt_text(at[9]);
    apply_event(r, protocol::StreamEvent(std::move(d)));
    return true;
  }
  return true;  // any other kind changes nothing
}

}  // namespace gax_external_agents::runner
