#include "gax_memory/internal/compaction.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "gax_memory/engine.hpp"
#include "gax_memory/test_support.hpp"

namespace gax_memory {
namespace {

using testing::at_seconds;
using testing::make_node;
using testing::run;
using testing::ScriptedHandle;
using testing::test_clock;
using testing::test_config;

using Terms = std::set<std::string>;

TEST(TermExtraction, EntityAndSalientTerms) {
  EXPECT_EQ(entity_terms("The API Q3 ships Monday, said Bob."), (Terms{"api", "bob", "monday", "q3"}));
  EXPECT_EQ(entity_terms("it's (Acme)!"), (Terms{"acme"}));
  EXPECT_EQ(entity_terms("This When THIS The3 userId 2024"), (Terms{"2024", "the3", "this", "userid"}));
  EXPECT_EQ(entity_terms("Ärger über Übermut"), (Terms{"ärger", "übermut"}));
  EXPECT_EQ(salient_terms("we did not use Redis because of cost"), (Terms{"because", "not", "redis"}));
  EXPECT_EQ(uncovered_terms("we will not deploy Redis", "we will deploy Redis"), (std::vector<std::string>{"not"}));
}

TEST(Importance, ContentAndGraph) {
  EXPECT_FLOAT_EQ(content_importance("ok"), 0.0f);
  EXPECT_NEAR(content_importance("We decided to commit the budget?"), 0.55f, 1e-6);
  EXPECT_NEAR(content_importance("decided agreed will should must plan"), 0.5f, 1e-6);
  EXPECT_NEAR(content_importance("version 2 " + std::string(80, 'a') + " x x x x x x x x x x x x x x x x x x x x"),
              0.2f, 1e-6);
  MemoryGraph g{test_clock()};
  const NodeIndex a = g.insert(make_node("k", "a", MemKind::Fact, layer::kFacts));
  const NodeIndex b = g.insert(make_node("k", "b", MemKind::Fact, layer::kFacts));
  g.add_edge(a, b, edge_kind::kRelatedTo, 1.0f);
  g.add_edge(b, a, edge_kind::kRelatedTo, 1.0f);
  EXPECT_FLOAT_EQ(graph_importance(a, g), 0.0f);
  g.add_edge(a, a, edge_kind::kRelatedTo, 1.0f);  // a self loop counts out and in
  EXPECT_NEAR(graph_importance(a, g), 0.4f, 1e-6);
  EXPECT_FLOAT_EQ(graph_importance(999, g), 0.0f);
}

TEST(Redundancy, NeedsCloseEmbeddingAndEveryTurnTerm) {
  const std::vector<float> turn = {1.0f, 0.0f};
  std::vector<FactText> facts = {{"We use Redis", std::nullopt}, {"We use Redis", std::vector<float>{1.0f, 0.0f}}};
  EXPECT_EQ(redundant_against("we use Redis", &turn, facts, 0.85f), 1u);
  EXPECT_FALSE(redundant_against("we do not use Redis", &turn, facts, 0.85f));
  EXPECT_FALSE(redundant_against("we use Redis", nullptr, facts, 0.85f));
  const std::vector<float> far = {0.0f, 1.0f};
  EXPECT_FALSE(redundant_against("we use Redis", &far, facts, 0.85f));
  EXPECT_FALSE(redundant_against("we use Redis", &turn, {facts[0]}, 0.85f));
}

TEST(Grounding, FactsMustNameOnlyEntitiesOfTheSources) {
  EXPECT_TRUE(ungrounded_facts({"ALICE owns billing"}, {"Alice said she owns billing"}).empty());
  const auto bob = ungrounded_facts({"Bob owns billing"}, {"Alice said she owns billing"});
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].second, (std::vector<std::string>{"bob"}));
  EXPECT_EQ(ungrounded_facts({"ALICE owns billing"}, {"alice said she owns billing"}).size(), 1u);
}

TEST(Clustering, GroupsBySimilarityWithinTheSizeLimit) {
  const std::vector<ClusterItem> items = {
      {1, std::vector<float>{1, 0}}, {2, std::vector<float>{0, 1}}, {3, std::vector<float>{1, 0}}};
  EXPECT_EQ(cluster_by_topic(items, 4, 0.65f), (std::vector<std::vector<NodeIndex>>{{1, 3}, {2}}));
  EXPECT_EQ(cluster_by_topic(items, 1, 0.65f), (std::vector<std::vector<NodeIndex>>{{1}, {2}, {3}}));
  const std::vector<ClusterItem> mixed = {{1, std::nullopt}, {2, std::vector<float>{1, 0}}, {3, std::nullopt}};
  EXPECT_EQ(cluster_by_topic(mixed, 4, 0.65f), (std::vector<std::vector<NodeIndex>>{{1}, {2, 3}}));
  const std::vector<ClusterItem> plain = {{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}};
  EXPECT_EQ(cluster_by_topic(plain, 2, 0.65f), (std::vector<std::vector<NodeIndex>>{{1, 2}, {3}}));
  EXPECT_EQ(cluster_by_topic(plain, 0, 0.65f).size(), 3u);  // a size of 0 counts as 1
}

TEST(HeuristicSummary, KeepsFirstAndLastAndCollectsDecisions) {
  auto node = [](std::string c) { return make_node("user", std::move(c), MemKind::Turn, layer::kConversation); };
  const MemNode hi = node("hi"), there = node("there"), start = node("Start"),
                mid = node("We agreed on Friday. Lunch was nice"), bye = node("Bye");
  EXPECT_EQ(heuristic_summarize({&hi, &there}), (CompactionResult{"hi there", {}}));
  EXPECT_EQ(heuristic_summarize({&start, &mid, &bye}),
            (CompactionResult{"Start [...1 turns summarized: We agreed on Friday....] Bye", {"We agreed on Friday."}}));
  const MemNode plain = node("nothing here");
  EXPECT_EQ(heuristic_summarize({&start, &plain, &bye}).summary, "Start [...1 turns summarized...] Bye");
  EXPECT_EQ(heuristic_summarize({}), CompactionResult{});
  EXPECT_EQ(heuristic_extract_facts("The deploy is blocked! ok. Lunch at noon tomorrow"),
            (std::vector<std::string>{"The deploy is blocked."}));
}

TEST(CompactionReply, ReadsTheJsonObjectOrFallsBackToTheTrimmedText) {
  EXPECT_EQ(parse_compaction_result("x ```json\n{\"key_facts\":[\"F\"],\"summary\":\"S\",\"other\":1}\n``` y"),
            (CompactionResult{"S", {"F"}}));
  EXPECT_EQ(parse_compaction_result("  We ship on Friday.\n"), (CompactionResult{"We ship on Friday.", {}}));
  const std::string dup = R"({"summary":"a","summary":"b","key_facts":[]})";
  EXPECT_EQ(parse_compaction_result(dup), (CompactionResult{dup, {}}));
  EXPECT_EQ(parse_compaction_result(R"({"summary":"a"})").summary, R"({"summary":"a"})");
  // A lone surrogate escape the model wrote reads as U+FFFD, the facts kept.
  EXPECT_EQ(parse_compaction_result(R"({"summary":"S\udc00","key_facts":["F"]})"),
            (CompactionResult{"S\xEF\xBF\xBD", {"F"}}));
}

TEST(CompactionPrompts, LayOutTheTemplates) {
  const MemNode a = make_node("user", "one", MemKind::Turn, 3), b = make_node("assistant", "two", MemKind::Turn, 3);
  EXPECT_EQ(
      summarize_conversation_prompt({&a, &b}),
      "Summarize the following conversation turns into a concise paragraph that preserves:\n1. Key decisions "
      "made\n2. Important facts stated\n3. Action items or commitments\n4. Questions that remain open\n\n## "
      "Conversation\none\ntwo\n\nRespond with ONLY a JSON object:\n```json\n{\n  \"summary\": \"Concise paragraph "
      "summary preserving key information\",\n  \"key_facts\": [\"fact1\", \"fact2\"]\n}\n```");
  EXPECT_EQ(
      extract_key_facts_prompt({"s1", "s2"}),
      "Extract only the essential, atomic facts from these conversation summaries.\nEach fact should be a single, "
      "self-contained statement.\n\n## Summaries\ns1\n---\ns2\n\nRespond with ONLY a JSON object:\n```json\n{\n  "
      "\"summary\": \"One-sentence combined summary\",\n  \"key_facts\": [\"atomic fact 1\", \"atomic fact "
      "2\"]\n}\n```");
}

TEST(SpeculativeSummaries, MatchByOverlapOfAtLeastHalf) {
  RoderorEngine e(test_config(), test_clock());
  e.speculative_summaries = {{{1, 2, 3, 4}, "a", {}}, {{9}, "b", {}}};
  EXPECT_FALSE(e.take_speculative_summary({4, 7}));
  EXPECT_EQ(e.take_speculative_summary({2, 3})->summary, "a");
  EXPECT_EQ(e.take_speculative_summary({8, 9})->summary, "b");
  EXPECT_TRUE(e.speculative_summaries.empty());
}

// budget = 100 * 0.2 = 20 tokens; trigger 0.8.
RoderorConfig pass_config() {
  auto c = test_config();
  c.context_token_budget = 100;
  c.conversation_share = 0.2;
  c.compaction_trigger = 0.8;
  c.summary_promotion_trigger = 100.0;
  c.conversation_keep_recent = 2;
  c.max_cluster_size = 4;
  return c;
}

NodeIndex turn(RoderorEngine& e, std::string content, std::int64_t secs) {
  return e.graph.insert(make_node("user", std::move(content), MemKind::Turn, layer::kConversation, at_seconds(secs)));
}

std::vector<std::string> conversation(const RoderorEngine& e) {
  std::vector<std::pair<Timestamp, std::string>> nodes;
  for (const auto& [i, n] : e.graph.nodes_by_layer(layer::kConversation)) nodes.emplace_back(n->ts, n->content);
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [t, c] : nodes) out.push_back(c);
  return out;
}

TEST(CompactionPass, ZeroBudgetOrBelowTriggerChangesNothing) {
  auto cfg = pass_config();
  cfg.conversation_share = 0.0;
  RoderorEngine zero(cfg, test_clock());
  turn(zero, std::string(400, 'a'), 1);
  EXPECT_EQ(run(zero.compact_conversation()), ConversationCompactionReport{});

  RoderorEngine e(pass_config(), test_clock());
  turn(e, "short turn", 1);
  const auto r = run(e.compact_conversation());
  EXPECT_EQ(r.tokens_before, 2u);
  EXPECT_EQ(r.tokens_after, 2u);
  EXPECT_EQ(r.turns_summarized, 0u);
}

TEST(CompactionPass, FoldsOldLowImportanceTurnsIntoAHeuristicSummary) {
  RoderorEngine e(pass_config(), test_clock());
  for (int i = 0; i < 6; ++i) turn(e, "plain chatter line " + std::string(1, static_cast<char>('a' + i)), 10 + i);
  const auto r = run(e.compact_conversation());
  EXPECT_EQ(r.tokens_before, 30u);
  EXPECT_EQ(r.turns_summarized, 4u);
  EXPECT_EQ(r.summaries_created, 1u);
  EXPECT_EQ(conversation(e),
            (std::vector<std::string>{"plain chatter line a [...2 turns summarized...] plain chatter line d",
                                      "plain chatter line e", "plain chatter line f"}));
  EXPECT_EQ(r.tokens_after, conversation(e).front().size() / 4 + 5u + 5u);
  // The summary takes the time of the first turn and joins the chain.
  ASSERT_TRUE(e.graph.last_turn);
  EXPECT_EQ(e.graph.node(*e.graph.last_turn)->content, "plain chatter line f");
}

TEST(CompactionPass, UsesTheModelAndGroundsItsFacts) {
  auto handle = std::make_shared<ScriptedHandle>();
  RoderorEngine e(pass_config(), test_clock(), handle);
  turn(e, "Alice will own billing from Q3 on", 100);
  turn(e, "plain chatter line b", 101);
  turn(e, "plain chatter line c", 102);
  turn(e, "plain chatter line d", 103);
  handle->vectors.push_back(std::vector<std::vector<float>>{{1, 0}, {1, 0}, {1, 0}, {1, 0}});
  handle->replies.push_back(std::string(
      R"(```json
{"summary": "Alice owns billing.", "key_facts": ["Bob owns billing", "Alice owns billing from Q3"]}
```)"));
  // Importance of the first turn: "will" + digit = 0.25 < 0.3, so both older turns are folded.
  const auto r = run(e.compact_conversation());
  EXPECT_EQ(r.summaries_created, 1u);
  EXPECT_EQ(r.facts_rejected_ungrounded, 1u);
  EXPECT_EQ(r.facts_extracted, 1u);
  EXPECT_EQ(r.turns_summarized, 2u);
  const auto fact = e.graph.get_by_fact_id("compacted:conv:100:0");
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->second->content, "Alice owns billing from Q3");
  EXPECT_EQ(fact->second->key, "conversation_extract");
  ASSERT_EQ(handle->generate_requests.size(), 1u);
  EXPECT_DOUBLE_EQ(handle->generate_requests[0].params.temperature, 0.2);
  EXPECT_EQ(conversation(e).front(), "Alice owns billing.");
}

TEST(CompactionPass, EmptyModelSummaryFallsBackSoTurnsAreNeverLost) {
  auto handle = std::make_shared<ScriptedHandle>();
  RoderorEngine e(pass_config(), test_clock(), handle);
  for (int i = 0; i < 4; ++i) turn(e, "plain chatter line " + std::to_string(i) + "x", i);
  handle->vectors.push_back(std::vector<std::vector<float>>{{1, 0}, {1, 0}, {1, 0}, {1, 0}});
  handle->replies.push_back(std::string("   "));
  const auto r = run(e.compact_conversation());
  EXPECT_EQ(r.summaries_created, 1u);
  EXPECT_EQ(conversation(e).front(), "plain chatter line 0x plain chatter line 1x");
}

TEST(CompactionPass, DropsTurnsAFactAlreadySaysAndStopsEarly) {
  auto handle = std::make_shared<ScriptedHandle>();
  RoderorEngine e(pass_config(), test_clock(), handle);
  e.ingest_fact("f", "deploy", "Deploy happens on Friday at noon exactly", "t", "user", at_seconds(1), "global",
                std::nullopt, {}, false);
  turn(e, "Deploy happens on Friday at noon exactly", 10);  // 10 tokens, covered
  turn(e, "short text here!", 11);
  turn(e, "short text here?", 12);
  handle->vectors.push_back(std::vector<std::vector<float>>{{1, 0}, {1, 0}, {0, 1}, {0, 1}});
  const auto r = run(e.compact_conversation());
  EXPECT_EQ(r.redundant_dropped, 1u);
  EXPECT_EQ(r.tokens_before, 18u);
  EXPECT_EQ(r.tokens_after, 8u);
  EXPECT_EQ(r.turns_summarized, 0u);
  EXPECT_EQ(conversation(e), (std::vector<std::string>{"short text here!", "short text here?"}));
}

TEST(CompactionPass, PromotesSummariesWhoseFactsWereStored) {
  auto cfg = pass_config();
  cfg.summary_promotion_trigger = 0.5;
  cfg.conversation_keep_recent = 10;
  RoderorEngine e(cfg, test_clock());
  e.graph.insert(make_node("summary", "The release is planned for June", MemKind::Summary, 3, at_seconds(1)));
  e.graph.insert(make_node("summary", "chit chat only", MemKind::Summary, 3, at_seconds(2)));
  turn(e, std::string(60, 'z'), 3);
  const auto r = run(e.compact_conversation());
  EXPECT_EQ(r.facts_extracted, 1u);
  EXPECT_EQ(r.summaries_promoted, 1u);
  EXPECT_TRUE(e.graph.get_by_fact_id("compacted:summary:" +
                                     std::to_string(std::chrono::floor<std::chrono::seconds>(
                                                        e.graph.valid_facts().front().second->ts.time_since_epoch())
                                                        .count()) +
                                     ":0"));
  // The summary without any fact stays in the conversation.
  EXPECT_EQ(conversation(e).front(), "chit chat only");
}

}  // namespace
}  // namespace gax_memory
