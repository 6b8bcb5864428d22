// The runtime's diagnostic spans and records on the "gax_engine::executor" log target: a span
// gives the records written inside it their context, as in
//   proposal.execute{proposal_id=p1 action_count=2}:action.process{action_id=a ...}: action completed ...
// Everything here is formatted only when INFO is enabled for the target.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gax_engine/runtime.hpp"

namespace gax_engine::executor::diagnostics {

// True when INFO records of the target are written.
bool info_enabled();

// A span named `name` with its fields (already formatted "k=v k=v"), inside `parent` when that
// is active. Callers check info_enabled() first, so that fields are formatted only then.
LogSpan open_span(const LogSpan* parent, std::string_view name, std::string_view fields);
// Writes "{context}: {message}" at INFO; nothing for an inactive span.
void record(const LogSpan& span, std::string_view message);
// A field value as it appears in a record: control characters, '\\' and the characters that
// frame fields (' ', '{', '}', '=') escaped, so text from a proposal cannot forge a record.
std::string field(std::string_view value);

}  // namespace gax_engine::executor::diagnostics
