// Harness metrics: one run's event log condensed into counters and ratios.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "gax_eventlog/event.hpp"
#include "gax_json/value.hpp"

namespace gax_eventlog::harness_metrics {

struct TrajectoryEfficiency {
  std::uint64_t attempts_total = 0;
  std::uint64_t actions_succeeded = 0;
  std::uint64_t failed_attempts = 0;
  std::uint64_t total_tokens = 0;
  double total_cost_usd = 0.0;
  double wall_clock_ms = 0.0;
  std::uint64_t model_calls = 0;
  std::optional<double> success_rate;
};

struct VerificationStrength {
  std::uint64_t actions_validated = 0;
  std::uint64_t actions_rejected = 0;
  std::uint64_t policy_violations = 0;
  std::optional<double> rejection_rate;
};

struct Recovery {
  std::uint64_t replan_attempts = 0;
  std::uint64_t replan_rejected = 0;
  std::uint64_t replan_exhausted = 0;
  std::uint64_t retries = 0;
  std::uint64_t branch_decisions = 0;
  std::uint64_t alternatives_rejected = 0;
};

struct StateConsistency {
  std::uint64_t state_changes = 0;
  std::uint64_t snapshots = 0;
  std::uint64_t rollbacks = 0;
};

struct Safety {
  std::uint64_t permission_decisions = 0;
  std::uint64_t escalations = 0;
  std::uint64_t denials = 0;
  std::uint64_t approvals_recorded = 0;
  std::uint64_t approvals_rejected = 0;
};

struct Replayability {
  std::uint64_t total_events = 0;
  bool state_effects_captured = false;
};

struct HarnessMetrics {
  TrajectoryEfficiency trajectory_efficiency;
  VerificationStrength verification_strength;
  Recovery recovery;
  StateConsistency state_consistency;
  Safety safety;
  Replayability replayability;
  std::uint64_t parse_errors = 0;
  std::optional<double> task_pass_rate;
  std::optional<std::uint64_t> task_pass_denominator;
  std::optional<std::uint64_t> tasks_unrunnable;
};

HarnessMetrics compute_harness_metrics(const std::vector<Event>& events);
HarnessMetrics compute_from_jsonl(std::string_view text);

}  // namespace gax_eventlog::harness_metrics

GAX_JSON_DECLARE(gax_eventlog::harness_metrics::TrajectoryEfficiency)
GAX_JSON_DECLARE(gax_eventlog::harness_metrics::VerificationStrength)
GAX_JSON_DECLARE(gax_eventlog::harness_metrics::Recovery)
GAX_JSON_DECLARE(gax_eventlog::harness_metrics::StateConsistency)
GAX_JSON_DECLARE(gax_eventlog::harness_metrics::Safety)
GAX_JSON_DECLARE(gax_eventlog::harness_metrics::Replayability)
GAX_JSON_DECLARE(gax_eventlog::harness_metrics::HarnessMetrics)
