#include "gax_engine/internal/rate_limit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "gax_async/cancel.hpp"
#include "gax_async/clock_sleep.hpp"
#include "gax_json/value.hpp"

namespace gax_engine::rate_limit {

std::expected<void, std::string> validate_rate_limit(const gax_ir::ToolRateLimit& limit) {
  if (limit.max_calls < 1) {
    return std::unexpected("rate_limit.max_calls must be at least 1, got " + std::to_string(limit.max_calls));
  }
  if (!std::isfinite(limit.interval_secs) || limit.interval_secs <= 0.0) {
    const std::string shown = std::isfinite(limit.interval_secs) ? gax_json::write_f64(limit.interval_secs)
                              : std::isnan(limit.interval_secs)  ? "NaN"
                              : limit.interval_secs > 0          ? "inf"
                                                                 : "-inf";
    return std::unexpected("rate_limit.interval_secs must be a finite number of seconds greater than 0, got " + shown);
  }
  return {};
}

std::expected<void, std::string> validate_schema_rate_limit(const gax_ir::ToolSchema& schema) {
  if (!schema.rate_limit) return {};
  auto ok = validate_rate_limit(*schema.rate_limit);
  if (!ok) return std::unexpected("tool '" + schema.name + "': " + ok.error());
  return {};
}

TokenBucket::TokenBucket(double capacity, double refill_per_sec, TimePoint now)
    : tokens_(capacity), capacity_(capacity), refill_per_sec_(refill_per_sec), last_refill_(now) {}

void TokenBucket::refill(TimePoint now) {
  const double elapsed = now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  const double sum = tokens_ + elapsed * refill_per_sec_;
  tokens_ = std::isnan(sum) ? capacity_ : std::min(sum, capacity_);
  last_refill_ = now;
}

bool TokenBucket::try_consume(TimePoint now) {
  refill(now);
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

double TokenBucket::time_until_available(TimePoint now) {
  refill(now);
  if (tokens_ >= 1.0) return 0.0;
  return (1.0 - tokens_) / refill_per_sec_;
}

RateLimiter::RateLimiter(std::shared_ptr<gax_base::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<RateLimiter> RateLimiter::create(std::shared_ptr<gax_base::Clock> clock) {
  return std::make_shared<RateLimiter>(std::move(clock));
}

std::expected<void, std::string> RateLimiter::set_limit_now(std::string tool, std::uint32_t max_calls,
                                                            double interval_secs) {
  if (auto ok = validate_rate_limit(gax_ir::ToolRateLimit{max_calls, interval_secs}); !ok) return ok;
  const double capacity = static_cast<double>(max_calls);
  try {
    std::lock_guard lock(mutex_);
    buckets_.insert_or_assign(std::move(tool), TokenBucket(capacity, capacity / interval_secs, now()));
  } catch (const gax_base::HeldAcrossFork& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

gax_async::Task<std::expected<void, std::string>> RateLimiter::set_limit(std::string tool, std::uint32_t max_calls,
                                                                         double interval_secs) {
  co_return set_limit_now(std::move(tool), max_calls, interval_secs);
}

bool RateLimiter::has_limit(std::string_view tool) const {
  std::lock_guard lock(mutex_);
  return buckets_.find(tool) != buckets_.end();
}

std::optional<TokenBucket> RateLimiter::bucket(std::string_view tool) const {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(tool);
  if (it == buckets_.end()) return std::nullopt;
  return it->second;
}

bool RateLimiter::try_acquire_now(std::string_view tool) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(tool);
  if (it == buckets_.end()) return true;
  return it->second.try_consume(now());
}

gax_async::Task<void> RateLimiter::acquire(std::string tool) {
  for (;;) {
    double wait_secs = 0.0;
    {
      std::lock_guard lock(mutex_);
      auto it = buckets_.find(tool);
      if (it == buckets_.end()) co_return;
      const TimePoint t = now();
      if (it->second.try_consume(t)) co_return;
      wait_secs = it->second.time_until_available(t);
    }
    // Rounded up to whole nanoseconds so the token is there on waking; sliced so that a very slow
    // refill never overflows the timer. Validated limits make the wait finite and positive.
    constexpr double kSliceSecs = std::chrono::duration<double>(kMaxSleepSlice).count();
    const double secs = std::isfinite(wait_secs) ? std::clamp(wait_secs, 0.0, kSliceSecs) : kSliceSecs;
    const auto wait =
        std::chrono::nanoseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(secs * 1e9))));
    const bool reached = co_await gax_async::sleep_until(*clock_, now() + wait, gax_async::CancellationToken{});
    (void)reached;
  }
}

}  // namespace gax_engine::rate_limit
