// Whether an action's effect can be undone, and how.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "gax_ir/value_map.hpp"
#include "gax_json/value.hpp"

namespace gax_ir {
inline namespace reversibility {

enum class Reversibility { reversible, compensable, irreversible };

// "reversible", "compensable", "irreversible".
std::string_view to_string(Reversibility r);

// Undo by calling a tool with the given parameters ("type": "tool").
struct ToolCompensation {
  std::string tool;
  ValueMap parameters;
  bool operator==(const ToolCompensation&) const = default;
};

// Undo by running another action of the same proposal ("type": "action_ref").
struct ActionRefCompensation {
  std::string action_id;
  bool operator==(const ActionRefCompensation&) const = default;
};

// Tagged in JSON by the member "type".
using Compensation = std::variant<ToolCompensation, ActionRefCompensation>;

}  // namespace reversibility
}  // namespace gax_ir

GAX_JSON_DECLARE(gax_ir::Reversibility)
GAX_JSON_DECLARE(gax_ir::ToolCompensation)
GAX_JSON_DECLARE(gax_ir::ActionRefCompensation)
GAX_JSON_DECLARE(gax_ir::Compensation)
