// The stable text identity of what an action does: "{type}|{tool or -}|{sorted compact parameters}".
// Approval decisions are stored under it, so it must be the same in every process.
#pragma once

#include <string>

#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_policy::permission {

// A deep copy with object members in ascending byte order at every depth; arrays keep their order.
gax_json::Value canonical_json(const gax_json::Value& value);

// Independent of the action's id, read/write sets, preconditions, metadata and parameter order.
std::string action_fingerprint(const gax_ir::Action& action);

}  // namespace gax_policy::permission
