#include "gax_memory/distill.hpp"

#include "gax_ir/actions.hpp"
#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_memory/json_extract.hpp"

using MapOfValues = std::map<std::string, gax_json::Value>;

GAX_JSON_RECORD(gax_memory::TraceEvent, "TraceEvent", gax_json::field("kind", &gax_memory::TraceEvent::kind),
                gax_json::field("action_id", &gax_memory::TraceEvent::action_id).write_null(),
                gax_json::field("tool", &gax_memory::TraceEvent::tool).write_null(),
                gax_json::field("data", &gax_memory::TraceEvent::data),
                gax_json::field("duration_ms", &gax_memory::TraceEvent::duration_ms),
                gax_json::field("state_before", &gax_memory::TraceEvent::state_before),
                gax_json::field("state_after", &gax_memory::TraceEvent::state_after),
                gax_json::field("reward", &gax_memory::TraceEvent::reward))

GAX_JSON_RECORD(gax_memory::DistilledSkill, "DistilledSkill",
                gax_json::field("name", &gax_memory::DistilledSkill::name),
                gax_json::field("description", &gax_memory::DistilledSkill::description),
                gax_json::field("when_to_apply", &gax_memory::DistilledSkill::when_to_apply),
                gax_json::field("scope", &gax_memory::DistilledSkill::scope),
                gax_json::field("source", &gax_memory::DistilledSkill::source),
                gax_json::field("domain", &gax_memory::DistilledSkill::domain),
                gax_json::field("trigger", &gax_memory::DistilledSkill::trigger),
                gax_json::field("code", &gax_memory::DistilledSkill::code).defaulted())

namespace gax_memory {

TraceEvent trace_event_from_result(const gax_ir::ActionResult& result, std::optional<std::string> tool,
                                   std::optional<std::map<std::string, gax_json::Value>> state_before) {
  TraceEvent e;
  switch (result.status) {
    case gax_ir::ActionStatus::succeeded:
      e.kind = "action_succeeded";
      e.reward = 1.0;
      break;
    case gax_ir::ActionStatus::failed:
      e.kind = "action_failed";
      e.reward = 0.0;
      break;
    case gax_ir::ActionStatus::rejected:
      e.kind = "action_rejected";
      e.reward = 0.0;
      break;
    case gax_ir::ActionStatus::skipped: e.kind = "action_skipped"; break;
    case gax_ir::ActionStatus::executing:
    case gax_ir::ActionStatus::proposed:
    case gax_ir::ActionStatus::validated: e.kind = "unknown"; break;
  }
  e.action_id = result.action_id;
  e.tool = std::move(tool);
  gax_json::Object data;
  if (result.error) data["error"] = *result.error;
  e.data = std::move(data);
  e.duration_ms = result.duration_ms;
  e.state_before = std::move(state_before);
  if (!result.state_changes.empty()) e.state_after = result.state_changes;
  return e;
}

PartitionedTrace partition_trace(const std::vector<TraceEvent>& events) {
  PartitionedTrace out;
  for (const TraceEvent& e : events) {
    if (e.kind == "action_succeeded")
      out.successes.emplace_back(e);
    else if (e.kind == "action_failed" || e.kind == "action_rejected" || e.kind == "policy_violation")
      out.failures.emplace_back(e);
  }
  return out;
}

namespace {

std::string_view or_unknown(const std::optional<std::string>& s) { return s ? std::string_view(*s) : "?"; }

std::string event_lines(const TraceRefs& events, bool with_error) {
  std::string out;
  bool first = true;
  for (const TraceEvent& e : events) {
    if (!first) out.push_back('\n');
    first = false;
    out += "- [";
    out += or_unknown(e.action_id);
    out += "] tool=";
    out += or_unknown(e.tool);
    if (with_error) {
      out += ", error=";
      if (const auto* obj = e.data.if_object()) {
        if (const auto* err = obj->if_contains("error"); err && err->is_string()) out += err->as_string();
      }
    }
    out += ", data=";
    out += gax_json::write(e.data);
  }
  return out;
}

// The JSON skeleton both prompts show the model; only the example texts differ.
void skeleton(std::string& out, std::string_view name, std::string_view description, std::string_view when,
              std::string_view source) {
  out += "```json\n[\n  {\n";
  out += "    \"name\": \"";
  out += name;
  out += "\",\n    \"description\": \"";
  out += description;
  out += "\",\n    \"when_to_apply\": \"";
  out += when;
  out += "\",\n    \"scope\": \"global\" or {\"domain\": \"domain_name\"},\n";
  out += "    \"source\": \"";
  out += source;
  out += "\",\n    \"domain\": \"\",\n";
  out += "    \"trigger\": {\"persona\": \"\", \"url_pattern\": \"\", \"task_keywords\": []},\n";
  out += "    \"code\": \"\"\n  }\n]\n```\n\nOutput ONLY the JSON array, no other text.";
}

}  // namespace

std::string success_distillation_prompt(const TraceRefs& successes) {
  std::string out = "Analyze this successful execution trace and extract reusable skills.\n\n## Trace\n";
  out += event_lines(successes, false);
  out +=
      "\n\n## Instructions\n"
      "Extract 1-3 skills from this successful execution. For each skill, identify:\n"
      "1. The critical decision point or pattern that led to success\n"
      "2. A generalizable principle (not specific to this exact task)\n"
      "3. When this skill should be applied\n\n"
      "Output a JSON array of skills:\n";
  skeleton(out, "short_descriptive_name", "The principle or strategy (1-2 sentences)",
           "Condition when this skill is useful", "success");
  return out;
}

std::string failure_distillation_prompt(const TraceRefs& failures) {
  std::string out = "Analyze this failed execution trace and extract preventive skills.\n\n## Failed Actions\n";
  out += event_lines(failures, true);
  out +=
      "\n\n## Instructions\n"
      "For each failure pattern, identify:\n"
      "1. The failure point and what went wrong\n"
      "2. The flawed reasoning that led to the failure\n"
      "3. The correct approach that should have been taken\n"
      "4. A preventive principle to avoid this in the future\n\n"
      "Output a JSON array of failure-lesson skills:\n";
  skeleton(out, "prevent_descriptive_name", "Preventive principle (1-2 sentences)",
           "Condition when this lesson applies", "failure");
  return out;
}

std::vector<DistilledSkill> parse_skills(std::string_view text) {
  const auto extracted = gax_memory::extract_json_array(text);
  const std::string_view body = extracted ? std::string_view(*extracted) : text;
  // The model wrote the JSON: a lone surrogate escape in it reads as U+FFFD, the skills kept.
  auto skills = gax_json::from_peer_str<std::vector<DistilledSkill>>(body);
  if (!skills) return {};
  return std::move(*skills);
}

}  // namespace gax_memory
