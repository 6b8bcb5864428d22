#include "gax_inference/protocol/anthropic.hpp"

#include "gax_base/log_format.hpp"

#include <array>
#include <cmath>
#include <type_traits>
#include <variant>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/protocol/internal/reply_json.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"

namespace gax_inference::protocol {

namespace {

using detail::text_value;
using gax_json::Array;
using gax_json::Object;
using gax_json::Value;

const auto& anthropic_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::inference_protocol);
  return l;
}

bool contains_any(std::string_view name, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (name.find(n) != std::string_view::npos) return true;
  return false;
}

// Models that take an explicit thinking budget; every other name gets adaptive thinking.
bool budget_thinking_model(std::string_view lower) {
  return contains_any(
      lower, {"opus-4-5", "opus-4-1", "opus-4-0", "sonnet-4-5", "sonnet-4-0", "haiku-4-5", "haiku-4-0", "claude-3"});
}

// Models that accept a sampling temperature. An unknown (future) family is sent none.
bool sampling_model(std::string_view lower) {
  return contains_any(lower, {"opus-4-6", "opus-4-5", "opus-4-1", "opus-4-0", "sonnet-4-6", "sonnet-4-5", "sonnet-4-0",
                              "haiku-4-5", "haiku-4-0", "claude-3"});
}

Value cache_marker(CacheTtl ttl) {
  Object m;
  m["type"] = "ephemeral";
  if (ttl == CacheTtl::OneHour) m["ttl"] = "1h";
  return m;
}

Value content_block(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> Value {
        using B = std::decay_t<decltype(b)>;
        Object o;
        if constexpr (std::is_same_v<B, content::Text>) {
          o["type"] = "text";
          o["text"] = text_value(b.text);
        } else if constexpr (std::is_same_v<B, content::ImageBase64>) {
          Object source;
          source["type"] = "base64";
          source["media_type"] = text_value(b.media_type);
          source["data"] = text_value(b.data);
          o["type"] = "image";
          o["source"] = std::move(source);
        } else if constexpr (std::is_same_v<B, content::ImageUrl>) {
          Object source;
          source["type"] = "url";
          source["url"] = text_value(b.url);
          o["type"] = "image";
          o["source"] = std::move(source);
        } else {
          // Video and audio never reach this protocol: the engine's media gate refuses them first.
          // Should one slip through, it is named in text rather than dropped without a trace.
          o["type"] = "text";
          o["text"] = "[unsupported media block omitted]";
        }
        return o;
      },
      block);
}

Value arguments_object(const std::map<std::string, Value>& args) {
  Object o;
  for (const auto& [k, v] : args) o[k] = v;
  return o;
}

Value assistant_message(const message::Assistant& a) {
  Array content;
  for (const auto& t : a.thinking) {
    Object b;
    if (t.redacted_data) {
      b["type"] = "redacted_thinking";
      b["data"] = text_value(*t.redacted_data);
    } else {
      b["type"] = "thinking";
      b["thinking"] = text_value(t.text);
      if (t.signature) b["signature"] = text_value(*t.signature);
    }
    content.push_back(std::move(b));
  }
  if (!a.content.empty()) {
    Object b;
    b["type"] = "text";
    b["text"] = text_value(a.content);
    content.push_back(std::move(b));
  }
  for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
    const auto& call = a.tool_calls[i];
    Object b;
    b["type"] = "tool_use";
    b["id"] = text_value(call.id ? *call.id : "toolu_" + std::to_string(i));
    b["name"] = text_value(call.name);
    b["input"] = arguments_object(call.arguments);
    content.push_back(std::move(b));
  }
  if (content.empty()) {
    Object b;
    b["type"] = "text";
    b["text"] = "";
    content.push_back(std::move(b));
  }
  Object m;
  m["role"] = "assistant";
  m["content"] = std::move(content);
  return m;
}

Value user_text(std::string_view text) {
  Object m;
  m["role"] = "user";
  m["content"] = text_value(text);
  return m;
}

}  // namespace

std::vector<Header> AnthropicHandler::auth_headers(std::string_view api_key, const gax_home::Env&) const {
  return {
      {"x-api-key", std::string(api_key)},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "prompt-caching-2024-07-31,extended-cache-ttl-2025-04-11"},
      {"Content-Type", "application/json"},
  };
}

BuiltMessages AnthropicHandler::build_messages(std::span<const Message> messages, std::string_view prompt,
                                               const std::optional<std::string>& system,
                                               std::optional<std::span<const ContentBlock>> images) const {
  BuiltMessages out;
  out.system = system;
  for (const auto& m : messages) {
    if (const auto* s = std::get_if<message::System>(&m)) {
      if (out.system && !out.system->empty())
        *out.system += "\n\n" + s->content;
      else
        out.system = s->content;
    }
  }
  if (messages.empty()) {
    if (images && !images->empty()) {
      Array content;
      content.push_back(content_block(content::Text{std::string(prompt)}));
      for (const auto& b : *images) content.push_back(content_block(b));
      Object m;
      m["role"] = "user";
      m["content"] = std::move(content);
      out.messages.emplace_back(std::move(m));
    } else {
      out.messages.push_back(user_text(prompt));
    }
    return out;
  }
  for (const auto& m : messages) {
    std::visit(
        [&](const auto& msg) {
          using M = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<M, message::User>) {
            out.messages.push_back(user_text(msg.content));
          } else if constexpr (std::is_same_v<M, message::UserMultimodal>) {
            Array content;
            for (const auto& b : msg.content) content.push_back(content_block(b));
            Object o;
            o["role"] = "user";
            o["content"] = std::move(content);
            out.messages.emplace_back(std::move(o));
          } else if constexpr (std::is_same_v<M, message::Assistant>) {
            out.messages.push_back(assistant_message(msg));
          } else if constexpr (std::is_same_v<M, message::ToolResult>) {
            Object block;
            block["type"] = "tool_result";
            block["tool_use_id"] = text_value(msg.tool_use_id);
            block["content"] =
                text_value(msg.provenance == Provenance::external ? fence_external(msg.content) : msg.content);
            Array content;
            content.push_back(std::move(block));
            Object o;
            o["role"] = "user";
            o["content"] = std::move(content);
            out.messages.emplace_back(std::move(o));
          }
          // System messages are folded into the system text; other protocols' output items are
          // never replayed here.
        },
        m);
  }
  return out;
}

std::vector<Value> AnthropicHandler::build_tools(std::span<const Value> tools) const {
  std::vector<Value> out;
  out.reserve(tools.size());
  for (const auto& d : tools) {
    const Value* f = detail::member(d, "function");
    if (f == nullptr) f = &d;
    const Value* name = detail::member(f, "name");
    if (name == nullptr) continue;
    Object tool;
    tool["name"] = *name;
    const auto description = detail::string_view_at(detail::member(f, "description"));
    tool["description"] = text_value(description.value_or(""));
    if (const Value* params = detail::member(f, "parameters")) {
      tool["input_schema"] = *params;
    } else {
      Object schema;
      schema["type"] = "object";
      tool["input_schema"] = std::move(schema);
    }
    out.emplace_back(std::move(tool));
  }
  return out;
}

Value AnthropicHandler::build_request_body(ApiRequest r) const {
  Object body;
  body["model"] = text_value(r.model);
  body["max_tokens"] = r.max_tokens;
  body["messages"] = Array(std::make_move_iterator(r.messages.begin()), std::make_move_iterator(r.messages.end()));

  const bool thinking_allowed = !r.tools || !r.tool_choice || *r.tool_choice == "auto" || *r.tool_choice == "none";
  const std::string lower = gax_base::to_lower(r.model);
  bool thinking = false;
  if (r.thinking_budget > 0) {
    if (!thinking_allowed) {
      anthropic_log()->warn(
          "Anthropic request forces tool_choice while extended thinking was enabled; Anthropic rejects forced tool "
          "use with thinking, so honoring the caller's tool_choice and disabling thinking for this request "
          "budget_tokens={}",
          r.thinking_budget);
    } else if (budget_thinking_model(lower)) {
      Object t;
      t["type"] = "enabled";
      t["budget_tokens"] = r.thinking_budget;
      body["thinking"] = std::move(t);
      thinking = true;
    } else {
      Object t;
      t["type"] = "adaptive";
      t["display"] = "summarized";
      body["thinking"] = std::move(t);
      Object cfg;
      cfg["effort"] = r.thinking_budget < 4096 ? "low" : r.thinking_budget < 16384 ? "medium" : "high";
      body["output_config"] = std::move(cfg);
      thinking = true;
    }
  }
  if (!thinking && sampling_model(lower) && !std::isnan(r.temperature) && r.temperature >= 0.0)
    body["temperature"] = r.temperature;

  if (r.system) {
    const std::string& sys = *r.system;
    if (!r.cache_control) {
      body["system"] = text_value(sys);
    } else {
      Array blocks;
      const auto& prefix = r.stable_prefix;
      if (prefix && !prefix->empty() && prefix->size() < sys.size() && sys.starts_with(*prefix)) {
        Object first;
        first["type"] = "text";
        first["text"] = text_value(*prefix);
        first["cache_control"] = cache_marker(r.cache_ttl);
        Object second;
        second["type"] = "text";
        second["text"] = text_value(std::string_view(sys).substr(prefix->size()));
        blocks.push_back(std::move(first));
        blocks.push_back(std::move(second));
      } else {
        Object whole;
        whole["type"] = "text";
        whole["text"] = text_value(sys);
        whole["cache_control"] = cache_marker(r.cache_ttl);
        blocks.push_back(std::move(whole));
      }
      body["system"] = std::move(blocks);
    }
  }

  if (r.tools) {
    Array tools(std::make_move_iterator(r.tools->begin()), std::make_move_iterator(r.tools->end()));
    if (r.cache_control && !tools.empty() && tools.back().is_object())
      tools.back().as_object()["cache_control"] = cache_marker(r.cache_ttl);
    body["tools"] = std::move(tools);
    Object choice;
    if (!r.tool_choice || *r.tool_choice == "auto") {
      choice["type"] = "auto";
    } else if (*r.tool_choice == "none") {
      choice["type"] = "none";
    } else if (*r.tool_choice == "any" || *r.tool_choice == "required") {
      choice["type"] = "any";
    } else {
      choice["type"] = "tool";
      choice["name"] = text_value(*r.tool_choice);
    }
    if (r.parallel_tool_calls == false && choice["type"] != "none") choice["disable_parallel_tool_use"] = true;
    body["tool_choice"] = std::move(choice);
  }

  if (r.cache_control) {
    auto& messages = body["messages"].as_array();
    if (messages.size() >= 2 && messages.back().is_object()) {
      auto& last = messages.back().as_object();
      if (auto* content = last.if_contains("content")) {
        if (content->is_string()) {
          Object block;
          block["type"] = "text";
          block["text"] = std::move(*content);  // the last turn may be large: moved, not copied
          block["cache_control"] = cache_marker(r.cache_ttl);
          Array blocks;
          blocks.push_back(std::move(block));
          *content = std::move(blocks);
        } else if (content->is_array() && !content->as_array().empty() && content->as_array().back().is_object()) {
          content->as_array().back().as_object()["cache_control"] = cache_marker(r.cache_ttl);
        }
      }
    }
  }

  if (r.stream) body["stream"] = true;
  return body;
}

namespace {
// A reply of reasoning alone (no text, no tool call) answers with its reasoning text.
void thinking_as_text_when_alone(ApiResponse& out) {
  if (!out.text.empty() || !out.tool_calls.empty()) return;
  std::string thinking_text;
  for (const auto& b : out.thinking) thinking_text += b.text;
  if (thinking_text.empty()) return;
  anthropic_log()->warn("response had only thinking blocks, using thinking content as text fallback thinking_len={}",
                        thinking_text.size());
  out.text = std::move(thinking_text);
}
}  // namespace

void AnthropicHandler::finish_streamed_reply(ApiResponse& reply) const { thinking_as_text_when_alone(reply); }

std::expected<ApiResponse, InferenceError> AnthropicHandler::parse_response(std::string_view text) const {
  auto parsed = gax_json::parse_peer(text);
  if (!parsed)
    return std::unexpected(InferenceError(error::InferenceFailed{"parse response: " + parsed.error().message()}));
  const Value& body = *parsed;
  ApiResponse out;
  if (const Value* content = detail::member(body, "content"); content != nullptr && content->is_array()) {
    for (const Value& block : content->as_array()) {
      const auto type = detail::string_view_at(detail::member(block, "type"));
      if (!type) continue;
      if (*type == "text") {
        if (auto t = detail::string_view_at(detail::member(block, "text"))) out.text += *t;
      } else if (*type == "thinking") {
        const std::string_view t = detail::string_view_at(detail::member(block, "thinking")).value_or("");
        const auto sig = detail::string_view_at(detail::member(block, "signature"));
        anthropic_log()->debug("extended thinking block thinking_len={} has_sig={}", t.size(), sig.has_value());
        ThinkingBlock tb;
        tb.text = std::string(t);
        if (sig) tb.signature = std::string(*sig);
        out.thinking.push_back(std::move(tb));
      } else if (*type == "redacted_thinking") {
        ThinkingBlock tb;
        if (auto d = detail::string_view_at(detail::member(block, "data"))) tb.redacted_data = std::string(*d);
        out.thinking.push_back(std::move(tb));
      } else if (*type == "tool_use") {
        const auto name = detail::string_view_at(detail::member(block, "name"));
        const Value* input = detail::member(block, "input");
        if (!name || input == nullptr) continue;
        ToolCall call;
        call.name = std::string(*name);
        if (auto id = detail::string_view_at(detail::member(block, "id"))) call.id = std::string(*id);
        if (input->is_object())
          for (const auto& kv : input->as_object()) call.arguments.emplace(std::string(kv.key()), kv.value());
        out.tool_calls.push_back(std::move(call));
      }
    }
  }
  thinking_as_text_when_alone(out);
  if (const Value* usage = detail::member(body, "usage")) {
    ApiUsage u;
    u.input_tokens = detail::whole_at(detail::member(usage, "input_tokens")).value_or(0);
    u.output_tokens = detail::whole_at(detail::member(usage, "output_tokens")).value_or(0);
    u.cache_read_input_tokens = detail::whole_at(detail::member(usage, "cache_read_input_tokens")).value_or(0);
    u.cache_creation_input_tokens = detail::whole_at(detail::member(usage, "cache_creation_input_tokens")).value_or(0);
    u.total_tokens = u.input_tokens + u.output_tokens;
    out.usage = u;
  }
  if (auto reason = detail::string_view_at(detail::member(body, "stop_reason")))
    out.finish_reason = std::string(*reason);
  return out;
}

std::vector<stream::StreamEvent> parse_anthropic_sse_line(std::string_view event, std::string_view data) {
  std::vector<stream::StreamEvent> out;
  // An error partway (an overload, a rate limit): the service's error object, read as a failed reply's.
  if (event == "error") {
    out.push_back(stream::service_error_event(data, gax_http::ErrorShape::anthropic));
    return out;
  }
  const bool known = event == "message_start" || event == "message_delta" || event == "content_block_start" ||
                     event == "content_block_delta";
  if (!known) return out;
  // Model output may hold a lone surrogate escape (a pair split between two events): read mended,
  // never dropped.
  auto parsed = gax_json::parse_peer(data);
  if (!parsed) return out;
  const Value& v = *parsed;
  using detail::member;
  using detail::string_view_at;
  using detail::whole_at;
  if (event == "message_start") {
    const Value* usage = detail::at_path(v, {"message", "usage"});
    stream::Usage u;
    u.input_tokens = whole_at(member(usage, "input_tokens")).value_or(0);
    u.output_tokens = whole_at(member(usage, "output_tokens")).value_or(0);
    u.cache_read_tokens = whole_at(member(usage, "cache_read_input_tokens")).value_or(0);
    u.cache_write_tokens = whole_at(member(usage, "cache_creation_input_tokens")).value_or(0);
    if (u.input_tokens != 0 || u.output_tokens != 0 || u.cache_read_tokens != 0 || u.cache_write_tokens != 0)
      out.emplace_back(u);
  } else if (event == "message_delta") {
    if (auto reason = string_view_at(detail::at_path(v, {"delta", "stop_reason"})); reason && !reason->empty())
      out.emplace_back(stream::FinishReason{std::string(*reason)});
    const Value* usage = member(v, "usage");
    stream::Usage u;
    u.input_tokens = whole_at(member(usage, "input_tokens")).value_or(0);
    u.output_tokens = whole_at(member(usage, "output_tokens")).value_or(0);
    if (u.input_tokens != 0 || u.output_tokens != 0) out.emplace_back(u);
  } else if (event == "content_block_start") {
    const Value* block = member(v, "content_block");
    const auto type = string_view_at(member(block, "type"));
    const auto name = string_view_at(member(block, "name"));
    if (type == "tool_use" && name) {
      stream::ToolCallStart s;
      s.index = whole_at(member(v, "index")).value_or(0);
      if (auto id = string_view_at(member(block, "id"))) s.id = std::string(*id);
      s.name = std::string(*name);
      out.emplace_back(std::move(s));
    } else if (type == "thinking") {
      stream::ThinkingStart s;
      s.index = whole_at(member(v, "index")).value_or(0);
      s.text = std::string(string_view_at(member(block, "thinking")).value_or(""));
      if (auto sig = string_view_at(member(block, "signature")); sig && !sig->empty()) s.signature = std::string(*sig);
      out.emplace_back(std::move(s));
    } else if (type == "redacted_thinking") {
      stream::ThinkingStart s;
      s.index = whole_at(member(v, "index")).value_or(0);
      if (auto d = string_view_at(member(block, "data"))) s.redacted_data = std::string(*d);
      out.emplace_back(std::move(s));
    }
  } else {
    const Value* delta = member(v, "delta");
    const auto type = string_view_at(member(delta, "type"));
    if (type == "text_delta") {
      if (auto t = string_view_at(member(delta, "text"))) out.emplace_back(stream::TextDelta{std::string(*t)});
    } else if (type == "input_json_delta") {
      if (auto j = string_view_at(member(delta, "partial_json")))
        out.emplace_back(stream::ToolCallArgumentsDelta{whole_at(member(v, "index")).value_or(0), std::string(*j)});
    } else if (type == "thinking_delta") {
      if (auto t = string_view_at(member(delta, "thinking")))
        out.emplace_back(stream::ThinkingDelta{whole_at(member(v, "index")).value_or(0), std::string(*t)});
    } else if (type == "signature_delta") {
      if (auto sig = string_view_at(member(delta, "signature")))
        out.emplace_back(stream::ThinkingSignatureDelta{whole_at(member(v, "index")).value_or(0), std::string(*sig)});
    }
  }
  return out;
}

std::vector<stream::StreamEvent> AnthropicHandler::parse_stream_event(std::string_view event,
                                                                      std::string_view data) const {
  return parse_anthropic_sse_line(event, data);
}

}  // namespace gax_inference::protocol

namespace gax_inference::protocol {
const ProtocolHandler& anthropic_handler() {
  static const AnthropicHandler& h = *new AnthropicHandler();
  return h;
}
}  // namespace gax_inference::protocol
