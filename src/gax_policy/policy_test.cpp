#include "gax_policy/policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "gax_policy/internal/test_util.hpp"
#include "gax_state/state_store.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_policy {
namespace {

using testing::tool_call;

TEST(PolicyEngine, EmptyEngineAllowsEverything) {
  PolicyEngine engine;
  auto store = gax_state::StateStore::create(gax_testing::ManualClock::make());
  EXPECT_TRUE(engine.check(tool_call("rm_everything"), *store).empty());
}

TEST(PolicyEngine, AllRulesRunInOrderWithPanicsContained) {
  PolicyEngine engine;
  auto store = gax_state::StateStore::create(gax_testing::ManualClock::make());
  std::atomic<int> last_ran{0};
  engine.add_rule("deny-shell", "no shell", [](const gax_ir::Action& a, const gax_state::StateStore&) {
    return a.tool == "shell" ? std::optional<std::string>("shell is denied") : std::nullopt;
  });
  engine.add_rule("boom", "throws",
                  [](const gax_ir::Action&, const gax_state::StateStore&) -> std::optional<std::string> {
                    throw std::runtime_error("secret payload");
                  });
  engine.add_rule("needs-key", "requires a state key", [](const gax_ir::Action&, const gax_state::StateStore& s) {
    return s.exists("ready") ? std::nullopt : std::optional<std::string>("");
  });
  engine.add_rule("passes", "", [&](const gax_ir::Action&, const gax_state::StateStore&) -> std::optional<std::string> {
    last_ran = 1;
    return std::nullopt;
  });

  const auto v = engine.check(tool_call("shell"), *store);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].rule, "deny-shell");
  EXPECT_EQ(v[0].message, "shell is denied");
  EXPECT_EQ(v[1].rule, "boom");
  EXPECT_EQ(v[1].message, "policy 'boom' panicked during check");
  EXPECT_EQ(v[2].rule, "needs-key");
  EXPECT_EQ(v[2].message, "");  // an empty message still rejects
  for (const auto& x : v) EXPECT_EQ(x.action_id, "a1");
  EXPECT_EQ(last_ran, 1);

  ASSERT_TRUE(store->set("ready", true, "setup").has_value());
  const auto after = engine.check(tool_call("ls"), *store);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].rule, "boom");
}

}  // namespace
}  // namespace gax_policy
