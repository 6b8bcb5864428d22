#include "gax_external_agents/protocol.hpp"

#include <array>

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_external_agents::protocol {

namespace {

using gax_json::Error;
using gax_json::Node;

// One record being decoded: which fields were met, so a repeat is refused and a missing required
// field named in declaration order.
template <std::size_t N>
struct Fields {
  std::array<std::string_view, N> names;
  std::array<bool, N> required;
  std::array<bool, N> seen{};

  int index(std::string_view k) const {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == k) return static_cast<int>(i);
    return -1;
  }
  std::optional<Error> missing(const Node& obj) const {
    for (std::size_t i = 0; i < N; ++i)
      if (required[i] && !seen[i]) return gax_json::detail::missing_field(obj, names[i]);
    return std::nullopt;
  }
};

template <class T>
std::optional<Error> take(const Node& n, T& out) {
  auto r = gax_json::Codec<T>::read(n);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// Optional members: null means absent.
template <class T>
std::optional<Error> take_opt(const Node& n, std::optional<T>& out) {
  if (n.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T v{};
  if (auto e = take(n, v)) return e;
  out = std::move(v);
  return std::nullopt;
}

std::optional<Error> take_value(const Node& n, boost::json::value& out) {
  out = nullptr;
  return gax_json::detail::read_value_into(n, out);
}

struct Ctx {
  std::optional<StreamEvent> event;
  std::vector<ToolUseRequest>* tool_uses = nullptr;  // set: the light reading for a fold
};

// The last member of an object named `k` (as a built value would keep it).
const Node* find_member(const Node& obj, std::string_view k) {
  const Node* found = nullptr;
  for (std::size_t i = 0; i < obj.size(); ++i)
    if (obj.key(i) == k) found = &obj.value(i);
  return found;
}

std::optional<Error> collect_tool_uses(const Node& message, std::vector<ToolUseRequest>& out) {
  if (!message.is_object()) return std::nullopt;
  const Node* content = find_member(message, "content");
  if (!content || !content->is_array()) return std::nullopt;
  for (const Node& el : content->elements()) {
    if (!el.is_object()) continue;
    const Node* type = find_member(el, "type");
    if (!type || !type->is_string() || type->as_string() != "tool_use") continue;
    ToolUseRequest t;
    if (const Node* id = find_member(el, "id"); id && id->is_string()) t.id = std::string(id->as_string());
    if (const Node* name = find_member(el, "name"); name && name->is_string()) t.name = std::string(name->as_string());
    if (const Node* in = find_member(el, "input")) {
      if (auto e = take_value(*in, t.input)) return e;
    }
    out.push_back(std::move(t));
  }
  return std::nullopt;
}

template <std::size_t N, class Decode>
std::optional<Error> decode_members(const Node& obj, Fields<N>& f, Decode decode, boost::json::object* extra) {
  for (std::size_t i = 0; i < obj.size(); ++i) {
    const auto k = obj.key(i);
    if (k == "type") continue;
    const int at = f.index(k);
    if (at < 0) {
      if (extra) {
        boost::json::value v;
        if (auto e = take_value(obj.value(i), v)) return gax_json::placed_in(std::move(*e), obj.value(i));
        (*extra)[k] = std::move(v);
      }
      continue;
    }
    if (f.seen[static_cast<std::size_t>(at)]) return gax_json::detail::duplicate_field(obj.key_node(i), k);
    f.seen[static_cast<std::size_t>(at)] = true;
    if (auto e = decode(at, obj.value(i))) return e;
  }
  return f.missing(obj);
}

std::optional<Error> read_event(const Node& root, void* raw) {
  auto& ctx = *static_cast<Ctx*>(raw);
  const bool light = ctx.tool_uses != nullptr;
  // Members no fold reads: checked as JSON (the document was read whole), not built.
  auto any_value = [light](const Node& v, boost::json::value& out) -> std::optional<Error> {
    if (light) return std::nullopt;
    return take_value(v, out);
  };
  if (!root.is_object()) return gax_json::invalid_type(root, "internally tagged enum StreamEvent");
  if (auto e = gax_json::enter(root)) return e;
  const Node* type = nullptr;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) == "type") {
      if (type) return gax_json::detail::duplicate_field(root.key_node(i), "type");
      type = &root.value(i);
    }
  }
  if (root.incomplete()) return root.syntax_error();
  if (!type) return gax_json::detail::missing_field(root, "type");
  if (!type->is_string()) return gax_json::invalid_type(*type, "a string");
  const auto tag = type->as_string();

  if (tag == "system") {
    SystemEventData d;
    Fields<7> f{{"subtype", "session_id", "model", "cwd", "tools", "permission_mode", "claude_code_version"},
                {true, true, false, false, false, false, false}};
    auto dec = [&](int at, const Node& v) -> std::optional<Error> {
      switch (at) {
        case 0: return take(v, d.subtype);
        case 1: return take(v, d.session_id);
        case 2: return take_opt(v, d.model);
        case 3: return take_opt(v, d.cwd);
        case 4: return take(v, d.tools);
        case 5: return take_opt(v, d.permission_mode);
        default: return take_opt(v, d.claude_code_version);
      }
    };
    if (auto e = decode_members(root, f, dec, light ? nullptr : &d.extra)) return e;
    ctx.event = std::move(d);
  } else if (tag == "assistant") {
    AssistantEventData d;
    Fields<4> f{{"message", "session_id", "uuid", "parent_tool_use_id"}, {true, true, true, false}};
    auto dec = [&](int at, const Node& v) -> std::optional<Error> {
      switch (at) {
        case 0: return light ? collect_tool_uses(v, *ctx.tool_uses) : take_value(v, d.message);
        case 1: return take(v, d.session_id);
        case 2: return take(v, d.uuid);
        default: return take_opt(v, d.parent_tool_use_id);
      }
    };
    if (auto e = decode_members(root, f, dec, nullptr)) return e;
    ctx.event = std::move(d);
  } else if (tag == "user") {
    UserEventData d;
    Fields<3> f{{"message", "session_id", "uuid"}, {true, true, true}};
    auto dec = [&](int at, const Node& v) -> std::optional<Error> {
      switch (at) {
        case 0: return any_value(v, d.message);
        case 1: return take(v, d.session_id);
        default: return take(v, d.uuid);
      }
    };
    if (auto e = decode_members(root, f, dec, nullptr)) return e;
    ctx.event = std::move(d);
  } else if (tag == "result") {
    ResultEventData d;
    Fields<12> f{{"subtype", "is_error", "duration_ms", "duration_api_ms", "num_turns", "result", "session_id",
                  "total_cost_usd", "stop_reason", "terminal_reason", "usage", "model_usage"},
                 {true, true, false, false, false, false, true, false, false, false, false, false}};
    auto dec = [&](int at, const Node& v) -> std::optional<Error> {
      switch (at) {
        case 0: return take(v, d.subtype);
        case 1: return take(v, d.is_error);
        case 2: return take_opt(v, d.duration_ms);
        case 3: return take_opt(v, d.duration_api_ms);
        case 4: return take_opt(v, d.num_turns);
        case 5: return take_opt(v, d.result);
        case 6: return take(v, d.session_id);
        case 7: return take_opt(v, d.total_cost_usd);
        case 8: return take_opt(v, d.stop_reason);
        case 9: return take_opt(v, d.terminal_reason);
        case 10: return any_value(v, d.usage);
        default: return any_value(v, d.model_usage);
      }
    };
    if (auto e = decode_members(root, f, dec, light ? nullptr : &d.extra)) return e;
    ctx.event = std::move(d);
  } else if (tag == "rate_limit_event") {
    RateLimitEventData d;
    Fields<3> f{{"rate_limit_info", "session_id", "uuid"}, {true, true, true}};
    auto dec = [&](int at, const Node& v) -> std::optional<Error> {
      switch (at) {
        case 0: return any_value(v, d.rate_limit_info);
        case 1: return take(v, d.session_id);
        default: return take(v, d.uuid);
      }
    };
    if (auto e = decode_members(root, f, dec, nullptr)) return e;
    ctx.event = std::move(d);
  } else {
    ctx.event = OtherEvent{std::string(tag)};
  }
  return std::nullopt;
}

void put_opt(boost::json::object& o, std::string_view k, const std::optional<std::string>& v) {
  if (v) o[k] = *v;
}

}  // namespace

std::expected<std::optional<StreamEvent>, gax_json::Error> parse_line(std::string_view line) {
  const auto trimmed = gax_base::trim_white_space(line);
  if (trimmed.empty()) return std::optional<StreamEvent>{};
  Ctx ctx;
  if (auto e = gax_json::detail::read_text(trimmed, &read_event, &ctx)) return std::unexpected(std::move(*e));
  return std::move(ctx.event);
}

std::expected<std::optional<StreamEvent>, gax_json::Error> parse_line_for_fold(std::string_view line,
                                                                               std::vector<ToolUseRequest>& tool_uses) {
  const auto trimmed = gax_base::trim_white_space(line);
  if (trimmed.empty()) return std::optional<StreamEvent>{};
  Ctx ctx;
  std::vector<ToolUseRequest> found;
  ctx.tool_uses = &found;
  if (auto e = gax_json::detail::read_text(trimmed, &read_event, &ctx)) return std::unexpected(std::move(*e));
  for (auto& t : found) tool_uses.push_back(std::move(t));
  return std::move(ctx.event);
}

std::string to_json(const StreamEvent& ev) {
  boost::json::object o;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, SystemEventData>) {
          o["type"] = "system";
          o["subtype"] = d.subtype;
          o["session_id"] = d.session_id;
          put_opt(o, "model", d.model);
          put_opt(o, "cwd", d.cwd);
          boost::json::array tools;
          for (const auto& t : d.tools) tools.emplace_back(t);
          o["tools"] = std::move(tools);
          put_opt(o, "permission_mode", d.permission_mode);
          put_opt(o, "claude_code_version", d.claude_code_version);
          for (const auto& kv : d.extra) o[kv.key()] = kv.value();
        } else if constexpr (std::is_same_v<T, AssistantEventData>) {
          o["type"] = "assistant";
          o["message"] = d.message;
          o["session_id"] = d.session_id;
          o["uuid"] = d.uuid;
          put_opt(o, "parent_tool_use_id", d.parent_tool_use_id);
        } else if constexpr (std::is_same_v<T, UserEventData>) {
          o["type"] = "user";
          o["message"] = d.message;
          o["session_id"] = d.session_id;
          o["uuid"] = d.uuid;
        } else if constexpr (std::is_same_v<T, ResultEventData>) {
          o["type"] = "result";
          o["subtype"] = d.subtype;
          o["is_error"] = d.is_error;
          if (d.duration_ms) o["duration_ms"] = *d.duration_ms;
          if (d.duration_api_ms) o["duration_api_ms"] = *d.duration_api_ms;
          if (d.num_turns) o["num_turns"] = *d.num_turns;
          put_opt(o, "result", d.result);
          o["session_id"] = d.session_id;
          if (d.total_cost_usd) o["total_cost_usd"] = *d.total_cost_usd;
          put_opt(o, "stop_reason", d.stop_reason);
          put_opt(o, "terminal_reason", d.terminal_reason);
          o["usage"] = d.usage;
          o["model_usage"] = d.model_usage;
          for (const auto& kv : d.extra) o[kv.key()] = kv.value();
        } else if constexpr (std::is_same_v<T, RateLimitEventData>) {
          o["type"] = "rate_limit_event";
          o["rate_limit_info"] = d.rate_limit_info;
          o["session_id"] = d.session_id;
          o["uuid"] = d.uuid;
        } else {
          o["type"] = d.type;
        }
      },
      ev);
  std::string out;
  gax_json::Writer w(out);
  w.begin_object();
  for (const auto& kv : o) {
    w.key(kv.key());
    w.value(kv.value());
  }
  w.end_object();
  return out;
}

}  // namespace gax_external_agents::protocol
