#include "gax_inference/protocol/bedrock.hpp"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "gax_base/unicode.hpp"
#include "gax_inference/protocol/internal/address.hpp"
#include "gax_inference/protocol/internal/reply_json.hpp"
#include "gax_json/json.hpp"

namespace gax_inference::protocol {

namespace {

using detail::text_value;
using gax_json::Array;
using gax_json::Object;
using gax_json::Value;

Value text_block(std::string_view text) {
  Object b;
  b["text"] = text_value(text);
  return b;
}

Value converse_block(const ContentBlock& block) {
  if (const auto* t = std::get_if<content::Text>(&block)) return text_block(t->text);
  if (const auto* img = std::get_if<content::ImageBase64>(&block)) {
    const std::string_view type = img->media_type;
    const auto slash = type.rfind('/');
    Object source;
    source["bytes"] = text_value(img->data);
    Object image;
    image["format"] = text_value(slash == std::string_view::npos ? type : type.substr(slash + 1));
    image["source"] = std::move(source);
    Object b;
    b["image"] = std::move(image);
    return b;
  }
  // The provider cannot fetch an address: the image is named in the text instead.
  if (const auto* url = std::get_if<content::ImageUrl>(&block)) return text_block("[image: " + url->url + "]");
  // Video and audio are refused by the engine's media gate before any message is built.
  return text_block("[unsupported media block omitted]");
}

Value message_of(std::string_view role, Array content) {
  Object m;
  m["role"] = text_value(role);
  m["content"] = std::move(content);
  return m;
}

bool is_blank(std::string_view text) { return gax_base::is_blank(text); }

}  // namespace

std::vector<Header> BedrockHandler::auth_headers(std::string_view, const gax_home::Env&) const {
  return {{"Content-Type", "application/json"}};
}

BuiltMessages BedrockHandler::build_messages(std::span<const Message> messages, std::string_view prompt,
                                             const std::optional<std::string>& system,
                                             std::optional<std::span<const ContentBlock>> images) const {
  BuiltMessages out;
  out.system = system;
  for (const auto& m : messages) {
    if (const auto* s = std::get_if<message::System>(&m)) {
      if (out.system)
        *out.system += "\n" + s->content;
      else
        out.system = s->content;
    }
  }
  if (messages.empty()) {
    Array content;
    content.push_back(text_block(prompt));
    if (images)
      for (const auto& b : *images) content.push_back(converse_block(b));
    out.messages.push_back(message_of("user", std::move(content)));
    return out;
  }
  for (const auto& m : messages) {
    if (const auto* u = std::get_if<message::User>(&m)) {
      Array content;
      content.push_back(text_block(u->content));
      out.messages.push_back(message_of("user", std::move(content)));
    } else if (const auto* mm = std::get_if<message::UserMultimodal>(&m)) {
      Array content;
      for (const auto& b : mm->content) content.push_back(converse_block(b));
      out.messages.push_back(message_of("user", std::move(content)));
    } else if (const auto* a = std::get_if<message::Assistant>(&m)) {
      Array content;
      if (!a->content.empty()) content.push_back(text_block(a->content));
      for (std::size_t i = 0; i < a->tool_calls.size(); ++i) {
        const auto& call = a->tool_calls[i];
        Object input;
        for (const auto& [k, v] : call.arguments) input[k] = v;
        Object use;
        use["toolUseId"] = text_value(call.id ? *call.id : "call_" + std::to_string(i));
        use["name"] = text_value(call.name);
        use["input"] = std::move(input);
        Object b;
        b["toolUse"] = std::move(use);
        content.push_back(std::move(b));
      }
      out.messages.push_back(message_of("assistant", std::move(content)));
    } else if (const auto* t = std::get_if<message::ToolResult>(&m)) {
      Array result_content;
      result_content.push_back(
          text_block(t->provenance == Provenance::external ? fence_external(t->content) : t->content));
      Object result;
      result["toolUseId"] = text_value(t->tool_use_id);
      result["content"] = std::move(result_content);
      Object b;
      b["toolResult"] = std::move(result);
      Array content;
      content.push_back(std::move(b));
      out.messages.push_back(message_of("user", std::move(content)));
    }
  }
  return out;
}

std::vector<Value> BedrockHandler::build_tools(std::span<const Value> tools) const {
  std::vector<Value> out;
  out.reserve(tools.size());
  for (const auto& d : tools) {
    const Value* source = &d;
    if (detail::string_view_at(detail::member(d, "type")) == "function")
      if (const Value* f = detail::member(d, "function")) source = f;
    auto copy = [&](std::string_view key) -> Value {
      const Value* v = detail::member(source, key);
      return v ? *v : Value(nullptr);
    };
    Object schema;
    schema["json"] = copy("parameters");
    Object spec;
    spec["name"] = copy("name");
    spec["description"] = copy("description");
    spec["inputSchema"] = std::move(schema);
    Object tool;
    tool["toolSpec"] = std::move(spec);
    out.emplace_back(std::move(tool));
  }
  return out;
}

std::optional<InferenceError> bedrock_tools_refusal(std::span<const Value> tools) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Value& d = tools[i];
    const Value* source = &d;
    if (detail::string_view_at(detail::member(d, "type")) == "function")
      if (const Value* f = detail::member(d, "function")) source = f;
    const auto name = detail::string_view_at(detail::member(source, "name"));
    if (!name || name->empty())
      return InferenceError(error::InferenceFailed{"bad params: tool definition " + std::to_string(i) +
                                                   " has no name; the provider cannot call it"});
  }
  return std::nullopt;
}

std::string_view aws_partition_suffix(std::string_view region) {
  // The published DNS suffixes of the partitions other than the commercial one, by region prefix
  // (the longer prefix first where one begins another).
  static constexpr std::pair<std::string_view, std::string_view> kPartitions[] = {
      {"cn-", "amazonaws.com.cn"}, {"us-isob-", "sc2s.sgov.gov"},  {"us-isof-", "csp.hci.ic.gov"},
      {"us-iso-", "c2s.ic.gov"},   {"eu-isoe-", "cloud.adc-e.uk"},
  };
  for (const auto& [prefix, suffix] : kPartitions)
    if (region.starts_with(prefix)) return suffix;
  return "amazonaws.com";
}

std::expected<std::string, InferenceError> bedrock_url(std::string_view region, std::string_view model) {
  bool valid = !region.empty() && region.front() != '-' && region.back() != '-';
  for (const char c : region) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!valid) return std::unexpected(InferenceError(error::InferenceFailed{"bad params: not a Bedrock region name"}));
  return "https://bedrock-runtime." + std::string(region) + "." + std::string(aws_partition_suffix(region)) +
         "/model/" + percent_encode_segment(model) + "/converse";
}

Value BedrockHandler::build_request_body(ApiRequest r) const {
  Object body;
  body["messages"] = Array(std::make_move_iterator(r.messages.begin()), std::make_move_iterator(r.messages.end()));
  Object config;
  config["maxTokens"] = r.max_tokens;
  if (!std::isnan(r.temperature) && r.temperature >= 0.0) config["temperature"] = r.temperature;
  body["inferenceConfig"] = std::move(config);
  if (r.system && !is_blank(*r.system)) {
    Array system;
    system.push_back(text_block(*r.system));
    body["system"] = std::move(system);
  }
  if (r.tools) {
    Object tool_config;
    tool_config["tools"] = Array(std::make_move_iterator(r.tools->begin()), std::make_move_iterator(r.tools->end()));
    // "none" means no tool call may be forced: the choice is left out rather than naming a tool
    // called "none".
    if (r.tool_choice != "none") {
      Object choice;
      if (!r.tool_choice || *r.tool_choice == "auto") {
        choice["auto"] = Object();
      } else if (*r.tool_choice == "required" || *r.tool_choice == "any") {
        choice["any"] = Object();
      } else {
        Object named;
        named["name"] = text_value(*r.tool_choice);
        choice["tool"] = std::move(named);
      }
      tool_config["toolChoice"] = std::move(choice);
    }
    body["toolConfig"] = std::move(tool_config);
  }
  return body;
}

std::expected<ApiResponse, InferenceError> BedrockHandler::parse_response(std::string_view text) const {
  auto parsed = gax_json::parse(text);
  auto fail = [](std::string t) { return std::unexpected(InferenceError(error::InferenceFailed{std::move(t)})); };
  if (!parsed) return fail("parse response: " + parsed.error().message());
  const Value& body = *parsed;
  ApiResponse out;
  if (const Value* content = detail::at_path(body, {"output", "message", "content"}); content && content->is_array()) {
    for (const Value& block : content->as_array()) {
      if (auto t = detail::string_view_at(detail::member(block, "text"))) out.text += *t;
      const Value* use = detail::member(block, "toolUse");
      if (use == nullptr || !use->is_object()) continue;
      const auto name = detail::string_view_at(detail::member(use, "name"));
      if (!name || name->empty()) continue;
      ToolCall call;
      call.name = std::string(*name);
      if (auto id = detail::string_view_at(detail::member(use, "toolUseId"))) call.id = std::string(*id);
      if (const Value* input = detail::member(use, "input"); input && input->is_object())
        for (const auto& kv : input->as_object()) call.arguments.emplace(std::string(kv.key()), kv.value());
      out.tool_calls.push_back(std::move(call));
    }
  }
  if (const Value* usage = detail::member(body, "usage")) {
    ApiUsage u;
    u.input_tokens = detail::whole_at(detail::member(usage, "inputTokens")).value_or(0);
    u.output_tokens = detail::whole_at(detail::member(usage, "outputTokens")).value_or(0);
    u.total_tokens = detail::whole_at(detail::member(usage, "totalTokens")).value_or(0);
    out.usage = u;
  }
  if (auto reason = detail::string_view_at(detail::member(body, "stopReason")))
    out.finish_reason = std::string(*reason);
  if (out.text.empty() && out.tool_calls.empty() &&
      (out.finish_reason == "guardrail_intervened" || out.finish_reason == "content_filtered"))
    return fail("Bedrock returned no content (stopReason: " + *out.finish_reason + ")");
  return out;
}

}  // namespace gax_inference::protocol

namespace gax_inference::protocol {
const ProtocolHandler& bedrock_handler() {
  static const BedrockHandler& h = *new BedrockHandler();
  return h;
}
}  // namespace gax_inference::protocol
