// The action validator: checks one action before it runs (its tool and compensation tool are
// registered, its parameters satisfy the tool's JSON Schema, its preconditions hold, the state keys
// it depends on exist) and collects every problem instead of stopping at the first.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_ir/precondition.hpp"

namespace gax_validator {

struct ValidationError {
  std::string action_id;
  std::string message;
};

// No errors means the action is valid.
struct ValidationResult {
  std::string action_id;
  std::vector<ValidationError> errors;
  bool is_valid() const { return errors.empty(); }
};

// The schema registered for a tool name, or null.
using ToolLookup = std::function<const gax_ir::ToolSchema*(std::string_view)>;

// Never fails; only reads the action, the state and the tools. The state store serves as the view.
ValidationResult validate_action(const gax_ir::Action& action, const gax_ir::StateView& state, const ToolLookup& tools);

template <class Map>
ValidationResult validate_action(const gax_ir::Action& action, const gax_ir::StateView& state, const Map& tools) {
  return validate_action(action, state, ToolLookup([&tools](std::string_view name) -> const gax_ir::ToolSchema* {
                           auto it = tools.find(std::string(name));
                           return it == tools.end() ? nullptr : &it->second;
                         }));
}

}  // namespace gax_validator
