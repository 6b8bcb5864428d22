#include "gax_engine/internal/capabilities.hpp"

namespace gax_engine::capabilities {

bool CapabilitySet::tool_allowed(std::string_view tool) const {
  if (denied_tools.contains(tool)) return false;
  return allowed_tools.empty() || allowed_tools.contains(tool);
}

bool CapabilitySet::state_key_allowed(std::string_view key) const {
  return allowed_state_keys.empty() || allowed_state_keys.contains(key);
}

namespace {
std::string key_denied(std::string_view key) {
  return "capability denied: state key '" + std::string(key) + "' not allowed";
}
}  // namespace

std::optional<std::string> action_denial(const CapabilitySet& caps, const gax_ir::Action& action) {
  switch (action.type) {
    case gax_ir::ActionType::tool_call:
      if (action.tool && !caps.tool_allowed(*action.tool)) {
        return "capability denied: tool '" + *action.tool + "' not allowed";
      }
      return std::nullopt;
    case gax_ir::ActionType::state_write:
    case gax_ir::ActionType::state_read: {
      auto it = action.parameters.find("key");
      if (it == action.parameters.end() || !it->second.is_string()) return std::nullopt;
      const std::string_view key(it->second.get_string());
      if (!caps.state_key_allowed(key)) return key_denied(key);
      return std::nullopt;
    }
    case gax_ir::ActionType::assertion: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> state_changes_denial(const CapabilitySet& caps, const gax_ir::ValueMap& state_changes) {
  for (const auto& [key, value] : state_changes) {
    if (!caps.state_key_allowed(key)) return key_denied(key);
  }
  return std::nullopt;
}

std::optional<std::string> proposal_size_denial(const CapabilitySet& caps, std::size_t action_count) {
  if (!caps.max_proposal_actions || action_count <= *caps.max_proposal_actions) return std::nullopt;
  return "capability denied: proposal has " + std::to_string(action_count) + " actions, max allowed is " +
         std::to_string(*caps.max_proposal_actions);
}

}  // namespace gax_engine::capabilities
