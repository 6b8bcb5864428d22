// Every verdict the engine draws from a failed attempt, gathered for the tests that hold them to
// the status and the service's code: an error whose service's message names another status or
// phrase must give the same. Included by test files only.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gax_inference/internal/circuit_breaker.hpp"
#include "gax_inference/internal/outcome.hpp"
#include "gax_inference/internal/route_failure.hpp"
#include "gax_inference/internal/test_support.hpp"

namespace gax_inference {

// Every verdict the engine draws from a failed attempt, as the pipeline draws them.
struct Verdicts {
  bool dead_lane = false;
  std::optional<std::string> credential_failure;  // the advice the final error leads with
  bool session_advice = false;                    // "your Tindlow session has expired ..." with nothing recorded
  bool no_backend_hint = false;
  FallbackReason reason = FallbackReason::Other;
  FailureClass outcome = FailureClass::ModelFault;
  double quality = 0;  // the model's after the failure is charged
  std::uint32_t breaker = 0;
  bool promoted = false;  // another provider's candidate moved ahead
  friend bool operator==(const Verdicts&, const Verdicts&) = default;
};

inline Verdicts verdicts_of(const InferenceError& e) {
  Verdicts v;
  std::optional<std::string> lane;
  record_auth_dead_lane(lane, "a", e);
  v.dead_lane = lane.has_value();
  std::optional<RouteCredentialFailure> slot;
  record_route_credential_failure(slot, "a", e, true);
  if (slot) v.credential_failure = slot->message;
  const std::string final_text = apply_route_failure_context(e, std::nullopt).message();
  v.session_advice = final_text.starts_with("inference failed: your Tindlow session has expired");
  v.no_backend_hint = final_text.starts_with("inference failed: no inference backend is available");
  v.reason = classify_fallback_reason(e);
  v.outcome = classify_failure(e.own_words());
  OutcomeTracker tracker(clock_at(5));
  record_dispatch_failure(tracker, tracker.record_start("a", InferenceTask::Generate, "r"), e);
  v.quality = tracker.profile("a") ? tracker.profile("a")->ema_quality : -1;
  CircuitBreakerRegistry breakers(60, 100, clock_at(5));
  record_breaker_failure(breakers, "a", e);
  v.breaker = breakers.find("a") ? breakers.find("a")->failures : 0;
  const std::string own = e.own_words();
  v.promoted = is_provider_transient(parse_api_returned_status(own), own);
  return v;
}

// A service's message that names nothing, and messages that name other statuses and phrases: a
// verdict drawn from an error holding any of them must be the neutral one's.
inline const std::string kNeutralServiceMessage = "The request could not be completed.";
inline const std::vector<std::string>& messages_naming_other_statuses() {
  static const std::vector<std::string> messages = {
      "The upstream provider answered 401 Unauthorized for this deployment.",
      "upstream answered 503 Service Unavailable; API returned 429",
      "403 forbidden",
      "unauthorized",
      "token expired",
      "rate limit",
      "too many requests",
      "timed out",
      "deadline exceeded",
      "your messages resulted in 130503 tokens",
      "invalid_grant: authentication required",
  };
  return messages;
}

// An error event of a Responses stream (the Responses API, Codex, the maker's managed inference) in
// its documented shapes, its message given already JSON-escaped, with what its code says.
struct ResponsesErrorEvent {
  const char* name;
  std::string (*event)(const std::string& message);
  std::string shown_code;  // as the error shows it
  FailureClass outcome;
  FallbackReason reason;
};
inline const std::vector<ResponsesErrorEvent>& responses_error_events() {
  static const std::vector<ResponsesErrorEvent> events = {
      {"Responses error event",
       [](const std::string& m) {
         return "event: error\ndata: {\"type\":\"error\",\"code\":\"server_error\",\"message\":\"" + m +
                "\",\"param\":null}\n\n";
       },
       "server_error", FailureClass::Infrastructure, FallbackReason::Other},
      {"Responses failed response",
       [](const std::string& m) {
         return "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":{\"status\":\"failed\","
                "\"error\":{\"code\":\"rate_limit_exceeded\",\"message\":\"" +
                m + "\"}}}\n\n";
       },
       "rate_limit_exceeded", FailureClass::RateLimit, FallbackReason::RateLimited},
      {"Responses error object with a type",
       [](const std::string& m) {
         return "event: error\ndata: {\"error\":{\"type\":\"invalid_request_error\",\"code\":\"bad_input\","
                "\"message\":\"" +
                m + "\"}}\n\n";
       },
       "invalid_request_error (bad_input)", FailureClass::ModelFault, FallbackReason::Other},
  };
  return events;
}

inline std::ostream& operator<<(std::ostream& os, const Verdicts& v) {
  return os << "{dead_lane " << v.dead_lane << ", advice " << v.credential_failure.value_or("none") << ", session "
            << v.session_advice << ", hint " << v.no_backend_hint << ", reason " << static_cast<int>(v.reason)
            << ", outcome " << static_cast<int>(v.outcome) << ", quality " << v.quality << ", breaker " << v.breaker
            << ", promoted " << v.promoted << "}";
}

}  // namespace gax_inference
