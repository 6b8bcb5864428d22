// Capability sets: how many actions a proposal may hold, which tools it may call and which state
// keys it may read or write. Names and keys compare exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace gax_engine::capabilities {

struct CapabilitySet {
  std::optional<std::uint32_t> max_proposal_actions;
  std::set<std::string, std::less<>> allowed_tools;       // empty: every tool
  std::set<std::string, std::less<>> denied_tools;        // wins over allowed_tools
  std::set<std::string, std::less<>> allowed_state_keys;  // empty: every key

  bool tool_allowed(std::string_view tool) const;
  bool state_key_allowed(std::string_view key) const;
};

}  // namespace gax_engine::capabilities
