#include "gax_inference/protocol/internal/openai.hpp"

#include <cstdlib>
#include <limits>

#include "gax_base/percent.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/internal/service_codes.hpp"
#include "gax_inference/protocol/internal/chat_chunk.hpp"
#include "gax_inference/protocol/internal/json_read.hpp"
#include "gax_inference/protocol/internal/openai_common.hpp"
#include "gax_inference/protocol/sse.hpp"

namespace gax_inference::protocol {
namespace {

namespace j = json;
using gax_json::Array;
using gax_json::Node;
using gax_json::Object;
using gax_json::Value;
using internal::text_value;

// A maximal run of ASCII digits at the front of `s` as a 32-bit number; nothing when empty or too big.
std::optional<std::uint32_t> leading_number(std::string_view& s) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  s.remove_prefix(i);
  return static_cast<std::uint32_t>(v);
}

Value content_part(const ContentBlock& block) {
  Object part;
  if (const auto* t = std::get_if<content::Text>(&block)) {
    part["type"] = "text";
    part["text"] = text_value(t->text);
  } else if (const auto* b = std::get_if<content::ImageBase64>(&block)) {
    Object url;
    url["url"] = internal::data_url(*b);
    part["type"] = "image_url";
    part["image_url"] = std::move(url);
  } else if (const auto* u = std::get_if<content::ImageUrl>(&block)) {
    Object url;
    url["url"] = text_value(u->url);
    url["detail"] = text_value(u->detail);
    part["type"] = "image_url";
    part["image_url"] = std::move(url);
  } else {
    // Audio and video never reach this builder (the engine's media gate refuses them first).
    return nullptr;
  }
  return part;
}

Array content_parts(std::span<const ContentBlock> blocks, Array parts = {}) {
  for (const auto& b : blocks)
    if (auto part = content_part(b); !part.is_null()) parts.push_back(std::move(part));
  return parts;
}

Value role_message(std::string_view role, Value content) {
  Object m;
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

Value chat_message(const Message& msg) {
  return std::visit(
      [](const auto& m) -> Value {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, message::System>) {
          return role_message("system", text_value(m.content));
        } else if constexpr (std::is_same_v<T, message::User>) {
          return role_message("user", text_value(m.content));
        } else if constexpr (std::is_same_v<T, message::UserMultimodal>) {
          return role_message("user", content_parts(m.content));
        } else if constexpr (std::is_same_v<T, message::Assistant>) {
          if (m.tool_calls.empty()) return role_message("assistant", text_value(m.content));
          Object out;
          out["role"] = "assistant";
          if (!m.content.empty()) out["content"] = text_value(m.content);
          Array calls;
          for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
            const auto& call = m.tool_calls[i];
            Object function;
            function["name"] = text_value(call.name);
            function["arguments"] = internal::arguments_text(call.arguments);
            Object c;
            c["id"] = internal::call_id_or_position(call, i);
            c["type"] = "function";
            c["function"] = std::move(function);
            calls.push_back(std::move(c));
          }
          out["tool_calls"] = std::move(calls);
          return out;
        } else if constexpr (std::is_same_v<T, message::ToolResult>) {
          Object out;
          out["role"] = "tool";
          out["tool_call_id"] = text_value(m.tool_use_id);
          out["content"] = internal::tool_result_text(m);
          return out;
        } else {
          return nullptr;  // provider output items belong to the Responses protocol
        }
      },
      msg);
}

Value response_format_value(const ResponseFormat& format) {
  Object out;
  if (const auto* schema = std::get_if<response_format::JsonSchema>(&format)) {
    Object inner;
    inner["name"] = text_value(schema->name.value_or("response"));
    inner["schema"] = schema->schema;
    inner["strict"] = schema->strict;
    out["type"] = "json_schema";
    out["json_schema"] = std::move(inner);
  } else {
    out["type"] = "json_object";
  }
  return out;
}

// The reply of a chat completions request, read from its parsed document.
std::expected<ApiResponse, InferenceError> read_chat_reply(const Node& root) {
  const Node* choices = j::member(root, "choices");
  const Node* choice = j::element(choices, 0);
  if (!choice) return std::unexpected(error::InferenceFailed{"empty response"});
  const Node* message = j::member(choice, "message");
  if (!message) return std::unexpected(error::InferenceFailed{"no message in choice"});
  ApiResponse out;
  out.text = std::string(j::str_or_empty(j::member(message, "content")));
  if (const Node* calls = j::member(message, "tool_calls"); calls && calls->is_array()) {
    for (const Node& c : calls->elements()) {
      const Node* function = j::member(c, "function");
      if (!function) continue;
      ToolCall call;
      if (auto id = j::str(j::member(c, "id"))) call.id.emplace(*id);
      call.name = std::string(j::str_or_empty(j::member(function, "name")));
      call.arguments = internal::arguments_map(j::str(j::member(function, "arguments")).value_or("{}"));
      out.tool_calls.push_back(std::move(call));
    }
  }
  if (const Node* usage = j::member(root, "usage")) {
    const std::uint64_t prompt = j::count_or_zero(j::member(usage, "prompt_tokens"));
    const std::uint64_t cached =
        std::min(j::count_or_zero(j::path(usage, "prompt_tokens_details", "cached_tokens")), prompt);
    out.usage = ApiUsage{prompt - cached, j::count_or_zero(j::member(usage, "completion_tokens")),
                         j::count_or_zero(j::member(usage, "total_tokens")), cached, 0};
  }
  if (auto reason = j::str(j::member(choice, "finish_reason"))) out.finish_reason.emplace(*reason);
  return out;
}

// Parses `body` and reads it with `read`; a body that is not JSON fails with the parser's message.
template <class Read>
std::expected<ApiResponse, InferenceError> parse_body(std::string_view body, Read read) {
  // (An expected holding an InferenceError is never copied or moved whole: the error's converting
  // constructor makes that ambiguous for some compilers.)
  std::optional<ApiResponse> ok;
  std::optional<InferenceError> failed;
  auto syntax = j::with_document(body, [&](const Node& root) {
    auto r = read(root);
    if (r)
      ok.emplace(std::move(*r));
    else
      failed.emplace(std::move(r.error()));
  });
  if (syntax) return std::unexpected(error::InferenceFailed{"parse response: " + syntax->message()});
  if (failed) return std::unexpected(std::move(*failed));
  return std::move(*ok);
}

// An OpenRouter error code: an unsigned integer, or a string of decimal digits with an optional "+".
std::uint64_t openrouter_error_code(const Node* error) {
  const Node* code = j::member(error, "code");
  if (auto n = j::count(code)) return *n;
  auto s = j::str(code);
  if (!s) return 0;
  std::string_view digits = *s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

bool gpt_at_least(std::string_view model, std::uint32_t major, std::uint32_t minor) {
  if (!model.starts_with("gpt-")) return false;
  std::string_view rest = model.substr(4);
  auto model_major = leading_number(rest);
  if (!model_major) return false;
  std::uint32_t model_minor = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    auto m = leading_number(rest);
    if (!m) return false;
    model_minor = *m;
  }
  if (*model_major != major) return *model_major > major;
  return model_minor >= minor;
}

OpenAiQuirks openai_quirks(std::string_view model) {
  const std::string name = gax_base::to_lower(model);
  if (name.size() >= 2 && (name.starts_with("o1") || name.starts_with("o3") || name.starts_with("o4")))
    return {true, true, true};
  const bool reasoning = name.find("codex") != std::string::npos || gpt_at_least(name, 5, 5);
  return {gpt_at_least(name, 4, 1), reasoning, reasoning};
}

std::string_view reasoning_effort(std::uint64_t budget) {
  if (budget < 4096) return "low";
  if (budget < 16384) return "medium";
  return "high";
}

std::optional<InferenceError> openai_tools_refusal(std::span<const Value> tools, bool every_declaration) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Value& d = tools[i];
    const Value* source = &d;
    const Value* type = d.is_object() ? d.as_object().if_contains("type") : nullptr;
    const bool function_type = type && type->is_string() && type->get_string() == "function";
    if (type && !function_type && !every_declaration) continue;  // a provider's own tool kind
    if (function_type)
      if (const Value* f = d.as_object().if_contains("function")) source = f;
    const Value* name = source->is_object() ? source->as_object().if_contains("name") : nullptr;
    if (!name || !name->is_string() || name->get_string().empty())
      return InferenceError(error::InferenceFailed{"bad params: tool definition " + std::to_string(i) +
                                                   " has no name; the provider cannot call it"});
  }
  return std::nullopt;
}

Value chat_tool_choice(const std::optional<std::string>& choice) {
  if (!choice) return "auto";
  if (*choice == "auto" || *choice == "none" || *choice == "required") return text_value(*choice);
  Object function;
  function["name"] = text_value(*choice);
  Object out;
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

// ---------------------------------------------------------------------------------------------
// OpenAI

std::vector<Header> OpenAiHandler::auth_headers(std::string_view api_key, const gax_home::Env&) const {
  return {{"Authorization", "Bearer " + std::string(api_key)}, {"Content-Type", "application/json"}};
}

BuiltMessages OpenAiHandler::build_messages(std::span<const Message> messages, std::string_view prompt,
                                            const std::optional<std::string>& system,
                                            std::optional<std::span<const ContentBlock>> images) const {
  BuiltMessages out;
  out.messages.reserve(messages.size() + 2);
  if (system) out.messages.push_back(role_message("system", text_value(*system)));
  if (!messages.empty()) {
    for (const auto& m : messages)
      if (auto v = chat_message(m); !v.is_null()) out.messages.push_back(std::move(v));
    return out;
  }
  if (images && !images->empty()) {
    Array parts;
    Object text;
    text["type"] = "text";
    text["text"] = text_value(prompt);
    parts.push_back(std::move(text));
    out.messages.push_back(role_message("user", content_parts(*images, std::move(parts))));
  } else {
    out.messages.push_back(role_message("user", text_value(prompt)));
  }
  return out;
}

std::vector<Value> OpenAiHandler::build_tools(std::span<const Value> tools) const {
  std::vector<Value> out;
  out.reserve(tools.size());
  for (const auto& d : tools) {
    if (d.is_object() && d.as_object().contains("type")) {
      out.push_back(d);
    } else {
      Object wrapped;
      wrapped["type"] = "function";
      wrapped["function"] = d;
      out.push_back(std::move(wrapped));
    }
  }
  return out;
}

Value OpenAiHandler::build_request_body(ApiRequest request) const {
  const OpenAiQuirks quirks = openai_quirks(request.model);
  Object body;
  body["model"] = text_value(request.model);
  Array messages;
  messages.reserve(request.messages.size());
  for (auto& m : request.messages) messages.push_back(std::move(m));
  body["messages"] = std::move(messages);
  body[quirks.uses_max_completion_tokens ? "max_completion_tokens" : "max_tokens"] = request.max_tokens;
  if (!quirks.rejects_temperature && request.temperature >= 0.0) body["temperature"] = request.temperature;
  if (request.tools) {
    Array tools;
    tools.reserve(request.tools->size());
    for (auto& t : *request.tools) tools.push_back(std::move(t));
    body["tools"] = std::move(tools);
    body["tool_choice"] = chat_tool_choice(request.tool_choice);
    if (request.parallel_tool_calls) body["parallel_tool_calls"] = *request.parallel_tool_calls;
  }
  if (request.response_format) body["response_format"] = response_format_value(*request.response_format);
  if (request.thinking_budget != 0 && quirks.accepts_reasoning_effort)
    body["reasoning_effort"] = reasoning_effort(request.thinking_budget);
  if (request.stream) {
    body["stream"] = true;
    Object options;
    options["include_usage"] = true;
    body["stream_options"] = std::move(options);
  }
  return body;
}

std::expected<ApiResponse, InferenceError> OpenAiHandler::parse_response(std::string_view body) const {
  return parse_body(body, &read_chat_reply);
}

std::vector<stream::StreamEvent> OpenAiHandler::parse_stream_event(std::string_view, std::string_view data) const {
  // The event name carries nothing here; the payload is the line "data: <data>".
  return stream::parse_openai_sse_data(data);
}

// ---------------------------------------------------------------------------------------------
// Azure OpenAI

std::vector<Header> AzureOpenAiHandler::auth_headers(std::string_view api_key, const gax_home::Env&) const {
  return {{"api-key", std::string(api_key)}, {"Content-Type", "application/json"}};
}

std::string azure_chat_url(std::string_view endpoint_base, std::string_view deployment,
                           const std::optional<std::string>& api_version) {
  endpoint_base = gax_base::trim_trailing_slashes(endpoint_base);
  std::string url(endpoint_base);
  url += "/openai/deployments/";
  url += gax_base::percent_encode_segment(deployment);
  url += "/chat/completions?api-version=";
  url += gax_base::percent_encode(api_version ? std::string_view(*api_version) : kAzureDefaultApiVersion);
  return url;
}

// ---------------------------------------------------------------------------------------------
// OpenRouter

std::string openrouter_referer(const gax_home::Env& env) {
  const auto configured = env.get("GAX_HOME_PAGE_URL");
  if (configured && !gax_base::trim_white_space(*configured).empty())
    return std::string(gax_base::trim_white_space(*configured));
  return std::string(kDefaultHomePage);
}

std::vector<Header> OpenRouterHandler::auth_headers(std::string_view api_key, const gax_home::Env& env) const {
  return {{"Authorization", "Bearer " + std::string(api_key)},
          {"Content-Type", "application/json"},
          {"HTTP-Referer", openrouter_referer(env)},
          {"X-OpenRouter-Title", "GAX"}};
}

Value OpenRouterHandler::build_request_body(ApiRequest request) const {
  const std::uint64_t budget = request.thinking_budget;
  Value body = OpenAiHandler::build_request_body(std::move(request));
  auto& obj = body.as_object();
  obj.erase("reasoning_effort");
  if (budget != 0) {
    Object reasoning;
    reasoning["max_tokens"] = budget;
    reasoning["exclude"] = false;
    obj["reasoning"] = std::move(reasoning);
  }
  return body;
}

std::expected<ApiResponse, InferenceError> OpenRouterHandler::parse_response(std::string_view body) const {
  return parse_body(body, [](const Node& root) -> std::expected<ApiResponse, InferenceError> {
    auto out = read_chat_reply(root);
    if (!out) return std::unexpected(std::move(out.error()));
    auto reasoning = j::str(j::path(j::element(j::member(root, "choices"), 0), "message", "reasoning"));
    if (reasoning && !reasoning->empty()) out->thinking.push_back(ThinkingBlock{std::string(*reasoning), {}, {}});
    return std::move(*out);
  });
}

std::vector<stream::StreamEvent> OpenRouterHandler::parse_stream_event(std::string_view event,
                                                                       std::string_view data) const {
  (void)event;  // the event name carries nothing here
  std::vector<stream::StreamEvent> out;
  if (data == "[DONE]") return out;
  std::optional<std::uint64_t> code;  // set when the payload is a provider error
  (void)j::with_document(data, [&](const Node& root) {
    if (const Node* error = j::member(root, "error")) {
      code = openrouter_error_code(error);
    } else {
      stream::internal::read_chat_chunk(root, out);
      // The gateway's reasoning text, kept as the whole reply's reader keeps it: one block.
      auto reasoning = j::str(j::path(j::element(j::member(root, "choices"), 0), "delta", "reasoning"));
      if (reasoning && !reasoning->empty()) out.emplace_back(stream::ThinkingDelta{0, std::string(*reasoning)});
    }
  });
  if (!code) return out;
  // The gateway's message, kept beside its own words; its code is the status they already tell,
  // carried as the failure's status (the HTTP status OpenRouter puts there once the stream has
  // started), not shown again. A code of a failure of its own that it passes on refines that
  // status, as in a whole reply.
  std::optional<gax_http::ErrorFields> said = gax_http::error_fields(data, gax_http::ErrorShape::openai);
  std::optional<std::uint16_t> status;
  if (*code >= 400 && *code <= 599) status = static_cast<std::uint16_t>(*code);
  if (said) status = verdict_status(ServiceCodes::openrouter, status, said->codes);
  if (said) said->codes.clear();
  if (said && !said->message) said.reset();
  switch (*code) {
    case 401:
    case 403:
      out.emplace_back(stream::Done{true});
      out.emplace_back(
          stream::Error{"OpenRouter key rejected — re-add it with `gax keys set openrouter`", said, status});
      break;
    case 402:
      out.emplace_back(stream::Done{true});
      out.emplace_back(stream::Error{"OpenRouter account is out of credits", said, status});
      break;
    case 404:
      out.emplace_back(stream::Error{"OpenRouter model is no longer available on OpenRouter", said, status});
      break;
    default: out.emplace_back(stream::Error{"OpenRouter generation failed during streaming", said, status});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

const ProtocolHandler& openai_handler() {
  static const OpenAiHandler& h = *new OpenAiHandler();
  return h;
}
const ProtocolHandler& azure_openai_handler() {
  static const AzureOpenAiHandler& h = *new AzureOpenAiHandler();
  return h;
}
const ProtocolHandler& openrouter_handler() {
  static const OpenRouterHandler& h = *new OpenRouterHandler();
  return h;
}

}  // namespace gax_inference::protocol
