// Records of skill distillation: trace events and the skills a model proposes.
#pragma once

#include "gax_json/value.hpp"
#include "gax_roderor/skill.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gax_roderor {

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

// The first JSON array of the reply (else the whole reply) read as skills; any error gives none.
std::vector<DistilledSkill> parse_skills(std::string_view text);

}  // namespace gax_roderor

GAX_JSON_DECLARE(gax_roderor::TraceEvent)
GAX_JSON_DECLARE(gax_roderor::DistilledSkill)
