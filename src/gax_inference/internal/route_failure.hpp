// Why a candidate of the fallback chain failed, what the caller is told when the whole chain
// failed, and how the failure is charged to the outcome tracker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/internal/errors.hpp"

namespace gax_inference {

class OutcomeTracker;

enum class FallbackReason : std::uint8_t {
  AuthRejected,
  MissingCredential,
  RateLimited,
  PaymentRequired,
  Timeout,
  Other
};

struct FallbackFrom {
  std::string model;
  FallbackReason reason = FallbackReason::Other;
  friend bool operator==(const FallbackFrom&, const FallbackFrom&) = default;
};

struct RouteCredentialFailure {
  std::string message;     // shown to the user
  std::string error_text;  // the display text of the error behind it
  // Where a service's message begins in `message` (a token endpoint's, quoted in it).
  std::size_t said_at = kNoServiceWords;
  friend bool operator==(const RouteCredentialFailure&, const RouteCredentialFailure&) = default;
};

// The verdicts drawn from an error read its status and the service's code, and the texts this
// system writes; never the words of a service's message (a 400 whose message says an upstream
// "answered 401 Unauthorized" is no rejected login). The phrase rules below read an error's own
// words (`InferenceError::own_words`): the whole of a text that holds no service's message.

// The status after "API returned " (any letter case), at most three digits.
std::optional<std::uint16_t> parse_api_returned_status(std::string_view text);
// The status of the failed reply behind `e`: the one its case carries (InferenceError::status);
// for a text that carries none (one built outside the remote back-end), the one after "API
// returned " in its own words.
std::optional<std::uint16_t> failure_status(const InferenceError& e);
bool is_auth_rejection_message(std::string_view text);
// By the case's status or reason: a failed reply by the status it carries, the same for every
// protocol (401 and 403 AuthRejected, 402 PaymentRequired, 408 and 504 Timeout, 429 RateLimited,
// any other Other); a failure's text that carries none by its phrases in its own words.
FallbackReason classify_fallback_reason(const InferenceError& e);

void record_fallback_from(std::vector<FallbackFrom>& list, std::string_view model, const InferenceError& e);
// Keeps the first model whose failure was an auth rejection.
void record_auth_dead_lane(std::optional<std::string>& slot, std::string_view model, const InferenceError& e);
// Replaces the slot when the error is a credential problem worth telling the user about.
void record_route_credential_failure(std::optional<RouteCredentialFailure>& slot, std::string_view model,
                                     const InferenceError& e, bool explicitly_requested);
RouteCredentialFailure tindlow_signed_out_route_failure();
// The advice when the error tells that no backend could serve, the error's text closing it.
std::optional<SaidText> no_backend_recovery_hint(const InferenceError& e);
// The error the caller sees once the chain is exhausted.
InferenceError apply_route_failure_context(InferenceError e, const std::optional<RouteCredentialFailure>& failure);
// Charges a failed attempt to the model, or attributes it elsewhere, by the error's case.
void record_dispatch_failure(OutcomeTracker& tracker, std::string_view trace_id, const InferenceError& e);
// When the on-device last resort served the turn: a warning, and true.
bool report_local_last_resort_served(const std::optional<std::string>& last_resort, std::string_view served,
                                     std::string_view local_model);

}  // namespace gax_inference
