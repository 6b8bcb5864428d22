// Results of actions that did not run to an output, the error classes of failures, and the shared
// shape of action event data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gax_base/time.hpp"
#include "gax_eventlog/event.hpp"
#include "gax_ir/actions.hpp"

namespace gax_engine::executor {

using gax_eventlog::EventData;

// Each result is stamped `at` (the runtime clock's UTC time when it is made).
gax_ir::ActionResult skipped_result(std::string_view action_id, std::string_view reason, gax_base::Timestamp at);
// Status skipped, error "canceled: {reason}".
gax_ir::ActionResult canceled_result(std::string_view action_id, std::string_view reason, gax_base::Timestamp at);
gax_ir::ActionResult rejected_result(std::string_view action_id, std::optional<std::string> error,
                                     gax_base::Timestamp at);

// "timeout", "rejected_by_policy", "validation", "tool_error" or "unknown".
std::string_view action_error_class(const gax_ir::Action& action, std::string_view message, bool timed_out);

// {"stage", "reason", "attempted"} and "attempt" when given.
EventData action_outcome_data(std::string_view stage, std::string_view reason, bool attempted,
                              std::optional<std::uint32_t> attempt);
// "params_digest", "expected_effects" and, when given, "error_class".
void insert_action_outcome_signal(EventData& data, const gax_ir::Action& action, std::string_view params_digest,
                                  std::optional<std::string_view> error_class);
// "tool" and "tool_source" when the action names a tool.
void insert_tool_event_provenance(EventData& data, const gax_ir::Action& action,
                                  std::optional<gax_ir::ToolSourceKind> source);
// The "tool_source" name of a source kind ("user_defined" when unknown).
std::string_view tool_source_name(std::optional<gax_ir::ToolSourceKind> source);

}  // namespace gax_engine::executor
