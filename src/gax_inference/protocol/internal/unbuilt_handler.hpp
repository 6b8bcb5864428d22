// A handler for a protocol whose wire code has not landed in this tree yet: it answers the fixed
// questions of the handler table (name, path, headers, capabilities) and refuses every request with
// a clear error instead of sending something malformed. Each protocol replaces it with its own
// handler file.
#pragma once

#include <string>

#include "gax_inference/protocol/handler.hpp"

namespace gax_inference::protocol::internal {

struct UnbuiltTraits {
  std::string_view name;
  std::string_view path;
  bool bearer;  // "Authorization: Bearer <key>" before the content type; else the content type alone
  bool streaming, thinking, video, audio, response_format;
};

class UnbuiltHandler final : public ProtocolHandler {
 public:
  constexpr explicit UnbuiltHandler(UnbuiltTraits t) : t_(t) {}
  std::string_view endpoint_path() const override { return t_.path; }
  std::vector<Header> auth_headers(std::string_view api_key) const override {
    std::vector<Header> out;
    if (t_.bearer) out.emplace_back("Authorization", "Bearer " + std::string(api_key));
    out.emplace_back("Content-Type", "application/json");
    return out;
  }
  gax_json::Value build_request_body(ApiRequest request) const override {
    return gax_json::Object{{"model", request.model}};
  }
  std::expected<ApiResponse, InferenceError> parse_response(std::string_view) const override {
    return std::unexpected(error::InferenceFailed{"protocol " + std::string(t_.name) + " is not available in this build"});
  }
  std::vector<stream::StreamEvent> parse_stream_event(std::string_view, std::string_view) const override {
    return {stream::Error{"protocol " + std::string(t_.name) + " is not available in this build"}};
  }
  BuiltMessages build_messages(std::span<const Message>, std::string_view, const std::optional<std::string>& system,
                               std::optional<std::span<const ContentBlock>>) const override {
    return {{}, system};
  }
  std::vector<gax_json::Value> build_tools(std::span<const gax_json::Value> tools) const override {
    return {tools.begin(), tools.end()};
  }
  bool supports_streaming() const override { return t_.streaming; }
  bool supports_thinking() const override { return t_.thinking; }
  bool supports_video() const override { return t_.video; }
  bool supports_audio() const override { return t_.audio; }
  bool supports_response_format(const ResponseFormat&) const override { return t_.response_format; }
  std::string_view protocol_name() const override { return t_.name; }

 private:
  UnbuiltTraits t_;
};

}  // namespace gax_inference::protocol::internal
