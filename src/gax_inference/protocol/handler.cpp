#include "gax_inference/protocol/handler.hpp"

#include <array>

namespace gax_inference::protocol {
namespace {

bool any_block(std::span<const Message> messages, std::optional<std::span<const ContentBlock>> images,
               bool (*kind)(const ContentBlock&)) {
  if (images)
    for (const auto& b : *images)
      if (kind(b)) return true;
  for (const auto& m : messages)
    if (const auto* mm = std::get_if<message::UserMultimodal>(&m))
      for (const auto& b : mm->content)
        if (kind(b)) return true;
  return false;
}

// An upper estimate of the written size: strings as they are plus a little for escapes, quotes and
// punctuation, numbers at their longest.
std::size_t estimated_text_size(const gax_json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return v.get_string().size() + v.get_string().size() / 32 + 3;
    case boost::json::kind::array: {
      std::size_t n = 2;
      for (const auto& e : v.get_array()) n += estimated_text_size(e) + 1;
      return n;
    }
    case boost::json::kind::object: {
      std::size_t n = 2;
      for (const auto& kv : v.get_object()) n += kv.key().size() + 4 + estimated_text_size(kv.value());
      return n;
    }
    default: return 24;
  }
}

}  // namespace

std::string body_text(const gax_json::Value& body) {
  std::string out;
  out.reserve(estimated_text_size(body));
  gax_json::write(out, body);
  return out;
}

const ProtocolHandler& handler_for(ApiProtocol protocol) {
  // Indexed by the protocol's position; the instances are function statics that live as long as
  // the process.
  using Accessor = const ProtocolHandler& (*)();
  static constexpr std::array<Accessor, 8> table = {
      &openai_handler, &openrouter_handler,   &openai_responses_handler, &anthropic_handler,
      &google_handler, &azure_openai_handler, &vertex_handler,           &bedrock_handler,
  };
  return table[static_cast<std::size_t>(protocol) % table.size()]();
}

std::optional<InferenceError> media_gate(const ProtocolHandler& handler, std::span<const Message> messages,
                                         std::optional<std::span<const ContentBlock>> images) {
  if (!handler.supports_video() && any_block(messages, images, &is_video)) {
    return error::ModeNotImplemented{
        "video-content-block", handler.protocol_name(),
        "this remote protocol has no native video input path; route to a provider that implements "
        "ProtocolHandler::supports_video() (Gemini)"};
  }
  if (!handler.supports_audio() && any_block(messages, images, &is_audio)) {
    return error::ModeNotImplemented{
        "audio-content-block", handler.protocol_name(),
        "this remote protocol has no native audio input path; route to a provider that implements "
        "ProtocolHandler::supports_audio() (Gemini)"};
  }
  return std::nullopt;
}

std::optional<InferenceError> tools_gate(const ProtocolHandler& handler,
                                         const std::optional<std::vector<gax_json::Value>>& tools) {
  if (!tools) return std::nullopt;
  return handler.tools_refusal(*tools);
}

std::optional<InferenceError> response_format_gate(const ProtocolHandler& handler,
                                                   const std::optional<ResponseFormat>& format) {
  if (!format || handler.supports_response_format(*format)) return std::nullopt;
  const bool schema = std::holds_alternative<response_format::JsonSchema>(*format);
  return error::ModeNotImplemented{
      schema ? "structured-output-json-schema" : "structured-output-json", handler.protocol_name(),
      "this provider is not wired for a provider-enforced response_format under GAX's pinned API version; "
      "supply a tool whose input schema is your schema plus a forcing tool_choice"};
}

}  // namespace gax_inference::protocol
