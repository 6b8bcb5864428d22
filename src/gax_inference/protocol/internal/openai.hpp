// The chat completions wire format and its two relatives: OpenAI itself (and every endpoint that
// speaks it), Azure OpenAI deployments and the OpenRouter gateway. Also the model-name rules of the
// OpenAI family, which the Responses handler applies as well.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gax_inference/protocol/handler.hpp"

namespace gax_inference::protocol {

// What a model name implies for the request body.
struct OpenAiQuirks {
  bool uses_max_completion_tokens = false;  // the limit travels as "max_completion_tokens"
  bool rejects_temperature = false;         // never send "temperature"
  bool accepts_reasoning_effort = false;    // send a reasoning effort when a budget is set
  friend bool operator==(const OpenAiQuirks&, const OpenAiQuirks&) = default;
};

// For a lower-cased name "gpt-<major>[.<minor>]...": whether its version is at least major.minor.
bool gpt_at_least(std::string_view model, std::uint32_t major, std::uint32_t minor);
OpenAiQuirks openai_quirks(std::string_view model);

// "low" below 4096 tokens, "medium" up to 16383, "high" from 16384.
std::string_view reasoning_effort(std::uint64_t budget);

// The refusal of a tool list the provider would reject: a function declaration (a declaration
// without "type", or of type "function", looked at through its "function" member when it has one)
// without a non-empty string "name". With `every_declaration`, declarations of other types count
// as function declarations too (the Responses builder turns each of them into one).
std::optional<InferenceError> openai_tools_refusal(std::span<const gax_json::Value> tools,
                                                   bool every_declaration = false);

// The tool choice as the chat completions body carries it: "auto", "none" and "required" as they
// are; any other text names a tool and is sent as the forcing object for that function.
gax_json::Value chat_tool_choice(const std::optional<std::string>& choice);

class OpenAiHandler : public ProtocolHandler {
 public:
  std::string_view endpoint_path() const override { return "/v1/chat/completions"; }
  std::vector<Header> auth_headers(std::string_view api_key, const gax_home::Env& env) const override;
  gax_json::Value build_request_body(ApiRequest request) const override;
  std::expected<ApiResponse, InferenceError> parse_response(std::string_view body) const override;
  std::vector<stream::StreamEvent> parse_stream_event(std::string_view event, std::string_view data) const override;
  BuiltMessages build_messages(std::span<const Message> messages, std::string_view prompt,
                               const std::optional<std::string>& system,
                               std::optional<std::span<const ContentBlock>> images) const override;
  std::vector<gax_json::Value> build_tools(std::span<const gax_json::Value> tools) const override;
  std::optional<InferenceError> tools_refusal(std::span<const gax_json::Value> tools) const override {
    return openai_tools_refusal(tools);
  }
  bool supports_streaming() const override { return true; }
  bool supports_thinking() const override { return false; }
  bool supports_video() const override { return false; }
  bool supports_audio() const override { return false; }
  std::string_view protocol_name() const override { return "openai"; }
};

// Azure OpenAI: the OpenAI body and replies; the key travels in "api-key".
class AzureOpenAiHandler final : public OpenAiHandler {
 public:
  std::string_view endpoint_path() const override { return "/openai/deployments"; }
  std::vector<Header> auth_headers(std::string_view api_key, const gax_home::Env& env) const override;
  std::string_view protocol_name() const override { return "azure-openai"; }
};

// The address of an Azure chat completions request: the endpoint base without trailing "/", then
// "/openai/deployments/<deployment>/chat/completions?api-version=<version>" (version "2024-10-21"
// when the row names none). The deployment and version are percent-encoded, so a name can never
// change the path or add query parameters.
std::string azure_chat_url(std::string_view endpoint_base, std::string_view deployment,
                           const std::optional<std::string>& api_version);
inline constexpr std::string_view kAzureDefaultApiVersion = "2024-10-21";

// OpenRouter: the OpenAI body with the gateway's reasoning object, reasoning text read from replies,
// and the gateway's own error events in streams.
class OpenRouterHandler final : public OpenAiHandler {
 public:
  std::vector<Header> auth_headers(std::string_view api_key, const gax_home::Env& env) const override;
  gax_json::Value build_request_body(ApiRequest request) const override;
  std::expected<ApiResponse, InferenceError> parse_response(std::string_view body) const override;
  std::vector<stream::StreamEvent> parse_stream_event(std::string_view event, std::string_view data) const override;
  bool supports_thinking() const override { return true; }
  std::string_view protocol_name() const override { return "openrouter"; }
};

// The address sent as "HTTP-Referer" to OpenRouter: the setting GAX_HOME_PAGE_URL in `env`, else
// the product's home page.
std::string openrouter_referer(const gax_home::Env& env);
inline constexpr std::string_view kDefaultHomePage = "https://gax.dev";

}  // namespace gax_inference::protocol
