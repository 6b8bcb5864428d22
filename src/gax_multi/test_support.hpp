// The tests' shared infrastructure: it stamps and times on one manual clock, which moves only
// when a test advances it, and its runtimes start real processes.
#pragma once

#include <memory>

#include "gax_multi/shared.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_multi::testing {

inline std::shared_ptr<gax_services::ProcessSpawner> test_processes() {
  static const auto processes = gax_services::test_services({}).processes;
  return processes;
}

inline SharedInfra test_infra() {
  static const auto clock = gax_testing::ManualClock::make();
  return SharedInfra::make(clock, test_processes());
}

}  // namespace gax_multi::testing
