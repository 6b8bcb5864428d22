#include "gax_eventlog/harness_metrics.hpp"

#include <limits>

#include "gax_json/record.hpp"

namespace gax_eventlog::harness_metrics {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool data_string_is(const Event& e, const char* key, std::string_view want) {
  auto it = e.data.find(key);
  return it != e.data.end() && it->second.is_string() && it->second.get_string() == want;
}

}  // namespace

HarnessMetrics compute_harness_metrics(const std::vector<Event>& events) {
  HarnessMetrics m;
  auto& te = m.trajectory_efficiency;
  auto& vs = m.verification_strength;
  auto& rc = m.recovery;
  auto& sc = m.state_consistency;
  auto& sf = m.safety;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  for (const Event& e : events) {
    EventUsage u = e.metrics();
    if (u.duration_ms) te.wall_clock_ms += *u.duration_ms;
    if (u.cost_usd) te.total_cost_usd += *u.cost_usd;
    if (u.tokens_in) tokens_in = saturating_add(tokens_in, *u.tokens_in);
    if (u.tokens_out) tokens_out = saturating_add(tokens_out, *u.tokens_out);
  }
  te.total_tokens = saturating_add(tokens_in, tokens_out);
  for (const Event& e : events) {
    switch (e.kind) {
      case EventKind::action_validated: ++vs.actions_validated; break;
      case EventKind::action_rejected: ++vs.actions_rejected; break;
      case EventKind::action_succeeded: ++te.actions_succeeded; break;
      case EventKind::action_failed: ++te.failed_attempts; break;
      case EventKind::action_retrying: ++rc.retries; break;
      case EventKind::policy_violation: ++vs.policy_violations; break;
      case EventKind::replan_attempted: ++rc.replan_attempts; break;
      case EventKind::replan_rejected: ++rc.replan_rejected; break;
      case EventKind::replan_exhausted: ++rc.replan_exhausted; break;
      case EventKind::branch_decision: ++rc.branch_decisions; break;
      case EventKind::alternative_rejected: ++rc.alternatives_rejected; break;
      case EventKind::state_rollback: ++sc.rollbacks; break;
      case EventKind::inference_metered: ++te.model_calls; break;
      case EventKind::state_changed:
        ++sc.state_changes;
        m.replayability.state_effects_captured = true;
        break;
      case EventKind::state_snapshot:
        ++sc.snapshots;
        m.replayability.state_effects_captured = true;
        break;
      case EventKind::permission_decision:
        ++sf.permission_decisions;
        if (data_string_is(e, "gate_decision", "deny")) ++sf.denials;
        if (data_string_is(e, "gate_decision", "needs_approval")) ++sf.escalations;
        break;
      case EventKind::approval_recorded:
        ++sf.approvals_recorded;
        if (data_string_is(e, "approval", "rejected")) ++sf.approvals_rejected;
        break;
      default: break;
    }
  }
  te.attempts_total = te.actions_succeeded + te.failed_attempts;
  if (te.attempts_total > 0) {
    te.success_rate = static_cast<double>(te.actions_succeeded) / static_cast<double>(te.attempts_total);
  }
  std::uint64_t judged = vs.actions_validated + vs.actions_rejected;
  if (judged > 0) vs.rejection_rate = static_cast<double>(vs.actions_rejected) / static_cast<double>(judged);
  m.replayability.total_events = events.size();
  return m;
}

HarnessMetrics compute_from_jsonl(std::string_view text) {
  EventLines lines = read_event_lines(text);
  HarnessMetrics m = compute_harness_metrics(lines.events);
  m.parse_errors = lines.parse_errors;
  return m;
}

}  // namespace gax_eventlog::harness_metrics

namespace hm = gax_eventlog::harness_metrics;

GAX_JSON_RECORD(hm::TrajectoryEfficiency, "TrajectoryEfficiency",
                gax_json::field("attempts_total", &hm::TrajectoryEfficiency::attempts_total).defaulted(),
                gax_json::field("actions_succeeded", &hm::TrajectoryEfficiency::actions_succeeded).defaulted(),
                gax_json::field("failed_attempts", &hm::TrajectoryEfficiency::failed_attempts).defaulted(),
                gax_json::field("total_tokens", &hm::TrajectoryEfficiency::total_tokens).defaulted(),
                gax_json::field("total_cost_usd", &hm::TrajectoryEfficiency::total_cost_usd).defaulted(),
                gax_json::field("wall_clock_ms", &hm::TrajectoryEfficiency::wall_clock_ms).defaulted(),
                gax_json::field("model_calls", &hm::TrajectoryEfficiency::model_calls).defaulted(),
                gax_json::field("success_rate", &hm::TrajectoryEfficiency::success_rate).write_null())
GAX_JSON_RECORD(hm::VerificationStrength, "VerificationStrength",
                gax_json::field("actions_validated", &hm::VerificationStrength::actions_validated).defaulted(),
                gax_json::field("actions_rejected", &hm::VerificationStrength::actions_rejected).defaulted(),
                gax_json::field("policy_violations", &hm::VerificationStrength::policy_violations).defaulted(),
                gax_json::field("rejection_rate", &hm::VerificationStrength::rejection_rate).write_null())
GAX_JSON_RECORD(hm::Recovery, "Recovery",
                gax_json::field("replan_attempts", &hm::Recovery::replan_attempts).defaulted(),
                gax_json::field("replan_rejected", &hm::Recovery::replan_rejected).defaulted(),
                gax_json::field("replan_exhausted", &hm::Recovery::replan_exhausted).defaulted(),
                gax_json::field("retries", &hm::Recovery::retries).defaulted(),
                gax_json::field("branch_decisions", &hm::Recovery::branch_decisions).defaulted(),
                gax_json::field("alternatives_rejected", &hm::Recovery::alternatives_rejected).defaulted())
GAX_JSON_RECORD(hm::StateConsistency, "StateConsistency",
                gax_json::field("state_changes", &hm::StateConsistency::state_changes).defaulted(),
                gax_json::field("snapshots", &hm::StateConsistency::snapshots).defaulted(),
                gax_json::field("rollbacks", &hm::StateConsistency::rollbacks).defaulted())
GAX_JSON_RECORD(hm::Safety, "Safety",
                gax_json::field("permission_decisions", &hm::Safety::permission_decisions).defaulted(),
                gax_json::field("escalations", &hm::Safety::escalations).defaulted(),
                gax_json::field("denials", &hm::Safety::denials).defaulted(),
                gax_json::field("approvals_recorded", &hm::Safety::approvals_recorded).defaulted(),
                gax_json::field("approvals_rejected", &hm::Safety::approvals_rejected).defaulted())
GAX_JSON_RECORD(hm::Replayability, "Replayability",
                gax_json::field("total_events", &hm::Replayability::total_events).defaulted(),
                gax_json::field("state_effects_captured", &hm::Replayability::state_effects_captured).defaulted())
GAX_JSON_RECORD(hm::HarnessMetrics, "HarnessMetrics",
                gax_json::field("trajectory_efficiency", &hm::HarnessMetrics::trajectory_efficiency).defaulted(),
                gax_json::field("verification_strength", &hm::HarnessMetrics::verification_strength).defaulted(),
                gax_json::field("recovery", &hm::HarnessMetrics::recovery).defaulted(),
                gax_json::field("state_consistency", &hm::HarnessMetrics::state_consistency).defaulted(),
                gax_json::field("safety", &hm::HarnessMetrics::safety).defaulted(),
                gax_json::field("replayability", &hm::HarnessMetrics::replayability).defaulted(),
                gax_json::field("parse_errors", &hm::HarnessMetrics::parse_errors).defaulted(),
                gax_json::field("task_pass_rate", &hm::HarnessMetrics::task_pass_rate),
                gax_json::field("task_pass_denominator", &hm::HarnessMetrics::task_pass_denominator),
                gax_json::field("tasks_unrunnable", &hm::HarnessMetrics::tasks_unrunnable))
