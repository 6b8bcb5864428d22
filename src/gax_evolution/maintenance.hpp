// Maintenance strategy: patch only the dirty regions of a memory store, or reorganise all of it.
#pragma once

#include <cstdint>
#include <string>

#include "gax_json/json.hpp"

namespace gax_evolution::inline maintenance {

struct MaintenanceInput {
  std::uint64_t dirty_regions = 0;
  std::uint64_t total_regions = 0;
  double localized_cost_per_region = 0.0;
  double global_cost_per_region = 0.0;
  double global_structural_gain = 0.0;  // fraction, clamped to 0..1
  double gain_value = 0.0;
};

enum class MaintenanceStrategy : std::uint8_t { no_op, localized, global };

struct MaintenanceDecision {
  MaintenanceStrategy strategy = MaintenanceStrategy::no_op;
  double localized_cost = 0.0;
  double global_cost = 0.0;
  double global_extra_value = 0.0;
  double global_net_advantage = 0.0;
  std::string rationale;
};

MaintenanceDecision decide_maintenance(const MaintenanceInput& input);

}  // namespace gax_evolution::inline maintenance

GAX_JSON_DECLARE(gax_evolution::maintenance::MaintenanceInput)
GAX_JSON_DECLARE(gax_evolution::maintenance::MaintenanceStrategy)
GAX_JSON_DECLARE(gax_evolution::maintenance::MaintenanceDecision)
