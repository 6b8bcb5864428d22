#include "gax_inference/protocol/internal/responses.hpp"

#include "gax_base/unicode.hpp"
#include "gax_inference/protocol/internal/json_read.hpp"
#include "gax_inference/protocol/internal/openai.hpp"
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

constexpr std::string_view kProtocol = "openai-responses";

Value input_part(const ContentBlock& block) {
  Object part;
  if (const auto* t = std::get_if<content::Text>(&block)) {
    part["type"] = "input_text";
    part["text"] = text_value(t->text);
  } else if (const auto* b = std::get_if<content::ImageBase64>(&block)) {
    part["type"] = "input_image";
    part["image_url"] = internal::data_url(*b);
  } else if (const auto* u = std::get_if<content::ImageUrl>(&block)) {
    part["type"] = "input_image";
    part["image_url"] = text_value(u->url);
  } else {
    return nullptr;  // audio and video are refused by the engine's media gate before building
  }
  return part;
}

Value user_item(Value content) {
  Object item;
  item["role"] = "user";
  item["content"] = std::move(content);
  return item;
}

Array parts_of(std::span<const ContentBlock> blocks, Array parts = {}) {
  for (const auto& b : blocks)
    if (auto p = input_part(b); !p.is_null()) parts.push_back(std::move(p));
  return parts;
}

void append_instructions(std::optional<std::string>& instructions, std::string_view text) {
  if (!instructions) {
    instructions.emplace(text);
  } else {
    instructions->push_back('\n');
    instructions->append(text);
  }
}

std::expected<ApiResponse, InferenceError> read_reply(const Node& root) {
  ApiResponse out;
  if (const Node* output = j::member(root, "output"); output && output->is_array()) {
    for (const Node& element : output->elements()) {
      const auto type = j::str(j::member(element, "type"));
      if (type == std::optional<std::string_view>("function_call")) {
        const auto name = j::str_or_empty(j::member(element, "name"));
        if (name.empty()) continue;
        ToolCall call;
        call.name = std::string(name);
        const Node* id = j::member(element, "call_id");
        if (!id) id = j::member(element, "id");
        if (auto s = j::str(id)) call.id.emplace(*s);
        call.arguments = internal::arguments_map(j::str(j::member(element, "arguments")).value_or("{}"));
        out.tool_calls.push_back(std::move(call));
      } else if (type == std::optional<std::string_view>("reasoning")) {
        out.output_items.push_back(j::to_value(&element));
      } else if (type == std::optional<std::string_view>("message")) {
        if (const Node* content = j::member(element, "content"); content && content->is_array()) {
          for (const Node& part : content->elements()) {
            if (j::str(j::member(part, "type")) != std::optional<std::string_view>("output_text")) continue;
            if (auto text = j::str(j::member(part, "text"))) out.text.append(*text);
          }
        }
      }
    }
  }
  if (out.text.empty() && out.tool_calls.empty())
    if (auto text = j::str(j::member(root, "output_text"))) out.text = std::string(*text);
  if (const Node* usage = j::member(root, "usage")) {
    const std::uint64_t input = j::count_or_zero(j::member(usage, "input_tokens"));
    const std::uint64_t cached =
        std::min(j::count_or_zero(j::path(usage, "input_tokens_details", "cached_tokens")), input);
    out.usage = ApiUsage{input - cached, j::count_or_zero(j::member(usage, "output_tokens")),
                         j::count_or_zero(j::member(usage, "total_tokens")), cached, 0};
  }
  if (j::str(j::member(root, "status")) == std::optional<std::string_view>("incomplete")) {
    const auto reason = j::str(j::path(&root, "incomplete_details", "reason")).value_or("incomplete");
    return std::unexpected(error::InferenceFailed{"OpenAI Responses incomplete: " + std::string(reason)});
  }
  return out;
}

}  // namespace

Value responses_tool_choice(const std::optional<std::string>& choice) {
  if (!choice) return "auto";
  if (*choice == "auto" || *choice == "none" || *choice == "required") return text_value(*choice);
  Object out;
  out["type"] = "function";
  out["name"] = text_value(*choice);
  return out;
}

std::vector<Header> OpenAiResponsesHandler::auth_headers(std::string_view api_key, const gax_home::Env& env) const {
  return openai_handler().auth_headers(api_key, env);
}

BuiltMessages OpenAiResponsesHandler::build_messages(std::span<const Message> messages, std::string_view prompt,
                                                     const std::optional<std::string>& system,
                                                     std::optional<std::span<const ContentBlock>> images) const {
  BuiltMessages out;
  out.system = system;
  if (messages.empty()) {
    if (images && !images->empty()) {
      Array parts;
      Object text;
      text["type"] = "input_text";
      text["text"] = text_value(prompt);
      parts.push_back(std::move(text));
      out.messages.push_back(user_item(parts_of(*images, std::move(parts))));
    } else {
      out.messages.push_back(user_item(text_value(prompt)));
    }
    return out;
  }
  out.messages.reserve(messages.size());
  for (const auto& msg : messages) {
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, message::System>) {
            append_instructions(out.system, m.content);
          } else if constexpr (std::is_same_v<T, message::User>) {
            out.messages.push_back(user_item(text_value(m.content)));
          } else if constexpr (std::is_same_v<T, message::UserMultimodal>) {
            out.messages.push_back(user_item(parts_of(m.content)));
          } else if constexpr (std::is_same_v<T, message::Assistant>) {
            if (!m.content.empty()) {
              Object item;
              item["role"] = "assistant";
              item["content"] = text_value(m.content);
              out.messages.push_back(std::move(item));
            }
            for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
              const auto& call = m.tool_calls[i];
              Object item;
              item["type"] = "function_call";
              item["call_id"] = internal::call_id_or_position(call, i);
              item["name"] = text_value(call.name);
              item["arguments"] = internal::arguments_text(call.arguments);
              out.messages.push_back(std::move(item));
            }
          } else if constexpr (std::is_same_v<T, message::ToolResult>) {
            Object item;
            item["type"] = "function_call_output";
            item["call_id"] = text_value(m.tool_use_id);
            item["output"] = internal::tool_result_text(m);
            out.messages.push_back(std::move(item));
          } else {
            if (m.protocol != kProtocol) return;  // another protocol's items mean nothing here
            for (const auto& item : m.items) out.messages.push_back(item);
          }
        },
        msg);
  }
  return out;
}

std::vector<Value> OpenAiResponsesHandler::build_tools(std::span<const Value> tools) const {
  std::vector<Value> out;
  out.reserve(tools.size());
  for (const auto& d : tools) {
    const Value* def = &d;
    if (d.is_object()) {
      const auto& o = d.as_object();
      const Value* type = o.if_contains("type");
      if (type && type->is_string() && type->get_string() == "function")
        if (const Value* f = o.if_contains("function")) def = f;
    }
    auto copy = [&](std::string_view key) -> Value {
      if (def->is_object())
        if (const Value* v = def->as_object().if_contains(key)) return *v;
      return nullptr;
    };
    Object entry;
    entry["type"] = "function";
    entry["name"] = copy("name");
    entry["description"] = copy("description");
    entry["parameters"] = copy("parameters");
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<InferenceError> OpenAiResponsesHandler::tools_refusal(std::span<const Value> tools) const {
  return openai_tools_refusal(tools, true);
}

Value OpenAiResponsesHandler::build_request_body(ApiRequest request) const {
  const OpenAiQuirks quirks = openai_quirks(request.model);
  Object body;
  body["model"] = text_value(request.model);
  Array input;
  input.reserve(request.messages.size());
  for (auto& m : request.messages) input.push_back(std::move(m));
  body["input"] = std::move(input);
  body["max_output_tokens"] = request.max_tokens;
  if (request.system && !gax_base::is_blank(*request.system)) body["instructions"] = text_value(*request.system);
  if (!quirks.rejects_temperature && request.temperature >= 0.0) body["temperature"] = request.temperature;
  if (request.tools) {
    Array tools;
    tools.reserve(request.tools->size());
    for (auto& t : *request.tools) tools.push_back(std::move(t));
    body["tools"] = std::move(tools);
    body["tool_choice"] = responses_tool_choice(request.tool_choice);
    if (request.parallel_tool_calls) body["parallel_tool_calls"] = *request.parallel_tool_calls;
  }
  if (request.response_format) {
    Object format;
    if (const auto* schema = std::get_if<response_format::JsonSchema>(&*request.response_format)) {
      format["type"] = "json_schema";
      format["name"] = text_value(schema->name.value_or("response"));
      format["schema"] = schema->schema;
      format["strict"] = schema->strict;
    } else {
      format["type"] = "json_object";
    }
    Object text;
    text["format"] = std::move(format);
    body["text"] = std::move(text);
  }
  if (request.thinking_budget != 0 && quirks.accepts_reasoning_effort) {
    Object reasoning;
    reasoning["effort"] = reasoning_effort(request.thinking_budget);
    body["reasoning"] = std::move(reasoning);
  }
  if (request.stream) body["stream"] = true;
  return body;
}

std::expected<ApiResponse, InferenceError> OpenAiResponsesHandler::parse_response(std::string_view body) const {
  std::optional<ApiResponse> ok;
  std::optional<InferenceError> failed;
  auto syntax = j::with_document(body, [&](const Node& root) {
    auto r = read_reply(root);
    if (r)
      ok.emplace(std::move(*r));
    else
      failed.emplace(std::move(r.error()));
  });
  if (syntax) return std::unexpected(error::InferenceFailed{"parse response: " + syntax->message()});
  if (failed) return std::unexpected(std::move(*failed));
  return std::move(*ok);
}

std::vector<stream::StreamEvent> OpenAiResponsesHandler::parse_stream_event(std::string_view event,
                                                                            std::string_view data) const {
  return stream::parse_openai_responses_sse_line(event, data);
}

const ProtocolHandler& openai_responses_handler() {
  static const OpenAiResponsesHandler& h = *new OpenAiResponsesHandler();
  return h;
}

}  // namespace gax_inference::protocol
