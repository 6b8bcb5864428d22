// The Gemini "generateContent" API and its Vertex AI variant: contents with inline media, function
// declarations, the request body, and the reply and event-line readers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/internal/errors.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference/protocol/handler.hpp"
#include "gax_inference/protocol/internal/address.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::protocol {

// Largest local video or audio file sent inline: its Base64 text (4/3 of the bytes) stays within the
// provider's 20 MB inline request limit. A larger file is refused, never sent as a path.
inline constexpr std::uint64_t kGoogleInlineFileLimit = 15'000'000;

class GoogleHandler : public ProtocolHandler {
 public:
  std::string_view endpoint_path() const override { return ""; }
  // The key travels in the provider's key header, never in the address, so it cannot leak through
  // an address that ends up in a log line or an error text.
  std::vector<Header> auth_headers(std::string_view api_key, const gax_home::Env& env) const override;
  gax_json::Value build_request_body(ApiRequest request) const override;
  std::expected<ApiResponse, InferenceError> parse_response(std::string_view body) const override;
  std::vector<stream::StreamEvent> parse_stream_event(std::string_view event, std::string_view data) const override;
  // Numbers the tool calls of a reply from 0 across all its lines.
  StreamReader stream_reader() const override;
  BuiltMessages build_messages(std::span<const Message> messages, std::string_view prompt,
                               const std::optional<std::string>& system,
                               std::optional<std::span<const ContentBlock>> images) const override;
  std::vector<gax_json::Value> build_tools(std::span<const gax_json::Value> tools) const override;
  bool supports_streaming() const override { return true; }
  bool supports_thinking() const override { return false; }
  bool supports_video() const override { return true; }
  bool supports_audio() const override { return true; }
  bool supports_response_format(const ResponseFormat&) const override { return true; }
  std::string_view protocol_name() const override { return "google-gemini"; }
};

// Vertex AI publisher models: Gemini's format at another address, with bearer authentication.
class VertexHandler final : public GoogleHandler {
 public:
  std::string_view endpoint_path() const override { return "/v1/publishers/google/models"; }
  std::vector<Header> auth_headers(std::string_view credential, const gax_home::Env& env) const override;
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  std::string_view protocol_name() const override { return "vertex-ai"; }
};

// The request address: `base` without trailing "/" (and without a final "/v1beta", which the
// catalogue's rows carry), "/v1beta/models/", the model as one percent-encoded path segment,
// ":generateContent". No key and no query string.
std::string google_url(std::string_view base, std::string_view model);
// `base` without trailing "/", "/publishers/google/models/", the encoded model, ":generateContent".
std::string vertex_url(std::string_view base, std::string_view model);

// One part object for one content block. Local video and audio files are read and sent inline
// (within kGoogleInlineFileLimit); a file not named as media of the block's kind (by extension),
// unreadable, irregular or oversized is refused with the not-implemented error of its media kind.
std::expected<gax_json::Value, InferenceError> google_part_from_block(const ContentBlock& block);

// build_messages with its refusal: the contents and system text, or the error of the first local
// media file that cannot be sent inline.
std::expected<BuiltMessages, InferenceError> google_build_messages(std::span<const Message> messages,
                                                                   std::string_view prompt,
                                                                   const std::optional<std::string>& system,
                                                                   std::optional<std::span<const ContentBlock>> images);

// The refusal of the first local video or audio file (in `images` or a user_multimodal message) that
// cannot be sent inline: not named as media of its kind, not a readable regular file, or over
// kGoogleInlineFileLimit. The sender asks it of Google rows before building the messages, beside
// the media gate.
std::optional<InferenceError> google_local_media_gate(std::span<const Message> messages,
                                                      std::optional<std::span<const ContentBlock>> images);

// The payload of one "data:" line of a Gemini event stream as stream events; never fails. Each
// function call is whole in its part; `next_call` is the index the line's first call takes, and
// is advanced past the line's calls, so calls on separate lines of one reply stay separate calls.
std::vector<stream::StreamEvent> parse_google_sse_line(std::string_view data, std::uint64_t& next_call);
// One line read alone: its calls are numbered from 0.
std::vector<stream::StreamEvent> parse_google_sse_line(std::string_view data);

}  // namespace gax_inference::protocol
