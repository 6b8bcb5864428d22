// The Responses wire format: a conversation is a flat list of input items, tool calls and results
// are items of their own, and reasoning items the model returned are sent back verbatim.
#pragma once

#include <optional>
#include <string>

#include "gax_inference/protocol/handler.hpp"

namespace gax_inference::protocol {

class OpenAiResponsesHandler final : public ProtocolHandler {
 public:
  std::string_view endpoint_path() const override { return "/v1/responses"; }
  std::vector<Header> auth_headers(std::string_view api_key, const gax_home::Env& env) const override;
  gax_json::Value build_request_body(ApiRequest request) const override;
  std::expected<ApiResponse, InferenceError> parse_response(std::string_view body) const override;
  std::vector<stream::StreamEvent> parse_stream_event(std::string_view event, std::string_view data) const override;
  BuiltMessages build_messages(std::span<const Message> messages, std::string_view prompt,
                               const std::optional<std::string>& system,
                               std::optional<std::span<const ContentBlock>> images) const override;
  std::vector<gax_json::Value> build_tools(std::span<const gax_json::Value> tools) const override;
  // Every declaration becomes a function entry here, so each one needs a name.
  std::optional<InferenceError> tools_refusal(std::span<const gax_json::Value> tools) const override;
  bool supports_streaming() const override { return true; }
  bool supports_thinking() const override { return false; }
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  std::string_view protocol_name() const override { return "openai-responses"; }
};

// The tool choice as the Responses body carries it: "auto", "none" and "required" as they are; any
// other text names a function and is sent as the forcing object for it.
gax_json::Value responses_tool_choice(const std::optional<std::string>& choice);

}  // namespace gax_inference::protocol
