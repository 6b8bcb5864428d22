/*
 * Exercises the chain guard on in-memory environments, so the real process environment is never
 * touched. Whole messages are compared in several tests, which makes their wording part of what is
 * fixed here.
 */
#include "gax_external_agents/recursion.hpp"

#include <gtest/gtest.h>

#include "gax_home/env.hpp"

namespace gax_external_agents::recursion {
namespace {

using gax_home::MapEnv;

TEST(ChainGuard, EmptyChainAllowsAndStampsTheId) {
  MapEnv env;
  EXPECT_TRUE(ancestry(env).empty());
  EXPECT_EQ(spawn_block_reason(env, "codex"), std::nullopt);
  EXPECT_EQ(child_ancestry(env, "codex"), "codex");
}

TEST(ChainGuard, EntriesAreNormalisedAndALoopIsRefused) {
  // Covers outer spaces, upper case and an entry that is blank after trimming, which must vanish
  // instead of counting towards the depth.
  MapEnv env(std::map<std::string, std::string>{{"GAX_INVOKED_BY", " Claude-Code , ,codex "}});
  EXPECT_EQ(ancestry(env), (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_EQ(child_ancestry(env, "gemini"), "claude-code,codex,gemini");
  EXPECT_EQ(spawn_block_reason(env, "CODEX"),
            "refusing to spawn `CODEX`: it is already in this invocation chain (claude-code \u2192 codex). Spawning it "
            "again would loop GAX and the agent into each other. If this chain is intentional, clear or edit "
            "$GAX_INVOKED_BY.");
}

TEST(ChainGuard, LoopIsCheckedBeforeDepth) {
  MapEnv env(std::map<std::string, std::string>{{"GAX_INVOKED_BY", "a,b,codex"}});
  // Three entries also reach the default limit of 3, so both refusals apply; the loop message must
  // win.
  EXPECT_NE(spawn_block_reason(env, "codex")->find("already in this invocation chain"), std::string::npos);
  EXPECT_EQ(spawn_block_reason(env, "gemini"),
            "refusing to spawn `gemini`: invocation chain is already 3 deep (a \u2192 b \u2192 codex), at the limit of "
            "3. Raise $GAX_AGENT_MAX_CHAIN if this depth is intended.");
}

TEST(ChainGuard, MaximumParsing) {
  // Zero is a valid maximum, whereas a sign alone, a minus, letters or a number beyond 64 bits
  // fall back to 3.
  struct Case {
    const char* value;
    std::uint64_t max;
  } cases[] = {{" +5 ", 5}, {"0", 0}, {"-1", 3}, {"abc", 3}, {"", 3}, {"+", 3}, {"99999999999999999999", 3}, {"7", 7}};
  for (const auto& c : cases) {
    MapEnv env(std::map<std::string, std::string>{{"GAX_AGENT_MAX_CHAIN", c.value}});
    EXPECT_EQ(max_chain(env), c.max) << c.value;
  }
  // A maximum of 0 refuses even the first spawn, since 0 >= 0; the chain shown in parentheses is
  // then empty.
  MapEnv zero(std::map<std::string, std::string>{{"GAX_AGENT_MAX_CHAIN", "0"}});
  EXPECT_EQ(spawn_block_reason(zero, "codex"),
            "refusing to spawn `codex`: invocation chain is already 0 deep (), at the limit of 0. Raise "
            "$GAX_AGENT_MAX_CHAIN if this depth is intended.");
}

}  // namespace
}  // namespace gax_external_agents::recursion
