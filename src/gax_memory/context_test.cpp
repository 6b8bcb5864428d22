#include "gax_memory/internal/context.hpp"

#include <gtest/gtest.h>

#include "gax_memory/engine.hpp"
#include "gax_memory/test_support.hpp"

// Its own namespace: the helpers' names (fact, prose...) are those of other test files too.
namespace gax_memory::context_tests {
namespace {

using testing::at_seconds;
using testing::make_node;
using testing::run;
using testing::ScriptedHandle;
using testing::test_clock;
using testing::test_config;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

NodeIndex fact(RoderorEngine& e, const std::string& id, const std::string& key, const std::string& content,
               std::int64_t secs = 1, std::vector<std::string> deps = {}, std::optional<std::string> sup = std::nullopt,
               bool constraint = false, std::string authority = "user") {
  return e.ingest_fact(id, key, content, "t", authority, at_seconds(secs), "global", sup, std::move(deps), constraint);
}

TEST(FactHelpers, IdentifiersPathsAffinityAndOverlap) {
  EXPECT_EQ(extract_identifiers("see inv2024, ab, 2024 and user_id or build-7x"),
            (std::set<std::string>{"build-7x", "inv2024"}));
  EXPECT_EQ(extract_file_paths("open `lib/util.py`, src/engine.rs README.md notes.txt \"a/b.json\""),
            (std::vector<std::string>{"lib/util.py`,", "src/engine.rs"}));  // the quote hides ".json"
  const std::vector<std::string> path = {"src/engine.rs"};
  EXPECT_FLOAT_EQ(file_affinity_score(path, {"src/**"}), 1.0f);
  EXPECT_FLOAT_EQ(file_affinity_score(path, {"*.rs"}), 0.8f);
  EXPECT_FLOAT_EQ(file_affinity_score(path, {"engine.rs"}), 0.6f);
  EXPECT_FLOAT_EQ(file_affinity_score(path, {"docs/x.md"}), 0.0f);
  EXPECT_FLOAT_EQ(file_affinity_score({}, {"*.rs"}), 0.0f);
  EXPECT_FLOAT_EQ(keyword_overlap("database errors!", "db", "Errors were logged"), 1.0f);
  EXPECT_FLOAT_EQ(keyword_overlap("cats dogs", "pets", "a cat"), 0.5f);
  EXPECT_FLOAT_EQ(keyword_overlap("...", "k", "v"), 0.0f);
}

TEST(ConversationSelection, FiltersInterruptionsAndDigressions) {
  auto t = [](std::string c) { return make_node("user", std::move(c), MemKind::Turn, layer::kConversation); };
  const MemNode a = t("A"), hold = t("hold on, phone call"), b = t("B"), back = t("back to the plan"), c = t("C");
  auto contents = [](const std::vector<const MemNode*>& v) {
    std::vector<std::string> out;
    for (auto* n : v) out.push_back(n->content);
    return out;
  };
  EXPECT_EQ(contents(filter_conversation({&a, &hold, &b, &back, &c})),
            (std::vector<std::string>{"A", "back to the plan", "C"}));
  EXPECT_EQ(contents(filter_conversation({&a, &hold, &b})), (std::vector<std::string>{"A"}));
  const MemNode scope = t("[scope: brainstorm] ideas"), x = t("X"), enough = t("that's enough, back to work"),
                y = t("Y"), long_s = t("[\u017FCOPE: odd] z");
  EXPECT_EQ(contents(filter_conversation({&scope, &x, &enough, &y})), (std::vector<std::string>{"Y"}));
  EXPECT_EQ(contents(filter_conversation({&y, &long_s})), (std::vector<std::string>{"Y"}));
}

TEST(ConversationSelection, TakesNewestTurnsThenOldestSummariesWithinBudget) {
  MemoryGraph g{test_clock()};
  g.insert(make_node("summary", "old summary text", MemKind::Summary, 3, at_seconds(1)));  // 4 tokens
  g.insert(make_node("user", std::string(20, 'a'), MemKind::Turn, 3, at_seconds(2)));      // 5
  g.insert(make_node("user", std::string(8, 'b'), MemKind::Turn, 3, at_seconds(3)));       // 2
  g.insert(make_node("user", std::string(4, 'c'), MemKind::Turn, 3, at_seconds(4)));       // 1
  EXPECT_EQ(recent_context_section(g, 12),
            "## Recent Context\n### Earlier (summarized)\nold summary text\n\n### Recent\n" + std::string(20, 'a') +
                "\n" + std::string(8, 'b') + "\ncccc");
  EXPECT_EQ(recent_context_section(g, 2), "## Recent Context\n### Recent\ncccc");
  EXPECT_EQ(recent_context_section(g, 0), "");
}

TEST(KnownUnknowns, CollectsOpenQuestionsFromUsersOnce) {
  MemoryGraph g{test_clock()};
  g.insert(make_node("user", "Can you show me the file?", MemKind::Turn, 3, at_seconds(1)));
  g.insert(make_node("assistant", "I don't know", MemKind::Turn, 3, at_seconds(2)));
  g.insert(make_node("user", " I don't know ", MemKind::Turn, 3, at_seconds(3)));
  g.insert(make_node("user", "I don't know", MemKind::Turn, 3, at_seconds(4)));
  g.insert(make_node("user", "what is the budget", MemKind::Turn, 3, at_seconds(5)));
  EXPECT_EQ(known_unknowns_section(g), "## Known Unknowns\n- Can you show me the file?\n- I don't know");
}

TEST(ContextAssembly, EmptyGraphGivesEmptyText) {
  RoderorEngine e(test_config(), test_clock());
  const auto c = e.assemble_context_now("anything", std::nullopt, ContextMode::Full, std::nullopt, false);
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.stable_prefix_len, 0u);
}

TEST(ContextAssembly, StablePrefixCoversIdentityAndConstraints) {
  RoderorEngine e(test_config(), test_clock());
  e.graph.insert(make_node("id", "I am the agent.", MemKind::Identity, 1));
  e.graph.insert(make_node("id", "I help with billing.", MemKind::Identity, 1));
  fact(e, "c1", "limit", "Never spend over 100", 1, {}, std::nullopt, true);
  MemNode bare = make_node("rule", "No deletes", MemKind::Fact, 2);
  bare.is_constraint = true;
  e.graph.insert(bare);
  fact(e, "c3", "secret", "x [RESTRICTED: y]", 1, {}, std::nullopt, true);
  const auto c = e.assemble_context_now("q", std::nullopt, ContextMode::Full, std::nullopt, false);
  EXPECT_EQ(c.text,
            "## Identity\nI am the agent.\n\n## Identity\nI help with billing.\n\n"
            "## \u26A0\uFE0F Active Constraints (CHECK ALL)\n\u26A0\uFE0F [c1] limit: Never spend over 100\n"
            "\u26A0\uFE0F [?] rule: No deletes");
  EXPECT_EQ(c.stable_prefix_len, c.text.size());
}

TEST(ContextAssembly, RendersSkillsFactsChangesAndRecalculations) {
  RoderorEngine e(test_config(), test_clock());
  e.ingest_skill_full("global-skill", "c", "p", {}, "does things", SkillScope::global(), "", std::nullopt, {}, {});
  e.ingest_skill_full("task-skill", "c", "p", {}, "billing steps", SkillScope::of_domain("billing"), "when invoicing",
                      std::nullopt, {}, {});
  fact(e, "rate", "rate", "Rate is 5", 1);
  fact(e, "total", "total", "Total is 50", 2, {"rate"});
  fact(e, "rate2", "rate", "Rate is 6", 3, {}, std::string("rate"), false, "system");
  fact(e, "bad", "flag", "value [INVALIDATED by audit]", 4);
  const auto c = e.assemble_context_now("rate", std::nullopt, ContextMode::Full, std::nullopt, false);
  EXPECT_TRUE(has(c.text, "## General Strategies\n- **global-skill**: does things")) << c.text;
  EXPECT_TRUE(has(c.text, "## Task Skills\n- **task-skill**: billing steps | Apply: when invoicing")) << c.text;
  EXPECT_TRUE(has(c.text,
                  "- [rate2] [org] rate: Rate is 6 (changed from: Rate is 5)\n"
                  "  \u26A0\uFE0F RECALCULATE [total]: Total is 50 (depends on: rate2)\n"
                  "    was based on old value \u2014 recalculate with current value above"))
      << c.text;
  EXPECT_TRUE(
      has(c.text, "## \u26A0\uFE0F OUTDATED \u2014 Must Recalculate\n\u274C [bad] value [INVALIDATED by audit]"))
      << c.text;
  // "total" is announced in a RECALCULATE line, so it is not repeated under "## Outdated".
  EXPECT_FALSE(has(c.text, "OUTDATED [total]")) << c.text;
  EXPECT_TRUE(has(c.text, "- [total] [usr] total: Total is 50 (depends on: rate)")) << c.text;
  EXPECT_EQ(c.stable_prefix_len, 0u);

  const auto fast = e.assemble_context_now("rate", std::nullopt, ContextMode::Fast, std::nullopt, false);
  EXPECT_FALSE(has(fast.text, "## General Strategies"));
  EXPECT_FALSE(has(fast.text, "RECALCULATE"));
  EXPECT_FALSE(has(fast.text, "## Outdated"));
  EXPECT_TRUE(has(fast.text, "## Current Facts"));
}

TEST(ContextAssembly, OrphanedInvalidationsAreListedAsOutdated) {
  RoderorEngine e(test_config(), test_clock());
  fact(e, "a", "a", "A is 1", 1);
  fact(e, "b", "b", "B uses A", 2, {"a"});
  fact(e, "a2", "other", "A is 2 now", 3, {}, std::string("a"));
  e.invalidated_fact_ids.insert("ghost");
  const auto c = e.assemble_context_now("B uses", std::nullopt, ContextMode::Full, std::nullopt, false);
  EXPECT_TRUE(has(c.text, "RECALCULATE [b]: B uses A (depends on: a2)")) << c.text;
  // "a" itself was touched and nobody announces it: it is an orphaned invalidation.
  EXPECT_TRUE(has(c.text, "## Outdated\n\u26A0\uFE0F OUTDATED [a]: A is 1 \u2014 may no longer be accurate")) << c.text;
  EXPECT_FALSE(has(c.text, "OUTDATED [b]")) << c.text;
  EXPECT_FALSE(has(c.text, "[ghost]"));
}

TEST(ContextAssembly, FactBudgetKeepsTheBestThatFitAndAtLeastOne) {
  auto cfg = test_config();
  cfg.context_token_budget = 1000;
  cfg.fact_share = 0.1;  // 100 tokens for facts
  cfg.conversation_share = 0.0;
  RoderorEngine e(cfg, test_clock());
  fact(e, "x1", "alpha", std::string(160, 'a'), 1);  // 40 tokens each
  fact(e, "x2", "beta", std::string(160, 'b'), 2);
  fact(e, "x3", "gamma", std::string(160, 'c'), 3);
  const auto c = e.assemble_context_now("", std::nullopt, ContextMode::Fast, std::nullopt, false);
  EXPECT_FALSE(has(c.text, "[x1]"));
  EXPECT_TRUE(has(c.text, "[x2]"));
  EXPECT_TRUE(has(c.text, "[x3]"));
  EXPECT_LT(c.text.find("[x2]"), c.text.find("[x3]"));  // best (newest) last

  cfg.fact_share = 0.0;
  RoderorEngine zero(cfg, test_clock());
  fact(zero, "y1", "alpha", "one", 1);
  fact(zero, "y2", "beta", "two", 2);
  const auto z = zero.assemble_context_now("", std::nullopt, ContextMode::Fast, std::nullopt, false);
  EXPECT_TRUE(has(z.text, "[y2]"));
  EXPECT_FALSE(has(z.text, "[y1]"));
}

TEST(ContextAssembly, TenantsSurfacedFactsAndEnvironment) {
  RoderorEngine e(test_config(), test_clock());
  const NodeIndex mine = fact(e, "m", "k1", "mine", 1);
  e.graph.node(mine)->tenant_id = "t1";
  const NodeIndex empty = fact(e, "e", "k2", "empty tenant", 1);
  e.graph.node(empty)->tenant_id = "";
  fact(e, "n", "k3", "no tenant", 1);
  const auto none = e.assemble_context_now("", std::nullopt, ContextMode::Full, std::nullopt, false);
  EXPECT_TRUE(has(none.text, "[n]"));
  EXPECT_FALSE(has(none.text, "[m]"));
  EXPECT_FALSE(has(none.text, "[e]"));
  const auto t1 = e.assemble_context_now("", std::nullopt, ContextMode::Full, std::string("t1"), true);
  EXPECT_TRUE(has(t1.text, "[m]"));
  const auto again = e.assemble_context_now("", std::nullopt, ContextMode::Full, std::string("t1"), true);
  EXPECT_FALSE(has(again.text, "[m]"));

  MemNode past = make_node("weather", "rain", MemKind::Observation, 4, at_seconds(5));
  past.expires_at = at_seconds(6);
  e.graph.insert(past);
  e.graph.insert(make_node("cpu", "busy", MemKind::Observation, 4, at_seconds(7)));
  e.graph.insert(make_node("disk", "full", MemKind::Observation, 4, at_seconds(8)));
  const auto env = e.assemble_context_now("", std::nullopt, ContextMode::Fast, std::nullopt, false);
  EXPECT_TRUE(has(env.text, "## Environment\n- disk: full\n- cpu: busy")) << env.text;
  EXPECT_FALSE(has(env.text, "rain"));
  auto cfg = test_config();
  cfg.environment_limit = 0;
  RoderorEngine no_env(cfg, test_clock());
  no_env.graph.insert(make_node("cpu", "busy", MemKind::Observation, 4, at_seconds(7)));
  EXPECT_FALSE(has(no_env.assemble_context_now("", std::nullopt, ContextMode::Full, std::nullopt, false).text,
                   "## Environment"));
}

TEST(ContextAssembly, FullModeEmbedsQueuedNodesFirst) {
  auto handle = std::make_shared<ScriptedHandle>();
  RoderorEngine e(test_config(), test_clock(), handle);
  fact(e, "a", "k", "v");
  handle->vectors.push_back(std::vector<std::vector<float>>{{1.0f}});
  const std::string text = run(e.build_context("k"));
  EXPECT_TRUE(has(text, "[a]"));
  EXPECT_EQ(handle->embed_requests.size(), 1u);
  EXPECT_EQ(e.embeddings.size(), 1u);
  fact(e, "b", "k", "w");
  run(e.assemble_context("k", std::nullopt, ContextMode::Fast, std::nullopt, false));
  EXPECT_EQ(handle->embed_requests.size(), 1u);  // fast mode does not wait for embeddings
}

}  // namespace
}  // namespace gax_memory::context_tests
