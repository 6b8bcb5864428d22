#include "gax_inference/internal/circuit_breaker.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/internal/errors.hpp"
#include "gax_inference/internal/registry.hpp"
#include "gax_inference/internal/route_failure.hpp"

namespace gax_inference {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

const std::shared_ptr<spdlog::logger>& breaker_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::inference_routing_ext);
  return l;
}

}  // namespace

bool CircuitBreaker::allow_request(std::uint64_t now) const {
  switch (state) {
    case CircuitState::Closed: return true;
    case CircuitState::Open: return elapsed(now, opened_at) >= cooldown_secs;
    case CircuitState::HalfOpen: return elapsed(now, probe_started_at) >= cooldown_secs;
  }
  return false;
}

bool CircuitBreaker::begin_dispatch(std::uint64_t now) {
  switch (state) {
    case CircuitState::Closed: return true;
    case CircuitState::Open:
      if (elapsed(now, opened_at) < cooldown_secs) return false;
      state = CircuitState::HalfOpen;
      probe_started_at = now;
      breaker_log()->debug("circuit breaker: Open \u2192 HalfOpen (cooldown expired)");
      return true;
    case CircuitState::HalfOpen:
      // A probe that never reported back for a whole cooldown is given up; this dispatch replaces it.
      if (elapsed(now, probe_started_at) < cooldown_secs) return false;
      probe_started_at = now;
      return true;
  }
  return false;
}

void CircuitBreaker::record_failure(std::uint64_t now) {
  failures += 1;
  switch (state) {
    case CircuitState::Closed:
      if (failures >= failure_threshold) {
        state = CircuitState::Open;
        opened_at = now;
        trips += 1;
        breaker_log()->warn("circuit breaker: Closed \u2192 Open failures={} trips={}", failures, trips);
      }
      break;
    case CircuitState::HalfOpen:
      state = CircuitState::Open;
      opened_at = now;
      trips += 1;
      breaker_log()->warn("circuit breaker: HalfOpen \u2192 Open (probe failed)");
      break;
    case CircuitState::Open: break;
  }
}

void CircuitBreaker::record_success() {
  switch (state) {
    case CircuitState::Closed: failures = 0; break;
    case CircuitState::HalfOpen:
      state = CircuitState::Closed;
      failures = 0;
      breaker_log()->info("circuit breaker: HalfOpen \u2192 Closed (probe succeeded)");
      break;
    case CircuitState::Open: break;
  }
}

CircuitBreakerRegistry::CircuitBreakerRegistry(std::uint64_t cooldown_secs, std::uint32_t failure_threshold,
                                               std::shared_ptr<gax_base::Clock> clock)
    : cooldown_secs_(cooldown_secs), failure_threshold_(failure_threshold), clock_(std::move(clock)) {}

std::uint64_t CircuitBreakerRegistry::now() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

CircuitBreaker& CircuitBreakerRegistry::get_or_create(std::string_view key) {
  auto it = breakers_.find(std::string(key));
  if (it == breakers_.end()) {
    CircuitBreaker b;
    b.cooldown_secs = cooldown_secs_;
    b.failure_threshold = failure_threshold_;
    it = breakers_.emplace(std::string(key), b).first;
  }
  return it->second;
}

const CircuitBreaker* CircuitBreakerRegistry::find(std::string_view key) const {
  auto it = breakers_.find(std::string(key));
  return it == breakers_.end() ? nullptr : &it->second;
}

bool CircuitBreakerRegistry::allow_request(std::string_view key) { return get_or_create(key).allow_request(now()); }
bool CircuitBreakerRegistry::begin_dispatch(std::string_view key) { return get_or_create(key).begin_dispatch(now()); }
void CircuitBreakerRegistry::record_failure(std::string_view key) { get_or_create(key).record_failure(now()); }
void CircuitBreakerRegistry::record_success(std::string_view key) { get_or_create(key).record_success(); }

std::optional<std::uint64_t> CircuitBreakerRegistry::blocked_until(std::string_view key) const {
  const CircuitBreaker* b = find(key);
  if (!b || b->state != CircuitState::Open) return std::nullopt;
  return saturating_add(b->opened_at, b->cooldown_secs);
}

void record_breaker_failure(CircuitBreakerRegistry& registry, std::string_view model_id, const InferenceError& e) {
  if (e.is<error::InvalidLabels>() || e.is<error::CatalogPrecondition>() || e.is<error::ControlledTermination>() ||
      e.is<error::LocalAdmission>() || e.is<error::ModeNotImplemented>() || e.is<error::AccountRejected>() ||
      e.is<error::RemoteFailed>() || e.is<error::MissingProprietaryCredential>() || e.is<error::AccountNoWorkspace>() ||
      e.is<error::ContentRefused>() || e.is<error::GatewayUnconfigured>())
    return;
  registry.record_failure(model_id);
  // The failed reply's status, carried beside the text (or, for a text that carries none, named
  // after "API returned " in this system's own words): the provider's message may hold any number,
  // 429 included.
  const auto status = failure_status(e);
  if (status && *status >= 400 && *status <= 499 && *status != 429) registry.record_failure(model_id);
}

bool is_provider_transient(std::optional<std::uint16_t> status, std::string_view text) {
  if (status) return *status >= 500 || *status == 429 || *status == 408;
  const std::string t = gax_base::ascii_lower(text);
  for (std::string_view m : {"timed out", "timeout", "connection reset", "connection refused", "connection closed",
                             "broken pipe", "unexpected eof", "api returned 5", "api returned 429", "api returned 408"})
    if (t.find(m) != std::string::npos) return true;
  return false;
}

std::size_t demote_provider(std::string_view provider, std::deque<std::string>& chain, const UnifiedRegistry& rows) {
  std::deque<std::string> others, matching;
  for (auto& id : chain) {
    const ModelSchema* row = rows.resolve(id);
    (row && row->provider == provider ? matching : others).push_back(std::move(id));
  }
  const std::size_t moved = matching.size();
  chain = std::move(others);
  for (auto& id : matching) chain.push_back(std::move(id));
  return moved;
}

std::optional<std::string> first_cross_provider(std::string_view provider, const std::deque<std::string>& ids,
                                                const UnifiedRegistry& rows) {
  for (const auto& id : ids) {
    const ModelSchema* row = rows.resolve(id);
    if (row && row->provider != provider) return id;
  }
  return std::nullopt;
}

}  // namespace gax_inference
