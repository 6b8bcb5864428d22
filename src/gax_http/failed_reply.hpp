// What an error shows of a failed reply (a status outside 2xx): the service's own error code and
// message, because that is what tells the user why (a missing permission from a wrong tenant, a
// missing model from a context too long), with every secret of the call and every marked
// credential taken out, and the ids, hashes and paths it names kept. A body that is not the service's documented error
// object is told by its size alone: it may be anything, a page quoting the request's token included.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gax_http {

// The documented error objects of the services this system calls.
enum class ErrorShape : std::uint8_t {
  // Microsoft Graph: {"error": {"code", "message", "innerError": {"request-id"}}}.
  graph,
  // An OAuth 2.0 token endpoint: {"error": "invalid_grant", "error_description"}.
  oauth,
  // The Fitbit Web API: {"errors": [{"errorType", "message"}]}.
  fitbit,
  // The OpenAI-style APIs (OpenAI, Azure OpenAI, OpenRouter, local servers, the managed gateway):
  // {"error": {"type", "code", "message"}} or {"error": "message"}.
  openai,
  // Anthropic Messages: {"type": "error", "error": {"type", "message"}}.
  anthropic,
  // Google Gemini and Vertex AI: {"error": {"status", "code", "message"}}, or an array of one.
  google,
  // AWS Bedrock: {"__type" (or the x-amzn-ErrorType name), "message" or "Message"}.
  bedrock,
  // The ChatGPT Codex back-end: {"error": {"type", "code", "message"}} or {"detail": "message"}.
  codex,
  // ElevenLabs: {"detail": {"status", "message"}}, {"detail": "message"}, or a refused field's
  // {"detail": [{"type", "msg"}]}.
  elevenlabs,
  // An error event of a Responses stream (the OpenAI Responses API, Codex, the maker's managed
  // inference): {"type": "error", "code", "message"}, a failed response's
  // {"response": {"error": {"code", "message"}}}, or an {"error": {"type", "code", "message"}}.
  responses_event,
};

// The largest body read for its error object; a larger one is told by its size.
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;
// The longest a field is shown, in characters.
inline constexpr std::size_t kMaxErrorField = 300;

// A field of a service's error as shown: made valid UTF-8 with control characters as blanks and
// runs of blanks as one, cleared of the call's secrets in every form and of the marked credentials
// (gax_base::redact_credentials: ids, hashes and paths stay), then cut to kMaxErrorField characters
// at a character boundary (with "…" as the last when cut). Only the head of a long field is read.
std::string shown_error_field(std::string_view raw, std::span<const std::string_view> secrets);

// The service's error fields, each as shown_error_field shows it.
struct ServiceError {
  std::string code;        // the service's code, then its finer codes in parentheses: "invalid_request_error
                           // (model_not_found)"; empty when it names none
  std::string message;     // empty when it gives none
  std::string request_id;  // Graph's request id (asked for by its support); empty when absent
  // "code: message (request-id …)", each part only when present.
  std::string text() const;
};

// The service's error fields as sent, before they are shown: what service_error reads of a body.
struct ErrorFields {
  std::vector<std::string> codes;  // the service's code first, then finer ones
  std::optional<std::string> message;
  std::optional<std::string> request_id;
  friend bool operator==(const ErrorFields&, const ErrorFields&) = default;
};

// The fields of `body` (at most kMaxErrorBody bytes) read as a JSON document of `shape`; none when
// it is no such document or names neither a code nor a message. A stream's error event is read
// with it too, its data being the service's error object.
std::optional<ErrorFields> error_fields(std::string_view body, ErrorShape shape);

// The fields as an error shows them (each as shown_error_field shows it); none when no field is
// left to show.
std::optional<ServiceError> shown_service_error(const ErrorFields& fields, std::span<const std::string_view> secrets);

// The error object of a failed reply's body, when the body (at most kMaxErrorBody bytes) is a JSON
// document of `shape` with a code or a message; none otherwise. `secrets` are the call's own.
std::optional<ServiceError> service_error(std::string_view body, ErrorShape shape,
                                          std::span<const std::string_view> secrets);

// Whether one of the codes of the error object in `body` (the fields service_error shows as the
// code: a type, a code, a status, an exception's name), as the service sent it, satisfies `names`.
// What a verdict reads of a failed reply: the service's codes, never its message nor the rest of
// the body. False for a body that is no such object.
bool service_error_code(std::string_view body, ErrorShape shape, const std::function<bool(std::string_view)>& names);

// What an error says of a failed reply's body: service_error's text, or reply_size_text when the
// body is no such object ("a reply of 141 bytes").
std::string failed_reply_text(std::string_view body, ErrorShape shape, std::span<const std::string_view> secrets);

}  // namespace gax_http
