// The manual clock set to a Unix second, for the tests of the parts that keep time in whole Unix
// seconds (breakers, the outcome tracker, the router). Included by test files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "gax_testing/manual_clock.hpp"

namespace gax_inference {

inline std::chrono::system_clock::time_point unix_time(std::uint64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

inline std::shared_ptr<gax_testing::ManualClock> clock_at(std::uint64_t unix_secs) {
  auto clock = gax_testing::ManualClock::make();
  clock->set_system(unix_time(unix_secs));
  return clock;
}

}  // namespace gax_inference
