#include "gax_eventlog/event.hpp"

#include <array>
#include <stdexcept>

#include "gax_base/time.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_eventlog {

namespace {

constexpr std::array<std::string_view, kEventKindCount> kKindNames = {
    "run_started",
    "run_cancellation_requested",
    "run_cancellation_result",
    "proposal_received",
    "proposal_completed",
    "action_validated",
    "action_rejected",
    "action_executing",
    "action_succeeded",
    "action_failed",
    "action_skipped",
    "action_retrying",
    "action_deduplicated",
    "policy_violation",
    "state_changed",
    "state_snapshot",
    "state_committed",
    "state_rollback",
    "skill_distilled",
    "skill_evolved",
    "skill_deprecated",
    "evolution_triggered",
    "candidate_promoted",
    "candidate_rejected",
    "consolidated",
    "proactive_memory_maintained",
    "proactive_memory_intervention",
    "replan_attempted",
    "replan_proposal_received",
    "replan_rejected",
    "replan_exhausted",
    "voice_fast_turn_started",
    "voice_fast_turn_ended",
    "voice_sidecar_resolved",
    "voice_sidecar_failed",
    "voice_sidecar_timed_out",
    "voice_turn_cancelled",
    "voice_bridge_played",
    "gate_accepted",
    "gate_rejected",
    "model_fallback",
    "session_scope",
    "permission_decision",
    "approval_recorded",
    "branch_decision",
    "alternative_rejected",
    "inference_metered",
    "transaction_conflict",
    "admission_gate_decision",
    "tool_receipt_hallucination",
    "goal_evaluated",
    "turn_completed",
    "run_completed",
};

std::optional<double> number_entry(const EventData& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  const gax_json::Value& v = it->second;
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

std::optional<std::uint64_t> count_entry(const EventData& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  const gax_json::Value& v = it->second;
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

}  // namespace

EventData::EventData(std::initializer_list<std::pair<const std::string, gax_json::Value>> items) {
  entries_.reserve(items.size());
  for (const auto& [k, v] : items) emplace(k, v);
}

gax_json::Value& EventData::at(std::string_view key) {
  auto it = find(key);
  if (it == entries_.end()) throw std::out_of_range("EventData::at: no entry " + std::string(key));
  return it->second;
}

const gax_json::Value& EventData::at(std::string_view key) const {
  auto it = find(key);
  if (it == entries_.end()) throw std::out_of_range("EventData::at: no entry " + std::string(key));
  return it->second;
}

std::string_view event_kind_name(EventKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<EventKind> event_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<EventKind>(i);
  }
  return std::nullopt;
}

std::optional<double> Event::duration_ms() const { return number_entry(data, "duration_ms"); }
std::optional<double> Event::cost_usd() const { return number_entry(data, "cost_usd"); }

EventUsage Event::metrics() const {
  return EventUsage{
      .duration_ms = duration_ms(),
      .tokens_in = count_entry(data, "tokens_in"),
      .tokens_out = count_entry(data, "tokens_out"),
      .cost_usd = cost_usd(),
  };
}

bool is_blank_line(std::string_view line) { return gax_base::is_blank(line); }

EventLines read_event_lines(std::string_view text) {
  EventLines out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = (end == std::string_view::npos) ? text.substr(start) : text.substr(start, end - start);
    start = (end == std::string_view::npos) ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank_line(line)) continue;
    auto ev = gax_json::from_str<Event>(line);
    if (ev) {
      out.events.push_back(std::move(*ev));
    } else {
      ++out.parse_errors;
    }
  }
  return out;
}

}  // namespace gax_eventlog

GAX_JSON_ENUM(gax_eventlog::EventKind, "EventKind", (gax_eventlog::EventKind::run_started, "run_started"),
              (gax_eventlog::EventKind::run_cancellation_requested, "run_cancellation_requested"),
              (gax_eventlog::EventKind::run_cancellation_result, "run_cancellation_result"),
              (gax_eventlog::EventKind::proposal_received, "proposal_received"),
              (gax_eventlog::EventKind::proposal_completed, "proposal_completed"),
              (gax_eventlog::EventKind::action_validated, "action_validated"),
              (gax_eventlog::EventKind::action_rejected, "action_rejected"),
              (gax_eventlog::EventKind::action_executing, "action_executing"),
              (gax_eventlog::EventKind::action_succeeded, "action_succeeded"),
              (gax_eventlog::EventKind::action_failed, "action_failed"),
              (gax_eventlog::EventKind::action_skipped, "action_skipped"),
              (gax_eventlog::EventKind::action_retrying, "action_retrying"),
              (gax_eventlog::EventKind::action_deduplicated, "action_deduplicated"),
              (gax_eventlog::EventKind::policy_violation, "policy_violation"),
              (gax_eventlog::EventKind::state_changed, "state_changed"),
              (gax_eventlog::EventKind::state_snapshot, "state_snapshot"),
              (gax_eventlog::EventKind::state_committed, "state_committed"),
              (gax_eventlog::EventKind::state_rollback, "state_rollback"),
              (gax_eventlog::EventKind::skill_distilled, "skill_distilled"),
              (gax_eventlog::EventKind::skill_evolved, "skill_evolved"),
              (gax_eventlog::EventKind::skill_deprecated, "skill_deprecated"),
              (gax_eventlog::EventKind::evolution_triggered, "evolution_triggered"),
              (gax_eventlog::EventKind::candidate_promoted, "candidate_promoted"),
              (gax_eventlog::EventKind::candidate_rejected, "candidate_rejected"),
              (gax_eventlog::EventKind::consolidated, "consolidated"),
              (gax_eventlog::EventKind::proactive_memory_maintained, "proactive_memory_maintained"),
              (gax_eventlog::EventKind::proactive_memory_intervention, "proactive_memory_intervention"),
              (gax_eventlog::EventKind::replan_attempted, "replan_attempted"),
              (gax_eventlog::EventKind::replan_proposal_received, "replan_proposal_received"),
              (gax_eventlog::EventKind::replan_rejected, "replan_rejected"),
              (gax_eventlog::EventKind::replan_exhausted, "replan_exhausted"),
              (gax_eventlog::EventKind::voice_fast_turn_started, "voice_fast_turn_started"),
              (gax_eventlog::EventKind::voice_fast_turn_ended, "voice_fast_turn_ended"),
              (gax_eventlog::EventKind::voice_sidecar_resolved, "voice_sidecar_resolved"),
              (gax_eventlog::EventKind::voice_sidecar_failed, "voice_sidecar_failed"),
              (gax_eventlog::EventKind::voice_sidecar_timed_out, "voice_sidecar_timed_out"),
              (gax_eventlog::EventKind::voice_turn_cancelled, "voice_turn_cancelled"),
              (gax_eventlog::EventKind::voice_bridge_played, "voice_bridge_played"),
              (gax_eventlog::EventKind::gate_accepted, "gate_accepted"),
              (gax_eventlog::EventKind::gate_rejected, "gate_rejected"),
              (gax_eventlog::EventKind::model_fallback, "model_fallback"),
              (gax_eventlog::EventKind::session_scope, "session_scope"),
              (gax_eventlog::EventKind::permission_decision, "permission_decision"),
              (gax_eventlog::EventKind::approval_recorded, "approval_recorded"),
              (gax_eventlog::EventKind::branch_decision, "branch_decision"),
              (gax_eventlog::EventKind::alternative_rejected, "alternative_rejected"),
              (gax_eventlog::EventKind::inference_metered, "inference_metered"),
              (gax_eventlog::EventKind::transaction_conflict, "transaction_conflict"),
              (gax_eventlog::EventKind::admission_gate_decision, "admission_gate_decision"),
              (gax_eventlog::EventKind::tool_receipt_hallucination, "tool_receipt_hallucination"),
              (gax_eventlog::EventKind::goal_evaluated, "goal_evaluated"),
              (gax_eventlog::EventKind::turn_completed, "turn_completed"),
              (gax_eventlog::EventKind::run_completed, "run_completed"))

GAX_JSON_RECORD(gax_eventlog::Event, "Event", gax_json::field("kind", &gax_eventlog::Event::kind),
                gax_json::field("run_id", &gax_eventlog::Event::run_id),
                gax_json::field("client_id", &gax_eventlog::Event::client_id),
                gax_json::field("policy_session_id", &gax_eventlog::Event::policy_session_id),
                gax_json::field("action_id", &gax_eventlog::Event::action_id),
                gax_json::field("proposal_id", &gax_eventlog::Event::proposal_id),
                gax_json::field("data", &gax_eventlog::Event::data).defaulted(),
                gax_json::field("timestamp", &gax_eventlog::Event::timestamp).default_with(+[] {
                  return gax_base::now_utc();
                }),
                gax_json::field("prev_hash", &gax_eventlog::Event::prev_hash),
                gax_json::field("hash", &gax_eventlog::Event::hash))
