#include "gax_engine/internal/capabilities.hpp"

#include <gtest/gtest.h>

namespace gax_engine::capabilities {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace capabilities_cases {

using gax_ir::Action;
using gax_ir::ActionType;

CapabilitySet with(std::set<std::string, std::less<>> allowed, std::set<std::string, std::less<>> denied,
                   std::set<std::string, std::less<>> keys = {}) {
  CapabilitySet c;
  c.allowed_tools = std::move(allowed);
  c.denied_tools = std::move(denied);
  c.allowed_state_keys = std::move(keys);
  return c;
}

TEST(CapabilitySet, ToolAllowedTable) {
  struct Case {
    const char* name;
    CapabilitySet caps;
    const char* tool;
    bool allowed;
  };
  const Case cases[] = {
      {"empty set allows anything", {}, "anything", true},
      {"allowed listed", with({"a", "b"}, {"b"}), "a", true},
      {"deny wins over allow", with({"a", "b"}, {"b"}), "b", false},
      {"not in allow set", with({"a", "b"}, {"b"}), "c", false},
      {"deny only: others allowed", with({}, {"x"}), "y", true},
      {"deny only: denied", with({}, {"x"}), "x", false},
      {"case matters", with({"read_file"}, {}), "Read_File", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.caps.tool_allowed(c.tool), c.allowed) << c.name;
}

TEST(CapabilitySet, StateKeysMatchExactlyWithoutPrefixes) {
  const CapabilitySet open;
  EXPECT_TRUE(open.state_key_allowed("any"));
  const CapabilitySet caps = with({}, {}, {"cfg.mode"});
  EXPECT_TRUE(caps.state_key_allowed("cfg.mode"));
  EXPECT_FALSE(caps.state_key_allowed("cfg.mode.extra"));
  EXPECT_FALSE(caps.state_key_allowed("cfg"));
  EXPECT_FALSE(caps.state_key_allowed("CFG.MODE"));
}

Action action(ActionType type, std::optional<std::string> tool, gax_ir::ValueMap params = {}) {
  Action a;
  a.id = "a1";
  a.type = type;
  a.tool = std::move(tool);
  a.parameters = std::move(params);
  return a;
}

TEST(ActionDenial, ByActionType) {
  const CapabilitySet caps = with({"ok"}, {}, {"k"});
  struct Case {
    const char* name;
    Action action;
    std::optional<std::string> denial;
  };
  const Case cases[] = {
      {"allowed tool", action(ActionType::tool_call, "ok"), std::nullopt},
      {"other tool", action(ActionType::tool_call, "no"), "capability denied: tool 'no' not allowed"},
      {"tool call without tool", action(ActionType::tool_call, std::nullopt), std::nullopt},
      {"write allowed key", action(ActionType::state_write, std::nullopt, {{"key", "k"}}), std::nullopt},
      {"write other key", action(ActionType::state_write, std::nullopt, {{"key", "z"}}),
       "capability denied: state key 'z' not allowed"},
      {"read other key", action(ActionType::state_read, std::nullopt, {{"key", "z"}}),
       "capability denied: state key 'z' not allowed"},
      {"numeric key passes", action(ActionType::state_read, std::nullopt, {{"key", 5}}), std::nullopt},
      {"absent key passes", action(ActionType::state_write, std::nullopt), std::nullopt},
      {"assertion never checked", action(ActionType::assertion, std::nullopt, {{"key", "z"}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(action_denial(caps, c.action), c.denial) << c.name;
}

TEST(StateChangesDenial, EveryReportedKeyMustBeAllowed) {
  const CapabilitySet caps = with({}, {}, {"a", "b"});
  EXPECT_EQ(state_changes_denial(caps, {}), std::nullopt);
  EXPECT_EQ(state_changes_denial(caps, {{"a", 1}, {"b", 2}}), std::nullopt);
  EXPECT_EQ(state_changes_denial(caps, {{"a", 1}, {"secret", 2}, {"zz", 3}}),
            "capability denied: state key 'secret' not allowed");
  EXPECT_EQ(state_changes_denial(CapabilitySet{}, {{"anything", 1}}), std::nullopt);
}

TEST(ProposalSizeDenial, OnlyBeyondTheMaximum) {
  CapabilitySet caps;
  EXPECT_EQ(proposal_size_denial(caps, 1'000'000), std::nullopt);
  caps.max_proposal_actions = 3;
  EXPECT_EQ(proposal_size_denial(caps, 3), std::nullopt);
  EXPECT_EQ(proposal_size_denial(caps, 5), "capability denied: proposal has 5 actions, max allowed is 3");
  caps.max_proposal_actions = 0;
  EXPECT_EQ(proposal_size_denial(caps, 0), std::nullopt);
  EXPECT_EQ(proposal_size_denial(caps, 1), "capability denied: proposal has 1 actions, max allowed is 0");
}

}  // namespace capabilities_cases
}  // namespace
}  // namespace gax_engine::capabilities
