// The rate limiter of one runtime: one token bucket per rate-limited tool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "gax_async/runtime.hpp"
#include "gax_ir/actions.hpp"

namespace gax_engine::rate_limit {

// Refuses a limit the bucket arithmetic cannot honour (max_calls 0; interval_secs zero, negative
// or not finite) with a clear error text.
std::expected<void, std::string> validate_rate_limit(const gax_ir::ToolRateLimit& limit);

class RateLimiter {
 public:
  static std::shared_ptr<RateLimiter> create();
  virtual ~RateLimiter() = default;

  // Gives the tool a new full bucket; an invalid limit is refused and nothing changes.
  virtual gax_async::Task<std::expected<void, std::string>> set_limit(std::string tool, std::uint32_t max_calls,
                                                                      double interval_secs) = 0;
  // Returns when the call may proceed (at once for a tool without a bucket).
  virtual gax_async::Task<void> acquire(std::string tool) = 0;
};

}  // namespace gax_engine::rate_limit
