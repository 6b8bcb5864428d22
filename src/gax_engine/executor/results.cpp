#include "gax_engine/executor/internal/results.hpp"

#include <array>

#include "gax_base/time.hpp"
#include "gax_base/unicode.hpp"

namespace gax_engine::executor {
namespace {

gax_ir::ActionResult bare_result(std::string_view action_id, gax_ir::ActionStatus status,
                                 std::optional<std::string> error, gax_base::Timestamp at) {
  gax_ir::ActionResult r;
  r.action_id = std::string(action_id);
  r.status = status;
  r.error = std::move(error);
  r.timestamp = at;
  return r;
}

}  // namespace

gax_ir::ActionResult skipped_result(std::string_view action_id, std::string_view reason, gax_base::Timestamp at) {
  return bare_result(action_id, gax_ir::ActionStatus::skipped, std::string(reason), at);
}

gax_ir::ActionResult canceled_result(std::string_view action_id, std::string_view reason, gax_base::Timestamp at) {
  return bare_result(action_id, gax_ir::ActionStatus::skipped, "canceled: " + std::string(reason), at);
}

gax_ir::ActionResult rejected_result(std::string_view action_id, std::optional<std::string> error,
                                     gax_base::Timestamp at) {
  return bare_result(action_id, gax_ir::ActionStatus::rejected, std::move(error), at);
}

std::string_view action_error_class(const gax_ir::Action& action, std::string_view message, bool timed_out) {
  const std::string m = gax_base::ascii_lower(message);
  if (timed_out || m.find("callback timed out") != std::string::npos) return "timeout";
  if (m.starts_with("denied by policy:") || m.starts_with("rejected by policy:")) return "rejected_by_policy";
  static constexpr std::array<std::string_view, 7> kValidation = {
      "jcs/i-json validation",
      "output validation:",
      "invalid return json schema",
      "must return exact envelope {output,state_changes}",
      "state_changes must be an object",
      "state_changes keys do not match",
      "state_changes serialization failed",
  };
  for (auto needle : kValidation) {
    if (m.find(needle) != std::string::npos) return "validation";
  }
  return action.tool ? "tool_error" : "unknown";
}

EventData action_outcome_data(std::string_view stage, std::string_view reason, bool attempted,
                              std::optional<std::uint32_t> attempt) {
  EventData d;
  d.emplace("stage", gax_json::Value(stage));
  d.emplace("reason", gax_json::Value(reason));
  d.emplace("attempted", gax_json::Value(attempted));
  if (attempt) d.emplace("attempt", gax_json::Value(static_cast<std::uint64_t>(*attempt)));
  return d;
}

void insert_action_outcome_signal(EventData& data, const gax_ir::Action& action, std::string_view params_digest,
                                  std::optional<std::string_view> error_class) {
  data.insert_or_assign("params_digest", gax_json::Value(params_digest));
  gax_json::Object effects;
  for (const auto& [k, v] : action.expected_effects) effects.emplace(k, v);
  data.insert_or_assign("expected_effects", gax_json::Value(std::move(effects)));
  if (error_class) data.insert_or_assign("error_class", gax_json::Value(*error_class));
}

std::string_view tool_source_name(std::optional<gax_ir::ToolSourceKind> source) {
  if (!source) return "user_defined";
  return gax_ir::to_string(*source);
}

void insert_tool_event_provenance(EventData& data, const gax_ir::Action& action,
                                  std::optional<gax_ir::ToolSourceKind> source) {
  if (!action.tool) return;
  data.insert_or_assign("tool", gax_json::Value(*action.tool));
  data.insert_or_assign("tool_source", gax_json::Value(tool_source_name(source)));
}

}  // namespace gax_engine::executor
