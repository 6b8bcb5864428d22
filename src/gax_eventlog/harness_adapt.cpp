#include "gax_eventlog/harness_adapt.hpp"

#include <algorithm>
#include <map>

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_eventlog::harness_adapt {

namespace {

// A tally per key with the first non-empty error text seen for it.
struct Tally {
  std::uint64_t count = 0;
  std::string error;
};

bool data_bool(const Event& e, const char* key, bool want) {
  auto it = e.data.find(key);
  return it != e.data.end() && it->second.is_bool() && it->second.get_bool() == want;
}

bool data_string_is(const Event& e, const char* key, std::string_view want) {
  auto it = e.data.find(key);
  return it != e.data.end() && it->second.is_string() && it->second.get_string() == want;
}

bool is_structural(std::string_view error) {
  // Full lower-casing: a compatibility letter such as the Kelvin sign must not hide a needle.
  const std::string lower = gax_base::to_lower(error);
  for (std::string_view needle : {"no tool", "not registered", "param", "schema", "required", "type mismatch",
                                  "invalid argument", "unknown tool"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

constexpr std::string_view kTextA =
    "recurring ungrounded completion \u2014 gate termination on tool-receipt/exit-code ground truth (not the model's "
    "summary), or require a deterministic `--until` check so a false-completion cannot end the run";
constexpr std::string_view kTextB =
    "recurring turn-cap exhaustion \u2014 set a no_progress_turns bound so a non-progressing run is cut off early, and "
    "surface 'capped' distinctly from a real finish";
constexpr std::string_view kTextC =
    "recurring truncated completion accepted as done \u2014 detect stop_reason==length/thinking_truncated and continue "
    "the turn (prompt the model to finish / raise per-turn max_tokens) instead of treating a cut-off empty answer as "
    "success";
constexpr std::string_view kTextD =
    "recurring stall on repeated non-progressing actions \u2014 strengthen the no-progress detector (args-hash / state "
    "digest, not an exact tool-call signature)";

}  // namespace

std::string error_text(const Event& event) {
  std::string out;
  for (const char* key : {"error", "message", "reason", "trajectory_persist_error"}) {
    auto it = event.data.find(key);
    if (it == event.data.end() || !it->second.is_string()) continue;
    if (!out.empty()) out.append("; ");
    out.append(it->second.get_string().data(), it->second.get_string().size());
  }
  return out;
}

AdaptationReport diagnose(const std::vector<Event>& events, std::uint64_t min_occurrences) {
  std::map<std::string, Tally> rejections, failures, retries, exhaustions;
  std::uint64_t ungrounded = 0;
  std::map<std::string, std::uint64_t> outcomes;
  for (const Event& e : events) {
    switch (e.kind) {
      case EventKind::action_rejected:
        if (e.action_id) ++rejections[*e.action_id].count;
        break;
      case EventKind::action_failed:
        if (e.action_id) {
          Tally& t = failures[*e.action_id];
          ++t.count;
          if (t.error.empty()) t.error = error_text(e);
        }
        break;
      case EventKind::action_retrying:
        if (e.action_id) ++retries[*e.action_id].count;
        break;
      case EventKind::replan_exhausted: {
        Tally& t = exhaustions[e.proposal_id.value_or("unknown")];
        ++t.count;
        if (t.error.empty()) t.error = error_text(e);
        break;
      }
      case EventKind::goal_evaluated:
        if (data_bool(e, "met", true) && data_bool(e, "grounded", false)) ++ungrounded;
        break;
      case EventKind::turn_completed:
        if (data_bool(e, "was_truncated", true)) {
          ++outcomes["truncated_completion"];
        } else if (data_string_is(e, "decision", "stalled")) {
          ++outcomes["stalled"];
        } else if (data_string_is(e, "decision", "max_turns")) {
          ++outcomes["max_turns"];
        }
        break;
      default: break;
    }
  }

  const std::uint64_t threshold = min_occurrences == 0 ? 1 : min_occurrences;
  std::vector<HarnessIntervention> out;
  auto add = [&](InterventionLayer layer, std::string target, std::string trigger, std::string text,
                 std::uint64_t count) {
    out.push_back({layer, std::move(target), std::move(trigger), std::move(text), count});
  };
  auto times = [](std::uint64_t n) { return std::to_string(n) + "\u00d7"; };

  for (const auto& [id, t] : rejections) {
    if (t.count < threshold) continue;
    add(InterventionLayer::environment_contract, id, "action '" + id + "' rejected before execution " + times(t.count),
        "calibrate the tool contract/permission for '" + id +
            "' so the model stops proposing a disallowed or ill-formed call (clarify the description/constraints up "
            "front)",
        t.count);
  }
  for (const auto& [id, t] : failures) {
    if (t.count < threshold) continue;
    std::string trigger = "action '" + id + "' failed " + times(t.count);
    if (is_structural(t.error)) {
      add(InterventionLayer::action_realization, id, std::move(trigger),
          "add an action-realization fixup for '" + id +
              "' (normalize params / tool name) \u2014 recurring structural error: " + t.error,
          t.count);
    } else {
      add(InterventionLayer::trajectory_regulation, id, std::move(trigger),
          "add a recovery/circuit-breaker for '" + id + "' \u2014 it fails at runtime repeatedly" +
              (t.error.empty() ? std::string() : ": " + t.error),
          t.count);
    }
  }
  for (const auto& [id, t] : retries) {
    if (t.count < threshold) continue;
    add(InterventionLayer::trajectory_regulation, id, "action '" + id + "' retried " + times(t.count),
        "cap retries for '" + id + "' and route to replan/alternative instead of thrashing", t.count);
  }
  for (const auto& [key, t] : exhaustions) {
    if (t.count < threshold) continue;
    add(InterventionLayer::trajectory_regulation, "proposal:" + key,
        "replanning exhausted " + times(t.count) + " for proposal '" + key + "'",
        "revisit the goal/contract or seed a procedural skill \u2014 replanning repeatedly gives up" +
            (t.error.empty() ? std::string() : " (" + t.error + ")"),
        t.count);
  }
  if (ungrounded >= threshold) {
    add(InterventionLayer::trajectory_regulation, "completion-claim",
        "agent reported completion but the runtime could not ground it " + times(ungrounded), std::string(kTextA),
        ungrounded);
  }
  for (auto [name, text] :
       {std::pair{"max_turns", kTextB}, std::pair{"truncated_completion", kTextC}, std::pair{"stalled", kTextD}}) {
    auto it = outcomes.find(name);
    if (it == outcomes.end() || it->second < threshold) continue;
    add(InterventionLayer::trajectory_regulation, std::string("turn-completion:") + name,
        std::string("assistant loop terminated as '") + name + "' " + times(it->second), std::string(text), it->second);
  }

  std::stable_sort(out.begin(), out.end(), [](const HarnessIntervention& a, const HarnessIntervention& b) {
    if (a.evidence_count != b.evidence_count) return a.evidence_count > b.evidence_count;
    return a.target < b.target;
  });
  return AdaptationReport{std::move(out), 0};
}

AdaptationReport diagnose_from_jsonl(std::string_view text, std::uint64_t min_occurrences) {
  EventLines lines = read_event_lines(text);
  AdaptationReport r = diagnose(lines.events, min_occurrences);
  r.parse_errors = lines.parse_errors;
  return r;
}

}  // namespace gax_eventlog::harness_adapt

namespace ha = gax_eventlog::harness_adapt;

GAX_JSON_ENUM(ha::InterventionLayer, "InterventionLayer",
              (ha::InterventionLayer::environment_contract, "environment_contract"),
              (ha::InterventionLayer::action_realization, "action_realization"),
              (ha::InterventionLayer::trajectory_regulation, "trajectory_regulation"),
              (ha::InterventionLayer::procedural_skill, "procedural_skill"))
GAX_JSON_RECORD(ha::HarnessIntervention, "HarnessIntervention",
                gax_json::field("layer", &ha::HarnessIntervention::layer),
                gax_json::field("target", &ha::HarnessIntervention::target),
                gax_json::field("trigger", &ha::HarnessIntervention::trigger),
                gax_json::field("intervention", &ha::HarnessIntervention::intervention),
                gax_json::field("evidence_count", &ha::HarnessIntervention::evidence_count))
GAX_JSON_RECORD(ha::AdaptationReport, "AdaptationReport",
                gax_json::field("interventions", &ha::AdaptationReport::interventions),
                gax_json::field("parse_errors", &ha::AdaptationReport::parse_errors))
