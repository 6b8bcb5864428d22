// The seam between the inference engine and the provider APIs: the request and reply records that
// travel through it and the handler interface every wire protocol implements. One stateless handler
// object per protocol; `handler_for` hands out the shared instance.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_inference/generate.hpp"
#include "gax_inference/internal/errors.hpp"
#include "gax_inference/internal/source.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference/protocol/internal/usage.hpp"
#include "gax_inference/protocol/stream.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::protocol {

// Everything a handler needs to write one request body; the engine fills it after the handler built
// the messages and tools.
struct ApiRequest {
  std::string model;  // for Azure: the deployment name
  std::vector<gax_json::Value> messages;
  std::optional<std::string> system;         // system text carried outside the message list
  std::optional<std::string> stable_prefix;  // leading part of the system text that stays the same
  std::optional<std::vector<gax_json::Value>> tools;
  std::optional<std::string> tool_choice;
  std::optional<ResponseFormat> response_format;
  double temperature = -1.0;  // negative or NaN: not set, never sent
  std::uint64_t max_tokens = kDefaultMaxTokens;
  std::uint64_t thinking_budget = 0;  // 0: no reasoning requested
  bool stream = false;
  bool cache_control = false;
  CacheTtl cache_ttl = CacheTtl::FiveMinutes;
  std::optional<bool> parallel_tool_calls;
  friend bool operator==(const ApiRequest&, const ApiRequest&) = default;
};

// One parsed, non-streamed reply.
struct ApiResponse {
  std::optional<ApiUsage> usage;
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::vector<gax_json::Value> output_items;  // kept verbatim for the next round trip
  std::vector<ThinkingBlock> thinking;
  std::optional<std::string> finish_reason;  // exactly as the provider sent it
  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

// The result of `build_messages`: the provider's message list and the system text the protocol
// carries outside it.
struct BuiltMessages {
  std::vector<gax_json::Value> messages;
  std::optional<std::string> system;
  friend bool operator==(const BuiltMessages&, const BuiltMessages&) = default;
};

using Header = std::pair<std::string, std::string>;

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;

  // The path appended to the row's endpoint base.
  virtual std::string_view endpoint_path() const = 0;
  // Headers in the order they are sent; `api_key` is the credential resolved for the row, `env` the
  // lookup of the settings a header may carry.
  virtual std::vector<Header> auth_headers(std::string_view api_key, const gax_home::Env& env) const = 0;
  // The complete request body, an object (its keys serialise in byte order through gax_json::write).
  // Takes the request by value: a caller that moves it in gets its messages moved into the body,
  // so large media strings are never copied again.
  virtual gax_json::Value build_request_body(ApiRequest request) const = 0;
  // One complete reply body; fails with InferenceFailed on a body that is not JSON or lacks the part
  // the protocol requires.
  virtual std::expected<ApiResponse, InferenceError> parse_response(std::string_view body) const = 0;
  // One server-sent event: its "event:" name and its data payload. Never fails.
  virtual std::vector<stream::StreamEvent> parse_stream_event(std::string_view event, std::string_view data) const = 0;
  // The reader of one reply's event stream, event after event. Readers whose events number things
  // across the whole reply (Gemini's tool calls, one or more per line) keep that count here; the
  // default reads each event on its own with parse_stream_event.
  using StreamReader = std::function<std::vector<stream::StreamEvent>(std::string_view event, std::string_view data)>;
  virtual StreamReader stream_reader() const {
    return [this](std::string_view event, std::string_view data) { return parse_stream_event(event, data); };
  }
  // The last step of a reply folded from its event stream, so that it reads as parse_response reads
  // the same reply whole (a protocol's own fallbacks).
  virtual void finish_streamed_reply(ApiResponse& reply) const { (void)reply; }
  // A conversation, or (when it is empty) a single prompt with optional images, as the provider's
  // message list. Audio and video blocks must have been refused before unless the handler supports
  // them natively.
  virtual BuiltMessages build_messages(std::span<const Message> messages, std::string_view prompt,
                                       const std::optional<std::string>& system,
                                       std::optional<std::span<const ContentBlock>> images) const = 0;
  // The caller's tool declarations as the provider's tool list.
  virtual std::vector<gax_json::Value> build_tools(std::span<const gax_json::Value> tools) const = 0;
  // The refusal of a tool list the provider would reject (a declaration it could never call), asked
  // before anything is built so nothing is sent; none by default.
  virtual std::optional<InferenceError> tools_refusal(std::span<const gax_json::Value> tools) const {
    (void)tools;
    return std::nullopt;
  }

  virtual bool supports_streaming() const = 0;
  virtual bool supports_thinking() const = 0;
  virtual bool supports_video() const = 0;
  virtual bool supports_audio() const = 0;
  // The provider enforces the requested structured output itself.
  virtual bool supports_response_format(const ResponseFormat&) const { return true; }
  // Stable short name used in error values and logs.
  virtual std::string_view protocol_name() const = 0;
};

// The body text of a request: compact JSON, object keys in byte order, written into one buffer sized
// beforehand (a body that carries megabytes of media is not copied again while it grows).
std::string body_text(const gax_json::Value& body);

// The one static handler of each protocol (the table is indexed by the protocol's position).
const ProtocolHandler& handler_for(ApiProtocol protocol);

// The shared instances behind `handler_for`, one per protocol.
const ProtocolHandler& openai_handler();
const ProtocolHandler& openrouter_handler();
const ProtocolHandler& openai_responses_handler();
const ProtocolHandler& anthropic_handler();
const ProtocolHandler& google_handler();
const ProtocolHandler& azure_openai_handler();
const ProtocolHandler& vertex_handler();
const ProtocolHandler& bedrock_handler();

// The refusals the engine applies before building anything for a candidate: video, then audio
// blocks the protocol cannot carry (in the request's images or any user_multimodal message), then a
// response format the provider does not enforce.
std::optional<InferenceError> media_gate(const ProtocolHandler& handler, std::span<const Message> messages,
                                         std::optional<std::span<const ContentBlock>> images);
// The handler's refusal of the request's tool list, when it has one.
std::optional<InferenceError> tools_gate(const ProtocolHandler& handler,
                                         const std::optional<std::vector<gax_json::Value>>& tools);
std::optional<InferenceError> response_format_gate(const ProtocolHandler& handler,
                                                   const std::optional<ResponseFormat>& format);

}  // namespace gax_inference::protocol
