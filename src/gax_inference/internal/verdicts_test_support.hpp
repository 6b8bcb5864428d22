// Every verdict the engine draws from a failed attempt, gathered for the tests that hold them to
// the status and the service's code: an error whose service's message names another status or
// phrase must give the same. Included by test files only.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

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

inline std::ostream& operator<<(std::ostream& os, const Verdicts& v) {
  return os << "{dead_lane " << v.dead_lane << ", advice " << v.credential_failure.value_or("none") << ", session "
            << v.session_advice << ", hint " << v.no_backend_hint << ", reason " << static_cast<int>(v.reason)
            << ", outcome " << static_cast<int>(v.outcome) << ", quality " << v.quality << ", breaker " << v.breaker
            << ", promoted " << v.promoted << "}";
}

}  // namespace gax_inference
