// Harness diagnosis: recurring failure patterns in a run's events turned into proposed changes
// of the agent harness.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gax_eventlog/event.hpp"
#include "gax_json/value.hpp"

namespace gax_eventlog::harness_adapt {

enum class InterventionLayer : std::uint8_t {
  environment_contract,
  action_realization,
  trajectory_regulation,
  procedural_skill,
};

struct HarnessIntervention {
  InterventionLayer layer = InterventionLayer::trajectory_regulation;
  std::string target;
  std::string trigger;
  std::string intervention;
  std::uint64_t evidence_count = 0;
};

struct AdaptationReport {
  std::vector<HarnessIntervention> interventions;
  std::uint64_t parse_errors = 0;
};

// The "error", "message", "reason" and "trajectory_persist_error" texts of an event, joined by "; ".
std::string error_text(const Event& event);

// min_occurrences 0 counts as 1.
AdaptationReport diagnose(const std::vector<Event>& events, std::uint64_t min_occurrences);
AdaptationReport diagnose_from_jsonl(std::string_view text, std::uint64_t min_occurrences);

}  // namespace gax_eventlog::harness_adapt

GAX_JSON_DECLARE(gax_eventlog::harness_adapt::InterventionLayer)
GAX_JSON_DECLARE(gax_eventlog::harness_adapt::HarnessIntervention)
GAX_JSON_DECLARE(gax_eventlog::harness_adapt::AdaptationReport)
