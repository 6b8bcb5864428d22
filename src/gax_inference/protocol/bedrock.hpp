// The Converse operation of the Bedrock runtime: messages, tool declarations (`toolSpec`), the request body and
// the reply reader. Signing and the address belong to the remote back-end's Bedrock path.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/internal/errors.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference/protocol/handler.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::protocol {

class BedrockHandler final : public ProtocolHandler {
 public:
  std::string_view endpoint_path() const override { return "/converse"; }
  // Signing is the back-end's; the handler only names the body's type.
  std::vector<Header> auth_headers(std::string_view api_key, const gax_home::Env& env) const override;
  gax_json::Value build_request_body(ApiRequest request) const override;
  std::expected<ApiResponse, InferenceError> parse_response(std::string_view body) const override;
  // The handler reads no stream: every event gives nothing.
  std::vector<stream::StreamEvent> parse_stream_event(std::string_view, std::string_view) const override { return {}; }
  BuiltMessages build_messages(std::span<const Message> messages, std::string_view prompt,
                               const std::optional<std::string>& system,
                               std::optional<std::span<const ContentBlock>> images) const override;
  std::vector<gax_json::Value> build_tools(std::span<const gax_json::Value> tools) const override;
  bool supports_streaming() const override { return false; }
  bool supports_thinking() const override { return false; }
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  bool supports_response_format(const ResponseFormat&) const override { return true; }
  std::string_view protocol_name() const override { return "bedrock"; }
};

// The refusal of a tool list the provider would reject: a definition (or its "function" member)
// without a non-empty string "name". Asked before the request is built, so nothing is sent.
std::optional<InferenceError> bedrock_tools_refusal(std::span<const gax_json::Value> tools);

// The DNS suffix of a region's partition: "amazonaws.com.cn" for the China regions (cn-*), the
// isolated partitions' own suffixes for theirs, "amazonaws.com" for every other region.
std::string_view aws_partition_suffix(std::string_view region);

// The Converse address of a region and model: "https://bedrock-runtime.{region}.{partition suffix}/
// model/{model, percent-encoded as one path segment}/converse". A region that is not lower-case
// letters, digits and "-" is refused, so the row's endpoint can never name another host.
std::expected<std::string, InferenceError> bedrock_url(std::string_view region, std::string_view model);

}  // namespace gax_inference::protocol
