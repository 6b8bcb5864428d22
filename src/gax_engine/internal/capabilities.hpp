// Capability sets: what the proposals of one runtime may do. How many actions a proposal may
// hold, which tools its actions may call, and which state keys they may read or write, including
// the keys a host tool reports in its state changes. Names and keys compare byte for byte; there
// are no patterns. An empty allow set restricts nothing; the deny set wins over the allow set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "gax_ir/actions.hpp"

namespace gax_engine::capabilities {

struct CapabilitySet {
  std::optional<std::uint32_t> max_proposal_actions;
  std::set<std::string, std::less<>> allowed_tools;
  std::set<std::string, std::less<>> denied_tools;
  std::set<std::string, std::less<>> allowed_state_keys;

  bool tool_allowed(std::string_view tool) const;
  bool state_key_allowed(std::string_view key) const;
};

// The per-action check: a tool call's tool, and the text "key" parameter of a state read or write.
// "capability denied: tool '{tool}' not allowed" or "capability denied: state key '{key}' not
// allowed"; nothing when the action passes (a tool call without a tool, a key that is absent or
// not a string, and assertions pass).
std::optional<std::string> action_denial(const CapabilitySet& caps, const gax_ir::Action& action);

// Every key a host tool reports in its state changes must be allowed before any is written: the
// first denied key (in key order) as "capability denied: state key '{key}' not allowed".
std::optional<std::string> state_changes_denial(const CapabilitySet& caps, const gax_ir::ValueMap& state_changes);

// "capability denied: proposal has {n} actions, max allowed is {m}" when n > m.
std::optional<std::string> proposal_size_denial(const CapabilitySet& caps, std::size_t action_count);

}  // namespace gax_engine::capabilities
