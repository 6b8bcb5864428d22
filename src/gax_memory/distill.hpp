// Records of skill distillation: trace events and the skills a model proposes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_json/value.hpp"
#include "gax_memory/skill.hpp"

namespace gax_ir {
inline namespace actions {
struct ActionResult;
}
}  // namespace gax_ir

namespace gax_memory {

// One event of an execution trace.
struct TraceEvent {
  std::string kind;
  std::optional<std::string> action_id;
  std::optional<std::string> tool;
  gax_json::Value data;
  std::optional<double> duration_ms;
  std::optional<std::map<std::string, gax_json::Value>> state_before;
  std::optional<std::map<std::string, gax_json::Value>> state_after;
  std::optional<double> reward;
};

// One skill read from a model's reply.
struct DistilledSkill {
  std::string name;
  std::string description;
  std::string when_to_apply;
  SkillScope scope;
  std::string source;
  std::string domain;
  SkillTrigger trigger;
  std::string code;
  bool operator==(const DistilledSkill&) const = default;
};

// The event the runtime records for one action result: kind and reward by status, the error (if
// any) under "error" in data, the result's state changes (when any) as state_after.
TraceEvent trace_event_from_result(const gax_ir::ActionResult& result, std::optional<std::string> tool,
                                   std::optional<std::map<std::string, gax_json::Value>> state_before);

using TraceRefs = std::vector<std::reference_wrapper<const TraceEvent>>;

struct PartitionedTrace {
  TraceRefs successes;  // "action_succeeded"
  TraceRefs failures;   // "action_failed", "action_rejected", "policy_violation"
};

// Splits a trace in input order; every other kind goes to neither list.
PartitionedTrace partition_trace(const std::vector<TraceEvent>& events);

// The fixed model-facing prompts asking for reusable skills and for preventive lessons.
std::string success_distillation_prompt(const TraceRefs& successes);
std::string failure_distillation_prompt(const TraceRefs& failures);

// The first JSON array of the reply (else the whole reply) read as skills; any error gives none.
std::vector<DistilledSkill> parse_skills(std::string_view text);

}  // namespace gax_memory

GAX_JSON_DECLARE(gax_memory::TraceEvent)
GAX_JSON_DECLARE(gax_memory::DistilledSkill)
