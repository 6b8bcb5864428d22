// The documented error codes of each protocol and the status each stands for: the status a whole
// reply of that failure answers with. A stream's error event comes in a 200 reply, so its codes
// (or the status the event itself gives) are all it has to tell the failure by; a whole reply has
// its status and may name a code that tells more (a rate limit in a 400). One table per protocol,
// read wherever a failure's codes are judged, so that a streamed failure is booked as its whole
// reply would be.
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
  chat,  // OpenAI-style chat completions (OpenAI, Azure OpenAI, local servers)
  // OpenAI Responses: the chat codes and those of its failed responses; the maker's managed
  // inference too (a Responses stream behind an OpenAI-style gateway)
  responses,
  codex,       // the ChatGPT Codex back-end: the Responses codes in its own error object
  anthropic,   // Anthropic Messages: its error types
  google,      // Gemini and Vertex AI: the canonical statuses; the numeric code is the HTTP status
  openrouter,  // OpenRouter: the numeric code is the HTTP status; the chat codes it passes on
  bedrock,     // Bedrock: the exceptions' names
};

// The table of a wire protocol's rows.
ServiceCodes service_codes(ApiProtocol protocol);
// The error object a whole reply of that table's service holds.
gax_http::ErrorShape whole_reply_shape(ServiceCodes table);

// The status `code`, as the service sent it (exact spelling), stands for in `table`; none for a
// code the table does not name. Where the table reads numeric codes (Google, OpenRouter), a code of
// three digits from 400 to 599 is that status.
std::optional<std::uint16_t> code_status(ServiceCodes table, std::string_view code);
// The status of an error's codes (the service's code first, then finer ones): the finest one the
// table names decides ("invalid_request_error" then "model_not_found" is a 404).
std::optional<std::uint16_t> codes_status(ServiceCodes table, std::span<const std::string> codes);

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
