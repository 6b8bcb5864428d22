// The Anthropic Messages API: request headers and body (thinking, sampling, tool choice and
// prompt-cache markers), and the reply and event-stream readers.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_inference/internal/errors.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference/protocol/handler.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::protocol {

class AnthropicHandler final : public ProtocolHandler {
 public:
  std::string_view endpoint_path() const override { return "/v1/messages"; }
  std::vector<Header> auth_headers(std::string_view api_key, const gax_home::Env& env) const override;
  gax_json::Value build_request_body(ApiRequest request) const override;
  std::expected<ApiResponse, InferenceError> parse_response(std::string_view body) const override;
  std::vector<stream::StreamEvent> parse_stream_event(std::string_view event, std::string_view data) const override;
  void finish_streamed_reply(ApiResponse& reply) const override;
  BuiltMessages build_messages(std::span<const Message> messages, std::string_view prompt,
                               const std::optional<std::string>& system,
                               std::optional<std::span<const ContentBlock>> images) const override;
  std::vector<gax_json::Value> build_tools(std::span<const gax_json::Value> tools) const override;
  bool supports_streaming() const override { return true; }
  bool supports_thinking() const override { return true; }
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  // The provider enforces no structured output under the pinned API version: callers are told to
  // use a forcing tool instead.
  bool supports_response_format(const ResponseFormat&) const override { return false; }
  std::string_view protocol_name() const override { return "anthropic"; }
};

// One event of an Anthropic event stream (its "event:" name and "data:" payload) as stream events.
// Never fails: unknown names and data that is not JSON give no events.
std::vector<stream::StreamEvent> parse_anthropic_sse_line(std::string_view event, std::string_view data);

}  // namespace gax_inference::protocol
