#include "gax_evolution/maintenance.hpp"

#include <cmath>

#include "gax_evolution/internal/fixed_point.hpp"
#include "gax_json/record.hpp"

namespace gax_evolution::inline maintenance {

MaintenanceDecision decide_maintenance(const MaintenanceInput& in) {
  MaintenanceDecision d;
  // fmax/fmin drop a NaN operand, so a NaN rate or gain counts as 0.
  d.localized_cost = std::fmax(in.localized_cost_per_region, 0.0) * static_cast<double>(in.dirty_regions);
  d.global_cost = std::fmax(in.global_cost_per_region, 0.0) * static_cast<double>(in.total_regions);
  d.global_extra_value = std::fmax(in.gain_value, 0.0) * std::fmin(1.0, std::fmax(0.0, in.global_structural_gain));
  d.global_net_advantage = d.global_extra_value - (d.global_cost - d.localized_cost);

  if (in.dirty_regions == 0) {
    d.strategy = MaintenanceStrategy::no_op;
    d.rationale = "No dirty regions \u2014 maintenance is unnecessary.";
  } else if (d.global_net_advantage > 0.0) {
    d.strategy = MaintenanceStrategy::global;
    d.rationale = "Global reorganization: its store-wide structural gain (value " +
                  fixed_point(d.global_extra_value, 3) + ") clears the extra cost of touching all " +
                  std::to_string(in.total_regions) + " regions (net +" + fixed_point(d.global_net_advantage, 3) + ").";
  } else {
    d.strategy = MaintenanceStrategy::localized;
    d.rationale = "Localized maintenance: patching " + std::to_string(in.dirty_regions) +
                  " dirty region(s) is more cost-efficient than a global reorg (global net " +
                  fixed_point(d.global_net_advantage, 3) + " \u2264 0).";
  }
  return d;
}

}  // namespace gax_evolution::inline maintenance

namespace mt = gax_evolution::maintenance;
using gax_json::field;

GAX_JSON_RECORD(mt::MaintenanceInput, "MaintenanceInput",
                field("dirty_regions", &mt::MaintenanceInput::dirty_regions).defaulted(),
                field("total_regions", &mt::MaintenanceInput::total_regions).defaulted(),
                field("localized_cost_per_region", &mt::MaintenanceInput::localized_cost_per_region).defaulted(),
                field("global_cost_per_region", &mt::MaintenanceInput::global_cost_per_region).defaulted(),
                field("global_structural_gain", &mt::MaintenanceInput::global_structural_gain).defaulted(),
                field("gain_value", &mt::MaintenanceInput::gain_value).defaulted())
GAX_JSON_ENUM(mt::MaintenanceStrategy, "MaintenanceStrategy", (mt::MaintenanceStrategy::no_op, "no_op"),
              (mt::MaintenanceStrategy::localized, "localized"), (mt::MaintenanceStrategy::global, "global"))
GAX_JSON_RECORD(mt::MaintenanceDecision, "MaintenanceDecision", field("strategy", &mt::MaintenanceDecision::strategy),
                field("localized_cost", &mt::MaintenanceDecision::localized_cost),
                field("global_cost", &mt::MaintenanceDecision::global_cost),
                field("global_extra_value", &mt::MaintenanceDecision::global_extra_value),
                field("global_net_advantage", &mt::MaintenanceDecision::global_net_advantage),
                field("rationale", &mt::MaintenanceDecision::rationale))
