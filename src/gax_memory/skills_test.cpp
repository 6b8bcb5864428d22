#include <gtest/gtest.h>

#include "gax_memory/engine.hpp"
#include "gax_memory/test_support.hpp"

namespace gax_memory {
namespace {

using testing::run;
using testing::ScriptedHandle;
using testing::test_clock;
using testing::test_config;

NodeIndex skill(RoderorEngine& e, const std::string& name, SkillTrigger trigger = {},
                SkillScope scope = SkillScope::global(), std::optional<std::string> supersedes = std::nullopt) {
  return e.ingest_skill_full(name, "code", "linux", std::move(trigger), "desc of " + name, std::move(scope), "",
                             supersedes, {}, {});
}

void set_meta(RoderorEngine& e, NodeIndex n, const std::function<void(SkillMeta&)>& f) {
  auto meta = *SkillMeta::decode(e.graph.node(n)->content);
  f(meta);
  e.graph.node(n)->content = meta.encode();
}

DistilledSkill distilled(std::string name, std::string description = "d", std::string code = "c") {
  DistilledSkill s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.code = std::move(code);
  s.source = "success";
  return s;
}

std::vector<std::string> names(const std::vector<std::pair<SkillMeta, double>>& r) {
  std::vector<std::string> out;
  for (const auto& [m, s] : r) out.push_back(m.name);
  return out;
}

TEST(SkillIngestion, WritesSkillAndTriggerNodesWithTheirEdges) {
  RoderorEngine e(test_config(), test_clock());
  const NodeIndex dep =
      e.ingest_fact("dep", "k", "v", "t", "user", gax_base::now_utc(), "global", std::nullopt, {}, false);
  SkillTrigger trig{"", "", {}, std::nullopt};
  const NodeIndex s = e.ingest_skill_full("deploy", "make", "linux", trig, "deploys", SkillScope::of_domain("ops"), "",
                                          std::nullopt, {"dep", "nope"}, {"dep"});
  const MemNode& node = *e.graph.node(s);
  EXPECT_EQ(node.scope, "global");
  EXPECT_EQ(*node.fact_id, "skill:deploy");
  EXPECT_EQ(node.content_type, 9);
  const auto& trig_node = *e.graph.node(e.graph.key_index.at("skill_trigger:deploy").front());
  EXPECT_EQ(trig_node.content, "  ");
  EXPECT_EQ(trig_node.kind, MemKind::Fact);
  std::vector<std::uint8_t> kinds;
  e.graph.graph.for_each_edge(s, Direction::Outgoing, [&](EdgeIndex, NodeIndex t, const MemEdge& edge) {
    kinds.push_back(edge.kind);
    if (edge.kind == edge_kind::kRelatedTo) {
      EXPECT_FLOAT_EQ(edge.weight, 0.8f);
    }
    if (edge.kind != edge_kind::kTriggers) {
      EXPECT_EQ(t, dep);
    }
  });
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{edge_kind::kRelatedTo, edge_kind::kDependsOn, edge_kind::kTriggers}));
}

TEST(SkillIngestion, SupersedingRetiresTheOldSkill) {
  RoderorEngine e(test_config(), test_clock());
  const NodeIndex old = skill(e, "a");
  const NodeIndex first_dup = skill(e, "dup");
  skill(e, "dup");
  EXPECT_EQ(e.active_skill_node("dup", std::nullopt), first_dup);
  const NodeIndex neu = skill(e, "b", {}, SkillScope::global(), std::string("a"));
  EXPECT_EQ(e.graph.node(old)->kind, MemKind::RetiredSkill);
  EXPECT_EQ(e.active_skill_node("a", std::nullopt), std::nullopt);
  EXPECT_TRUE(SkillMeta::from_node(*e.graph.node(old)));
  EXPECT_EQ(names(e.find_skill_inner("", "", "", 10, TenantFilter::all())),
            (std::vector<std::string>{"dup", "dup", "b"}));
  (void)neu;
}

TEST(SkillLookup, ScoresPersonaUrlKeywordsRecordAndGraph) {
  RoderorEngine e(test_config(), test_clock());
  SkillTrigger t{"Ops", "*example.com*", {"deploy", "rollback"}, std::nullopt};
  const NodeIndex s = skill(e, "release", t);
  set_meta(e, s, [](SkillMeta& m) {
    m.stats.success_count = 3;
    m.stats.fail_count = 1;
  });
  const auto r = e.find_skill_inner("ops", "https://example.com/x", "Please DEPLOY now", 5, TenantFilter::all());
  ASSERT_EQ(r.size(), 1u);
  // graph part: 0.2 * min(ppr, 1); the rest: (0.4 + 0.3 + 0.15) * 0.4 + 0.3
  EXPECT_GE(r[0].second, 0.64);
  EXPECT_LE(r[0].second, 0.84 + 1e-9);

  RoderorEngine bare(test_config(), test_clock());
  skill(bare, "plain", SkillTrigger{"someone", "", {}, std::nullopt});
  const auto r2 = bare.find_skill_inner("", "", "", 5, TenantFilter::all());
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_DOUBLE_EQ(r2[0].second, 0.2);
}

TEST(SkillLookup, GlobalSkillsAlwaysReturnedDomainSkillsFillTheRest) {
  RoderorEngine e(test_config(), test_clock());
  for (int i = 0; i < 5; ++i) skill(e, "g" + std::to_string(i));
  for (int i = 0; i < 4; ++i) skill(e, "d" + std::to_string(i), {}, SkillScope::of_domain("x"));
  EXPECT_EQ(e.find_skill_inner("", "", "", 3, TenantFilter::all()).size(), 5u);

  RoderorEngine f(test_config(), test_clock());
  skill(f, "g0");
  skill(f, "g1");
  const NodeIndex best = skill(f, "d0", {}, SkillScope::of_domain("x"));
  skill(f, "d1", {}, SkillScope::of_domain("x"));
  set_meta(f, best, [](SkillMeta& m) { m.stats.success_count = 5; });
  EXPECT_EQ(names(f.find_skill_inner("", "", "", 3, TenantFilter::all())),
            (std::vector<std::string>{"d0", "g0", "g1"}));
}

TEST(SkillLookup, FiltersDegradedAndTenants) {
  RoderorEngine e(test_config(), test_clock());
  set_meta(e, skill(e, "broken"), [](SkillMeta& m) { m.stats.broken_for_repair = true; });
  set_meta(e, skill(e, "degraded"), [](SkillMeta& m) { m.stats.degraded = true; });
  skill(e, "none");
  set_meta(e, skill(e, "empty"), [](SkillMeta& m) { m.tenant_id = ""; });
  set_meta(e, skill(e, "t1"), [](SkillMeta& m) { m.tenant_id = "t1"; });
  EXPECT_EQ(names(e.find_skill_inner("", "", "", 9, TenantFilter::all())),
            (std::vector<std::string>{"none", "empty", "t1"}));
  EXPECT_EQ(names(e.find_skill_inner("", "", "", 9, TenantFilter::only("t1"))), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(names(e.find_skill_inner("", "", "", 9, TenantFilter::only(std::nullopt))),
            (std::vector<std::string>{"none", "empty"}));
}

TEST(SkillLookup, ChallengerStandsInForItsIncumbentUntilItHasEnoughTrials) {
  auto cfg = test_config();
  cfg.min_trials = 3;
  RoderorEngine e(cfg, test_clock());
  skill(e, "A");
  const auto cand = e.ingest_provisional_candidate(distilled("A"), std::nullopt);
  ASSERT_TRUE(cand);
  EXPECT_EQ(names(e.find_skill_inner("", "", "", 9, TenantFilter::all())), (std::vector<std::string>{"A@cand"}));
  set_meta(e, *cand, [](SkillMeta& m) { m.stats.success_count = 3; });
  EXPECT_EQ(names(e.find_skill_inner("", "", "", 9, TenantFilter::all())), (std::vector<std::string>{"A"}));
}

TEST(SkillRemoval, RemovesOnlyTheFirstTriggerOfTheName) {
  RoderorEngine e(test_config(), test_clock());
  const NodeIndex a = skill(e, "x");
  skill(e, "x");
  e.remove_skill_and_trigger(a, "x");
  EXPECT_EQ(e.graph.node(a), nullptr);
  EXPECT_EQ(e.graph.key_index.at("skill_trigger:x").size(), 1u);
}

TEST(Candidates, IngestionRefusesEmptyNamesDuplicatesAndRejectedEdits) {
  RoderorEngine e(test_config(), test_clock());
  EXPECT_FALSE(e.ingest_provisional_candidate(distilled(""), std::nullopt));
  const auto c = e.ingest_provisional_candidate(distilled("S"), std::string("t"));
  ASSERT_TRUE(c);
  auto meta = *SkillMeta::from_node(*e.graph.node(*c));
  EXPECT_EQ(meta.status, SkillStatus::provisional);
  EXPECT_EQ(meta.platform, "distilled");
  EXPECT_EQ(meta.tenant_id, "t");
  EXPECT_FALSE(meta.incumbent);
  EXPECT_FALSE(e.ingest_provisional_candidate(distilled("S"), std::string("t")));  // "@cand" node exists
  ASSERT_TRUE(e.reject_candidate("S@cand"));
  // Same edit (normalised) for the same tenant and scope is refused; another tenant may propose it.
  EXPECT_FALSE(e.ingest_provisional_candidate(distilled("  s ", "D", "C"), std::string("t")));
  EXPECT_TRUE(e.ingest_provisional_candidate(distilled("S"), std::string("u")));
}

TEST(Gate, WilsonBound) {
  auto cfg = test_config();
  cfg.wilson_z = 0.0;
  RoderorEngine zero(cfg, test_clock());
  EXPECT_DOUBLE_EQ(zero.wilson_lower_bound(3, 4), 0.75);
  RoderorEngine e(test_config(), test_clock());
  EXPECT_LT(e.wilson_lower_bound(10, 10), 1.0);
  EXPECT_DOUBLE_EQ(e.wilson_lower_bound(0, 10), 0.0);
  EXPECT_DOUBLE_EQ(e.wilson_lower_bound(0, 0), 0.0);
}

TEST(Gate, DecidesCandidatesByTrialsIncumbentAndFloor) {
  auto cfg = test_config();
  cfg.min_trials = 4;
  cfg.success_rate_floor = 0.5;
  RoderorEngine e(cfg, test_clock());
  auto stats = [&](NodeIndex n, std::uint64_t s, std::uint64_t f, bool degraded = false) {
    set_meta(e, n, [&](SkillMeta& m) {
      m.stats.success_count = s;
      m.stats.fail_count = f;
      m.stats.degraded = degraded;
    });
  };
  const NodeIndex young = *e.ingest_provisional_candidate(distilled("young"), std::nullopt);
  stats(young, 2, 1);  // one below min_trials
  const NodeIndex floor = *e.ingest_provisional_candidate(distilled("floor"), std::nullopt);
  stats(floor, 2, 2);  // exactly at the floor
  const NodeIndex bad = *e.ingest_provisional_candidate(distilled("bad"), std::nullopt);
  stats(bad, 1, 3);
  const NodeIndex degraded = *e.ingest_provisional_candidate(distilled("deg"), std::nullopt);
  stats(degraded, 0, 0, true);
  const auto [promoted, rejected] = e.gate_skill_candidates();
  EXPECT_EQ(promoted, (std::vector<std::string>{"floor@cand"}));
  EXPECT_EQ(rejected, (std::vector<std::string>{"bad@cand", "deg@cand"}));
  EXPECT_TRUE(SkillMeta::from_node(*e.graph.node(young)));
  const auto active = e.active_skill_node("floor", std::nullopt);
  ASSERT_TRUE(active);
  const auto meta = *SkillMeta::from_node(*e.graph.node(*active));
  ASSERT_EQ(meta.revision_history.size(), 1u);
  EXPECT_EQ(meta.revision_history[0].diagnosis, "net-new skill (no incumbent)");
  EXPECT_EQ(meta.revision_history[0].evidence, "candidate 2/4 (success ratio 0.50) cleared the promotion floor");
  EXPECT_EQ(meta.platform, "distilled");
  EXPECT_FALSE(e.graph.key_index.contains("floor@cand"));
}

TEST(Gate, CandidateWithoutIncumbentRecordIsRejectedWhenItsBaseNameIsActive) {
  auto cfg = test_config();
  cfg.min_trials = 1;
  RoderorEngine e(cfg, test_clock());
  const NodeIndex c = *e.ingest_provisional_candidate(distilled("late"), std::nullopt);
  skill(e, "late");  // became active after the candidate was proposed
  set_meta(e, c, [](SkillMeta& m) { m.stats.success_count = 9; });
  EXPECT_EQ(e.gate_skill_candidates().second, (std::vector<std::string>{"late@cand"}));
}

TEST(Gate, PromotionOverIncumbentCarriesStatsVersionAndHistory) {
  auto cfg = test_config();
  cfg.min_trials = 4;
  cfg.stats_carry_over = 0.5;
  RoderorEngine e(cfg, test_clock());
  const NodeIndex inc = skill(e, "A");
  set_meta(e, inc, [](SkillMeta& m) {
    m.stats.success_count = 7;
    m.stats.fail_count = 3;
    m.version = 3;
  });
  // Equal bounds reject.
  const NodeIndex tie = *e.ingest_provisional_candidate(distilled("A", "tie"), std::nullopt);
  set_meta(e, tie, [](SkillMeta& m) {
    m.stats.success_count = 7;
    m.stats.fail_count = 3;
  });
  EXPECT_EQ(e.gate_skill_candidates().second, (std::vector<std::string>{"A@cand"}));
  EXPECT_EQ(e.rejected_edits.at({std::nullopt, "global"}).size(), 1u);

  const NodeIndex c = *e.ingest_provisional_candidate(distilled("A", "better"), std::nullopt);
  set_meta(e, c, [](SkillMeta& m) { m.stats.success_count = 40; });
  EXPECT_EQ(e.gate_skill_candidates().first, (std::vector<std::string>{"A@cand"}));
  EXPECT_EQ(e.graph.node(inc)->kind, MemKind::RetiredSkill);
  const NodeIndex a = *e.active_skill_node("A", std::nullopt);
  const auto meta = *SkillMeta::from_node(*e.graph.node(a));
  EXPECT_EQ(meta.stats.success_count, 43u);
  EXPECT_EQ(meta.stats.fail_count, 1u);
  EXPECT_EQ(meta.version, 4u);
  EXPECT_EQ(meta.description, "better");
  ASSERT_EQ(meta.revision_history.size(), 1u);
  const auto& rev = meta.revision_history[0];
  EXPECT_EQ(rev.predecessor_version, 3u);
  EXPECT_EQ(rev.diagnosis, "incumbent v3 underperformed (7/10 success)");
  EXPECT_EQ(rev.outcome, "promoted over incumbent v3");
  EXPECT_EQ(rev.evidence.rfind("candidate 40/40 (Wilson lb ", 0), 0u);
  // The earlier rejected edit of this base name is carried into the revision and leaves the buffer.
  ASSERT_EQ(rev.rejected.size(), 1u);
  EXPECT_EQ(rev.rejected[0].reason, "failed promotion gate");
  EXPECT_EQ(rev.rejected[0].description, "tie");
  EXPECT_TRUE(e.rejected_edits.at({std::nullopt, "global"}).empty());
  bool supersedes_edge = false;
  e.graph.graph.for_each_edge(a, Direction::Outgoing, [&](EdgeIndex, NodeIndex t, const MemEdge& edge) {
    if (t == inc && edge.kind == edge_kind::kSupersedes) supersedes_edge = true;
  });
  EXPECT_TRUE(supersedes_edge);
}

TEST(Gate, HistoryKeepsTheNewestEightAndRejectBufferTheNewestSixteen) {
  auto cfg = test_config();
  cfg.min_trials = 0;
  cfg.wilson_z = 0.0;
  RoderorEngine e(cfg, test_clock());
  const NodeIndex inc = skill(e, "H");
  set_meta(e, inc, [](SkillMeta& m) {
    for (std::uint64_t v = 1; v <= 8; ++v) m.revision_history.push_back(SkillRevision{v, {}, "d", "e", "o", {}, {}});
    m.stats.fail_count = 1;
  });
  const NodeIndex c = *e.ingest_provisional_candidate(distilled("H"), std::nullopt);
  set_meta(e, c, [](SkillMeta& m) { m.stats.success_count = 1; });
  ASSERT_TRUE(e.promote_candidate("H@cand"));
  const auto meta = *SkillMeta::from_node(*e.graph.node(*e.active_skill_node("H", std::nullopt)));
  ASSERT_EQ(meta.revision_history.size(), 8u);
  EXPECT_EQ(meta.revision_history.front().version, 2u);
  EXPECT_EQ(meta.version, 2u);
  EXPECT_EQ(meta.revision_history.back().version, 2u);
  EXPECT_EQ(meta.revision_history.back().predecessor_version, 1u);

  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(e.ingest_provisional_candidate(distilled("R" + std::to_string(i)), std::nullopt));
    ASSERT_TRUE(e.reject_candidate("R" + std::to_string(i) + "@cand"));
  }
  const auto& buffer = e.rejected_edits.at({std::nullopt, "global"});
  ASSERT_EQ(buffer.size(), 16u);
  EXPECT_EQ(buffer.front().name, "R1");
  EXPECT_FALSE(e.reject_candidate("missing@cand"));
}

TEST(Evolution, DomainsNeedingEvolutionAndMarks) {
  RoderorEngine e(test_config(), test_clock());
  e.record_domain_outcome(std::nullopt, "two", false);
  e.record_domain_outcome(std::nullopt, "two", false);
  e.record_domain_outcome(std::nullopt, "three", true);
  e.record_domain_outcome(std::nullopt, "three", false);
  e.record_domain_outcome(std::nullopt, "three", false);
  for (int i = 0; i < 3; ++i) e.record_domain_outcome(std::string("t"), "tenanted", false);
  EXPECT_EQ(e.domains_needing_evolution(0.5), (std::vector<std::string>{"three"}));
  EXPECT_EQ(e.domains_needing_evolution_for_tenant(0.5, std::string("t")), (std::vector<std::string>{"tenanted"}));
  e.mark_evolved_for_tenant(std::string(""), "three");  // empty tenant marks the untenanted stats
  EXPECT_TRUE(e.domains_needing_evolution(0.5).empty());
  e.mark_evolved_for_tenant(std::nullopt, "never-seen");
  EXPECT_FALSE(e.domain_stats.contains({std::nullopt, "never-seen"}));
}

TEST(Evolution, NoModelOrNoFailuresMakesNoRequest) {
  RoderorEngine without(test_config(), test_clock());
  TraceEvent failure{"action_failed", {}, {}, gax_json::Object{}, {}, {}, {}, {}};
  EXPECT_TRUE(run(without.evolve_skills_with_tenant("d", std::nullopt, {failure})).empty());
  auto handle = std::make_shared<ScriptedHandle>();
  RoderorEngine e(test_config(), test_clock(), handle);
  TraceEvent ok{"action_succeeded", {}, {}, gax_json::Object{}, {}, {}, {}, {}};
  EXPECT_TRUE(run(e.evolve_skills_with_tenant("d", std::nullopt, {ok})).empty());
  EXPECT_TRUE(handle->generate_requests.empty());
}

TEST(Evolution, PromptsTheModelAndIngestsItsProposalsAsCandidates) {
  auto handle = std::make_shared<ScriptedHandle>();
  auto cfg = test_config();
  cfg.evolution_model = "evolver";
  RoderorEngine e(cfg, test_clock(), handle);
  skill(e, "g");
  skill(e, "mine", {}, SkillScope::of_domain("billing"));
  skill(e, "theirs", {}, SkillScope::of_domain("other"));
  for (int i = 0; i < 3; ++i) e.record_domain_outcome(std::nullopt, "billing", false);
  handle->replies.push_back(
      std::string("Here:\n```json\n[{\"name\":\"fix\",\"description\":\"d\",\"when_to_apply\":\"w\",\"scope\":{"
                  "\"domain\":\"billing\"},"
                  "\"source\":\"evolution\",\"domain\":\"billing\",\"trigger\":{}}]\n```"));
  gax_json::Object data;
  data["error"] = "boom";
  std::vector<TraceEvent> events = {{"action_failed", {}, {}, data, {}, {}, {}, {}},
                                    {"policy_violation", {}, std::string("mail"), gax_json::Value(5), {}, {}, {}, {}}};
  const auto proposed = run(e.evolve_skills_with_tenant("billing", std::nullopt, events));
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_TRUE(e.graph.key_index.contains("fix@cand"));
  EXPECT_EQ(e.domain_stats.at({std::nullopt, "billing"}).failures, 0u);
  ASSERT_EQ(handle->generate_requests.size(), 1u);
  const auto& req = handle->generate_requests[0];
  EXPECT_EQ(req.model, "evolver");
  EXPECT_DOUBLE_EQ(req.params.temperature, 0.3);
  EXPECT_EQ(req.params.max_tokens, 1024u);
  const std::string expected =
      "You are evolving a skill library for domain \"billing\".\n\n"
      "## Current Skills\n- [global] g: desc of g\n- [billing] mine: desc of mine\n\n"
      "## Recent Failures\n- tool=?, error=boom\n- tool=mail, error=\n\n"
      "## Previously Rejected (do NOT re-propose these \u2014 they were tried and failed)\n(none)\n\n"
      "## Instructions\nAnalyze the failures against the current skill library. Identify:\n"
      "1. Failure patterns NOT covered by existing skills\n2. Existing skills that need refinement\n"
      "3. New skills that would prevent these failures\n\n"
      "Output a JSON array of NEW or REFINED skills:\n```json\n[\n  {\n    \"name\": \"skill_name\",\n"
      "    \"description\": \"The principle (1-2 sentences)\",\n    \"when_to_apply\": \"When this skill applies\",\n"
      "    \"scope\": {\"domain\": \"billing\"},\n    \"source\": \"evolution\",\n    \"domain\": \"billing\",\n"
      "    \"trigger\": {\"persona\": \"\", \"url_pattern\": \"\", \"task_keywords\": []},\n    \"code\": \"\"\n  "
      "}\n]\n"
      "```\n\nOutput ONLY the JSON array.";
  EXPECT_EQ(req.prompt, expected);
  // An empty library reads as such.
  RoderorEngine fresh(cfg, test_clock(), handle);
  EXPECT_NE(fresh.evolution_prompt("x", std::nullopt, events).find("No skills exist yet for this domain."),
            std::string::npos);
}

}  // namespace
}  // namespace gax_memory
