// Every verdict the engine draws from a failed attempt, gathered for the tests that hold them to
// the status and the service's code: an error whose service's message names another status or
// phrase must give the same; and the service's message as an error shows it. Included by test
// files only.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/internal/circuit_breaker.hpp"
#include "gax_inference/internal/outcome.hpp"
#include "gax_inference/internal/route_failure.hpp"
#include "gax_inference/internal/test_support.hpp"

#include <gtest/gtest.h>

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
  v.outcome = classify_failure(failure_status(e), e.own_words());
  OutcomeTracker tracker(clock_at(5));
  record_dispatch_failure(tracker, tracker.record_start("a", InferenceTask::Generate, "r"), e);
  v.quality = tracker.profile("a") ? tracker.profile("a")->ema_quality : -1;
  CircuitBreakerRegistry breakers(60, 100, clock_at(5));
  record_breaker_failure(breakers, "a", e);
  v.breaker = breakers.find("a") ? breakers.find("a")->failures : 0;
  const std::string own = e.own_words();
  v.promoted = is_provider_transient(failure_status(e), own);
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
       "invalid_request_error (bad_input)", FailureClass::CallerError, FallbackReason::Other},
  };
  return events;
}

// A service's message of 5,000 characters holding `secret`, a line break, an escape and a DEL, as
// the inside of a JSON string.
inline std::string long_service_message(std::string_view secret) {
  std::string m = "for " + std::string(secret) + " line\\none\\u001btwo\x7Fthree ";
  while (m.size() < 5000) m += "word ";
  return m;
}
// That message as a failed reply's field shows it after `lead`, marked: the secret taken out, the
// controls as blanks, cut to 300 characters (the last "…").
inline void expect_shown_as_a_field(const InferenceError& e, const std::string& lead, std::string_view secret) {
  const auto* f = e.get_if<error::InferenceFailed>();
  ASSERT_TRUE(f) << e.message();
  ASSERT_TRUE(f->text.starts_with(lead + "for [redacted] line one two three word word")) << f->text;
  EXPECT_EQ(f->said_at, lead.size());
  const std::string_view said = std::string_view(f->text).substr(lead.size());
  EXPECT_TRUE(said.ends_with("\u2026"));
  std::size_t chars = 0;
  for (unsigned char c : said) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 300u);
  EXPECT_EQ(f->text.find(secret), std::string::npos);
  EXPECT_EQ(f->text.find_first_of("\n\x1b\x7f"), std::string::npos);
}

// Each Responses-style error event through a back-end: `failure(event, message)` is its failed call
// for the event carrying that message. The error reads "{lead}{code}: {message}", its verdicts are
// the event's code's whatever the message names, and a long message holding `secret` is shown as
// a field is.
template <class Failure>
void expect_each_event_gives_its_codes_verdicts(Failure failure, const std::string& lead, std::string_view secret) {
  for (const auto& e : responses_error_events()) {
    SCOPED_TRACE(e.name);
    const InferenceError base = failure(e, kNeutralServiceMessage);
    EXPECT_EQ(base.message(), "inference failed: " + lead + e.shown_code + ": " + kNeutralServiceMessage);
    const Verdicts expected = verdicts_of(base);
    EXPECT_EQ(expected.outcome, e.outcome);
    EXPECT_EQ(expected.reason, e.reason);
    for (const auto& m : messages_naming_other_statuses()) EXPECT_EQ(verdicts_of(failure(e, m)), expected) << m;
    expect_shown_as_a_field(failure(e, long_service_message(secret)), lead + e.shown_code + ": ", secret);
  }
}

inline std::ostream& operator<<(std::ostream& os, const Verdicts& v) {
  return os << "{dead_lane " << v.dead_lane << ", advice " << v.credential_failure.value_or("none") << ", session "
            << v.session_advice << ", hint " << v.no_backend_hint << ", reason " << static_cast<int>(v.reason)
            << ", outcome " << static_cast<int>(v.outcome) << ", quality " << v.quality << ", breaker " << v.breaker
            << ", promoted " << v.promoted << "}";
}

}  // namespace gax_inference
