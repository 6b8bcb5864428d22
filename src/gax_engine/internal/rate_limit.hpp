// The rate limiter: one token bucket per rate-limited tool; a call waits until its tool's bucket
// grants a token. A limit of M calls per I seconds is a bucket of capacity M refilled at M / I
// tokens per second, starting full.
//
// Limits that the arithmetic cannot honour (no calls at all, an interval that is zero, negative
// or not a finite number) are refused: validate_rate_limit says why, and set_limit installs
// nothing for them. Register a schema only after validate_rate_limit accepted its limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/fork.hpp"
#include "gax_ir/actions.hpp"

namespace gax_engine::rate_limit {

using TimePoint = std::chrono::steady_clock::time_point;

// A single wait is cut into slices of at most this, so no wait overflows the timer.
inline constexpr std::chrono::hours kMaxSleepSlice{1};

// Accepts max_calls >= 1 and a finite interval_secs > 0; otherwise the error text names the
// offending value, e.g. "rate_limit.max_calls must be at least 1, got 0".
std::expected<void, std::string> validate_rate_limit(const gax_ir::ToolRateLimit& limit);
// The schema's rate limit, when it has one, as above with "tool '{name}': " in front.
std::expected<void, std::string> validate_schema_rate_limit(const gax_ir::ToolSchema& schema);

class TokenBucket {
 public:
  // A full bucket whose last refill is `now`.
  TokenBucket(double capacity, double refill_per_sec, TimePoint now);

  // Refills, then takes one token when a whole one is there.
  bool try_consume(TimePoint now);
  // Refills, then the seconds until one token is there (0 when one is there now).
  double time_until_available(TimePoint now);

  double tokens() const { return tokens_; }
  double capacity() const { return capacity_; }
  double refill_per_sec() const { return refill_per_sec_; }

 private:
  void refill(TimePoint now);

  double tokens_;
  double capacity_;
  double refill_per_sec_;
  TimePoint last_refill_;
};

class RateLimiter {
 public:
  // Buckets refill by the monotonic time of `clock`, and a waiting call sleeps on it.
  explicit RateLimiter(std::shared_ptr<gax_base::Clock> clock);
  static std::shared_ptr<RateLimiter> create(std::shared_ptr<gax_base::Clock> clock);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Gives the tool a new full bucket (replacing any earlier one); an invalid limit is refused with
  // validate_rate_limit's text and changes nothing, as is a call in a forked child whose limiter a
  // thread of the parent held at the fork (the other calls throw gax_base::HeldAcrossFork there).
  std::expected<void, std::string> set_limit_now(std::string tool, std::uint32_t max_calls, double interval_secs);
  // The same as a task, for callers on the shared runtime (it holds one short lock, never waits).
  gax_async::Task<std::expected<void, std::string>> set_limit(std::string tool, std::uint32_t max_calls,
                                                              double interval_secs);
  bool has_limit(std::string_view tool) const;
  // A copy of the tool's bucket, for inspection.
  std::optional<TokenBucket> bucket(std::string_view tool) const;

  // Returns when the call may proceed: at once for a tool without a bucket, else after taking one
  // token, sleeping (without holding any lock) until one is there.
  gax_async::Task<void> acquire(std::string tool);
  // The same without waiting and without a coroutine frame: true when the tool has no bucket or a
  // token was taken; false (nothing taken) when the caller must await acquire().
  bool try_acquire_now(std::string_view tool);

 private:
  TimePoint now() const { return clock_->monotonic_now(); }

  const std::shared_ptr<gax_base::Clock> clock_;
  mutable gax_base::ForkAwareMutex mutex_;
  std::map<std::string, TokenBucket, std::less<>> buckets_;
};

}  // namespace gax_engine::rate_limit
