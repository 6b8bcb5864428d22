// The process spawner of the engine's tests: real children, started as the module starts them.
#pragma once

#include <memory>

#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"

namespace gax_engine::testing {

inline std::shared_ptr<gax_services::ProcessSpawner> test_processes() {
  static const auto processes = gax_services::test_services({}).processes;
  return processes;
}

}  // namespace gax_engine::testing
