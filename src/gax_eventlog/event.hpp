// Events of the run log: the record, its 53 kinds, usage accessors and JSON Lines reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_json/value.hpp"

namespace gax_eventlog {

enum class EventKind : std::uint8_t {
  run_started,
  run_cancellation_requested,
  run_cancellation_result,
  proposal_received,
  proposal_completed,
  action_validated,
  action_rejected,
  action_executing,
  action_succeeded,
  action_failed,
  action_skipped,
  action_retrying,
  action_deduplicated,
  policy_violation,
  state_changed,
  state_snapshot,
  state_committed,
  state_rollback,
  skill_distilled,
  skill_evolved,
  skill_deprecated,
  evolution_triggered,
  candidate_promoted,
  candidate_rejected,
  consolidated,
  proactive_memory_maintained,
  proactive_memory_intervention,
  replan_attempted,
  replan_proposal_received,
  replan_rejected,
  replan_exhausted,
  voice_fast_turn_started,
  voice_fast_turn_ended,
  voice_sidecar_resolved,
  voice_sidecar_failed,
  voice_sidecar_timed_out,
  voice_turn_cancelled,
  voice_bridge_played,
  gate_accepted,
  gate_rejected,
  model_fallback,
  session_scope,
  permission_decision,
  approval_recorded,
  branch_decision,
  alternative_rejected,
  inference_metered,
  transaction_conflict,
  admission_gate_decision,
  tool_receipt_hallucination,
  goal_evaluated,
  turn_completed,
  run_completed,
};

inline constexpr std::size_t kEventKindCount = 53;

// The snake_case name of a kind ("proposal_received").
std::string_view event_kind_name(EventKind kind);
std::optional<EventKind> event_kind_from_name(std::string_view name);

// Details of an event. Sorted by key bytes, which the hash chain needs anyway.
using EventData = std::map<std::string, gax_json::Value>;

// The measured quantities of an event; they travel as entries of its details.
struct EventUsage {
  std::optional<double> duration_ms;
  std::optional<std::uint64_t> tokens_in;
  std::optional<std::uint64_t> tokens_out;
  std::optional<double> cost_usd;
};

struct Event {
  EventKind kind = EventKind::run_started;
  std::optional<std::string> run_id;
  std::optional<std::string> client_id;
  std::optional<std::string> policy_session_id;
  std::optional<std::string> action_id;
  std::optional<std::string> proposal_id;
  EventData data;
  gax_base::Timestamp timestamp{};
  std::optional<std::string> prev_hash;
  std::optional<std::string> hash;

  // "duration_ms" / "cost_usd" of the details when it is a JSON number of any form.
  std::optional<double> duration_ms() const;
  std::optional<double> cost_usd() const;
  // The four usage entries; token counts only when they are non-negative JSON integers.
  EventUsage metrics() const;
};

// Events read from JSON Lines text: lines split at "\n" (a "\r" before it belongs to the break),
// blank lines skipped uncounted, lines that fail to read counted in parse_errors and dropped.
struct EventLines {
  std::vector<Event> events;
  std::uint64_t parse_errors = 0;
};
EventLines read_event_lines(std::string_view text);

// True when the text holds only Unicode white space.
bool is_blank_line(std::string_view line);

}  // namespace gax_eventlog

GAX_JSON_DECLARE(gax_eventlog::EventKind)
GAX_JSON_DECLARE(gax_eventlog::Event)
