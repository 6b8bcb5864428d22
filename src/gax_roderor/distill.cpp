#include "gax_roderor/distill.hpp"

#include "gax_ir/json_extract.hpp"
#include "gax_json/record.hpp"

using MapOfValues = std::map<std::string, gax_json::Value>;

GAX_JSON_RECORD(gax_roderor::TraceEvent, "TraceEvent", gax_json::field("kind", &gax_roderor::TraceEvent::kind),
                gax_json::field("action_id", &gax_roderor::TraceEvent::action_id).write_null(),
                gax_json::field("tool", &gax_roderor::TraceEvent::tool).write_null(),
                gax_json::field("data", &gax_roderor::TraceEvent::data),
                gax_json::field("duration_ms", &gax_roderor::TraceEvent::duration_ms),
                gax_json::field("state_before", &gax_roderor::TraceEvent::state_before),
                gax_json::field("state_after", &gax_roderor::TraceEvent::state_after),
                gax_json::field("reward", &gax_roderor::TraceEvent::reward))

GAX_JSON_RECORD(gax_roderor::DistilledSkill, "DistilledSkill",
                gax_json::field("name", &gax_roderor::DistilledSkill::name),
                gax_json::field("description", &gax_roderor::DistilledSkill::description),
                gax_json::field("when_to_apply", &gax_roderor::DistilledSkill::when_to_apply),
                gax_json::field("scope", &gax_roderor::DistilledSkill::scope),
                gax_json::field("source", &gax_roderor::DistilledSkill::source),
                gax_json::field("domain", &gax_roderor::DistilledSkill::domain),
                gax_json::field("trigger", &gax_roderor::DistilledSkill::trigger),
                gax_json::field("code", &gax_roderor::DistilledSkill::code).defaulted())

namespace gax_roderor {

std::vector<DistilledSkill> parse_skills(std::string_view text) {
  const auto extracted = gax_ir::extract_json_array(text);
  const std::string_view body = extracted ? std::string_view(*extracted) : text;
  auto skills = gax_json::from_str<std::vector<DistilledSkill>>(body);
  if (!skills) return {};
  return std::move(*skills);
}

}  // namespace gax_roderor
