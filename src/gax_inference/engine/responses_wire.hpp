// The wire pieces of the Responses-shaped requests to the maker's managed inference and to the
// ChatGPT back-end API: conversation to input items, the request body, the event stream read whole,
// the classification of failed answers, and the masking of a request's secrets in quoted texts.
// Pure functions over text and JSON values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/internal/errors.hpp"
#include "gax_inference/internal/source.hpp"
#include "gax_inference/protocol/stream.hpp"
#include "gax_json/value.hpp"

namespace gax_inference {

// The Responses input items of a conversation: the system prompt first (when not blank), items
// passed through, assistant tool calls as function calls, tool results as their outputs. Content
// given as parts is forwarded as its text parts joined by line feeds; any other part is refused,
// naming its type and the message's role.
std::expected<std::vector<gax_json::Value>, InferenceError> tindlow_input_items(
    const std::optional<std::string>& system, std::span<const gax_json::Value> messages);

gax_json::Value tindlow_request_body(std::string_view account_label, std::vector<gax_json::Value> items,
                                     std::uint64_t max_output_tokens,
                                     const std::optional<std::vector<gax_json::Value>>& tools,
                                     const std::optional<std::string>& tool_choice, std::string_view model);

struct TindlowStream {
  std::vector<stream::StreamEvent> events;
  bool completed = false;  // a "response.completed" block was seen
};
// Blocks separated by blank lines ("\r\n" read as "\n"), each with an "event:" and "data:" lines.
TindlowStream parse_tindlow_responses_sse(std::string_view body);

// The advice of a rejected account (401, 402, 403) for a provider of `protocol`.
std::string account_error_message(ApiProtocol protocol, int status);

// The secret strings of one request, masked in every text quoted from the server.
class CodexSecrets {
 public:
  // Adds the secret unless it is empty or kept already; the longest are masked first.
  void remember(std::string_view secret);
  // Each kept secret, then the word after every "Bearer ", then every three-part dotted token
  // starting "eyJ" replaced by "[REDACTED]".
  std::string redact(std::string_view text) const;
  // The kept secrets, longest first, for gax_base::redact_credentials and the failed-reply fields.
  std::vector<std::string_view> list() const;

 private:
  std::vector<std::string> secrets_;
};

struct CodexHttpFailure {
  enum class Kind : std::uint8_t { Unauthorized, UsageLimit, Retryable, Fatal };
  Kind kind = Kind::Fatal;
  std::optional<std::string> hint;  // UsageLimit: when the reset is named
  std::uint16_t status = 0;         // what the failure's verdicts read (verdict_status)
  friend bool operator==(const CodexHttpFailure&, const CodexHttpFailure&) = default;
};
// By the status of the failure's verdicts (verdict_status: the reply's, refined by the back-end's
// codes): 500, 502, 503, 504 and 529 Retryable; 401 Unauthorized; a 429 UsageLimit when its
// error's type or code names a usage limit (names_codex_usage_limit), with the reset hint of its
// "resets_in_seconds" or "resets_at", else Retryable; any other status Fatal. The message is
// never read.
CodexHttpFailure classify_codex_http_failure(int status, std::string_view body);
// The same for a failure whose verdicts' status is known already (read_failed_reply's, read with
// the reply's text): the body is read again only for a 429's usage limit and its reset.
CodexHttpFailure classify_codex_failure(std::uint16_t status, std::string_view body);

}  // namespace gax_inference
