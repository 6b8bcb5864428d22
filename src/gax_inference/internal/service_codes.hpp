// The documented error codes of each protocol and the status each stands for: the status a whole
// reply of that failure answers with. A stream's error event comes in a 200 reply, so its codes
// (or the status the event itself gives) are all it has to tell the failure by; a whole reply has
// its status and may name a code that tells more (a rate limit in a 400). One table per protocol,
// and one rule (verdict_status) for the status every verdict of a failure reads, whole or streamed,
// so that a streamed failure is booked as its whole reply would be.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gax_inference/internal/source.hpp"

namespace gax_http {
enum class ErrorShape : std::uint8_t;
}  // namespace gax_http

namespace gax_inference {

// Whose codes: the wire protocols, and Codex's back-end.
enum class ServiceCodes : std::uint8_t {
  chat,   // OpenAI-style chat completions (OpenAI, local servers); a numeric code is the HTTP status
  azure,  // Azure OpenAI: the chat codes and Azure's own ("DeploymentNotFound")
  // OpenAI Responses: the chat codes and those of its failed responses; the maker's managed
  // inference too (a Responses stream behind an OpenAI-style gateway)
  responses,
  codex,       // the ChatGPT Codex back-end: the Responses codes and its usage limits, in its own object
  anthropic,   // Anthropic Messages: its error types
  google,      // Gemini and Vertex AI: the canonical statuses; the numeric code is the HTTP status
  openrouter,  // OpenRouter: the numeric code is the HTTP status; the chat codes it passes on
  bedrock,     // Bedrock: the exceptions' names
};

// The table of a wire protocol's rows.
ServiceCodes service_codes(ApiProtocol protocol);
// The error object a whole reply of that table's service holds.
gax_http::ErrorShape whole_reply_shape(ServiceCodes table);

// The status every verdict of one failure reads (its fallback reason, whether an account refused
// it, its class, the key pool's rest, the breaker's count, a retry), from the status the reply or
// the event gives (`given`: a whole reply's HTTP status; OpenRouter's numeric code in a stream) and
// the error's codes as sent (the service's code first, then finer ones). The finest sign decides:
//   1. a code `table` names for a failure of its own ("rate_limit_exceeded", "model_not_found",
//      "RESOURCE_EXHAUSTED"), the last such (the finest) first: "invalid_request_error" then
//      "model_not_found" is a 404, a 400 naming "rate_limit_exceeded" a 429;
//   2. a status the error object gives as its code (three digits, 400 to 599, as a number or a
//      string), where the table's servers put it there: the service's own, which a gateway's reply
//      may wrap;
//   3. `given`;
//   4. an error category ("invalid_request_error", "server_error"), which the services send beside
//      several statuses (OpenAI's refused key is a 401 of type "invalid_request_error"): it stands
//      for its usual status only where nothing above tells one.
// None when nothing tells a status.
std::optional<std::uint16_t> verdict_status(ServiceCodes table, std::optional<std::uint16_t> given,
                                            std::span<const std::string> codes);

// Whether a code of the Codex back-end names a usage, monthly or plan limit
// ("usage_limit_reached"), in any letter case: the subscription's limit, a 429 in Codex's table.
bool names_codex_usage_limit(std::string_view code);

// What a status stands for in the verdicts that read codes.
inline bool rate_limit_status(std::uint16_t status) { return status == 429; }
inline bool timeout_status(std::uint16_t status) { return status == 408 || status == 504; }
inline bool server_status(std::uint16_t status) { return status >= 500 && status <= 599; }

// Whether `text` (an error's own words, where the codes stand as shown) holds, as a whole word in
// its documented spelling, a code of any protocol's table whose status `of` accepts. For a text
// that carries no protocol: a failure built outside the back-ends, or a whole reply's codes.
bool names_code_of(std::string_view text, bool (*of)(std::uint16_t));

// Whether any code of `table` whose status `of` accepts occurs in `text` at all: a cheap look
// before a body is parsed for its codes.
bool may_name_code_of(ServiceCodes table, std::string_view text, bool (*of)(std::uint16_t));

}  // namespace gax_inference
