// One circuit breaker per routing key (a catalogue model id): a model whose calls keep failing is
// taken out of routing for a cooldown, then probed with a single dispatched request. Also the
// fallback-chain edits the pipeline makes after a failure.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gax_base/clock.hpp"

namespace gax_inference_types {
struct InferenceError;
}

namespace gax_inference {

class UnifiedRegistry;
using gax_inference_types::InferenceError;

enum class CircuitState : std::uint8_t { Closed, Open, HalfOpen };

struct CircuitBreaker {
  std::uint64_t cooldown_secs = 0;
  std::uint64_t opened_at = 0;  // Unix seconds of the last opening (0: never)
  std::uint32_t failures = 0;   // consecutive failures since the last reset
  std::uint32_t failure_threshold = 0;
  std::uint32_t trips = 0;
  CircuitState state = CircuitState::Closed;
  std::uint64_t probe_started_at = 0;  // HalfOpen: when the probe was dispatched

  // Whether routing may consider the model now. It changes nothing: an open breaker whose
  // cooldown is over, or a half-open one whose probe has been out for a whole cooldown, lets the
  // model through filtering, but only a dispatch (`begin_dispatch`) moves it to HalfOpen.
  bool allow_request(std::uint64_t now) const;
  // A request is about to be sent to the model. Closed: true. Open after the cooldown: becomes
  // HalfOpen and this dispatch is the probe (true). HalfOpen: refused while a probe is out, unless
  // that probe has been out for a whole cooldown (it is then replaced by this one). Open before the
  // cooldown: false.
  bool begin_dispatch(std::uint64_t now);
  void record_failure(std::uint64_t now);
  void record_success();
};

class CircuitBreakerRegistry {
 public:
  // Breakers open and cool down in whole Unix seconds of `clock`'s wall time.
  CircuitBreakerRegistry(std::uint64_t cooldown_secs, std::uint32_t failure_threshold,
                         std::shared_ptr<gax_base::Clock> clock);

  CircuitBreaker& get_or_create(std::string_view key);
  const CircuitBreaker* find(std::string_view key) const;
  bool allow_request(std::string_view key);
  bool begin_dispatch(std::string_view key);
  void record_failure(std::string_view key);
  void record_success(std::string_view key);
  // When the key's breaker is Open: opened_at + cooldown (saturating); never creates a breaker.
  std::optional<std::uint64_t> blocked_until(std::string_view key) const;
  std::uint64_t now() const;

 private:
  std::uint64_t cooldown_secs_;
  std::uint32_t failure_threshold_;
  std::shared_ptr<gax_base::Clock> clock_;
  std::unordered_map<std::string, CircuitBreaker> breakers_;
};

// The pipeline's booking of a failed attempt: errors that say nothing about the model's health
// (capability, account, credential, admission, content, termination) are not counted; a client
// error other than rate limiting (a failed reply's status from 400 to 499 other than 429,
// `failure_status`) counts twice.
void record_breaker_failure(CircuitBreakerRegistry& registry, std::string_view model_id, const InferenceError& e);

// Provider errors worth trying another provider for: a status of 500 or above, 429 or 408; without
// a status, connection and timeout phrases in the text (an error's own words: a service's message
// is never read).
bool is_provider_transient(std::optional<std::uint16_t> status, std::string_view text);

// Moves the ids served by `provider` to the end of the chain, keeping order; returns how many.
std::size_t demote_provider(std::string_view provider, std::deque<std::string>& chain, const UnifiedRegistry& rows);
// The first id with a catalogue row of another provider (ids without a row are skipped).
std::optional<std::string> first_cross_provider(std::string_view provider, const std::deque<std::string>& ids,
                                                const UnifiedRegistry& rows);

}  // namespace gax_inference
