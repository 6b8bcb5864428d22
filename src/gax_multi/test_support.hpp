// The tests' shared infrastructure: it stamps and times on one manual clock, which moves only
// when a test advances it.
#pragma once

#include <memory>

#include "gax_multi/shared.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_multi::testing {

inline SharedInfra test_infra() {
  static const auto clock = gax_testing::ManualClock::make();
  return SharedInfra::make(clock);
}

}  // namespace gax_multi::testing
