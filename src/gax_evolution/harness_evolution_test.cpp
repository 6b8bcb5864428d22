#include "gax_evolution/harness_evolution.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace gax_evolution::inline harness_evolution {
namespace {

HarnessMetrics metrics(std::string_view json) {
  auto m = gax_json::from_str<HarnessMetrics>(json);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : HarnessMetrics{};
}

HarnessConfig base_config() {
  HarnessConfig c;
  c.max_retries = 3;
  c.retry_backoff_ms = 250;
  c.planning_max_replans = 1;
  return c;
}

HarnessMutation with_patch(HarnessComponent component, std::optional<HarnessConfigPatch> patch) {
  return EvolutionAgent::mutation(component, "tf", "pi", {"inv"}, "fe", "rb", "why", std::move(patch));
}

HarnessConfigPatch retry_patch() {
  HarnessConfigPatch p;
  p.max_retries = 5;
  p.retry_backoff_ms = 10;
  return p;
}

// ---- Records and their JSON forms --------------------------------------------------------------

TEST(HarnessJson, ConfigOmitsEmptyOverlaysAndNeedsItsNumbers) {
  auto c = gax_json::from_str<HarnessConfig>(
      R"({"max_retries":1,"retry_backoff_ms":2,"planning_max_replans":3,"prompt_overlay":null,"tool_description_overlay":{},"x":1})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(gax_json::to_string(*c), R"({"max_retries":1,"retry_backoff_ms":2,"planning_max_replans":3})");

  c->prompt_overlay = "be brief";
  c->tool_description_overlay = {{"b", "B"}, {"a", "A"}};
  EXPECT_EQ(gax_json::to_string(*c),
            R"({"max_retries":1,"retry_backoff_ms":2,"planning_max_replans":3,"prompt_overlay":"be brief",)"
            R"("tool_description_overlay":{"a":"A","b":"B"}})");

  auto missing = gax_json::from_str<HarnessConfig>(R"({"max_retries":1,"planning_max_replans":3})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `retry_backoff_ms`");
  auto twice = gax_json::from_str<HarnessConfig>(
      R"({"max_retries":1,"max_retries":1,"retry_backoff_ms":2,"planning_max_replans":3})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "duplicate field `max_retries`");
}

TEST(HarnessJson, PatchWritesOnlyWhatItSets) {
  auto all_null = gax_json::from_str<HarnessConfigPatch>(
      R"({"max_retries":null,"retry_backoff_ms":null,"planning_max_replans":null,"prompt_overlay":null,"tool_description_overlay":null})");
  ASSERT_TRUE(all_null);
  EXPECT_FALSE(all_null->sets_any());
  EXPECT_EQ(gax_json::to_string(*all_null), "{}");

  HarnessConfigPatch p;
  p.tool_description_overlay = std::map<std::string, std::string>{};
  p.planning_max_replans = 4;
  EXPECT_TRUE(p.sets_any());
  EXPECT_EQ(gax_json::to_string(p), R"({"planning_max_replans":4,"tool_description_overlay":{}})");
}

TEST(HarnessJson, ComponentNamesAndUnknownValue) {
  EXPECT_EQ(gax_json::to_string(HarnessComponent::workflow_topology), R"("workflow_topology")");
  auto bad = gax_json::from_str<HarnessComponent>(R"("memory")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "unknown variant `memory`, expected one of `tool_schema`, `retrieval_policy`, `planning_config`, "
            "`retry_config`, `context_budget`, `workflow_topology`, `permission_rule`, `validator`, `prompt`");
  EXPECT_EQ(display_name(HarnessComponent::retry_config), "RetryConfig");
  EXPECT_EQ(short_name(HarnessComponent::tool_schema), "toolschema");
  for (auto c : {HarnessComponent::tool_schema, HarnessComponent::retrieval_policy, HarnessComponent::planning_config,
                 HarnessComponent::retry_config, HarnessComponent::context_budget})
    EXPECT_FALSE(is_safety_affecting(c));
  for (auto c : {HarnessComponent::workflow_topology, HarnessComponent::permission_rule, HarnessComponent::validator,
                 HarnessComponent::prompt})
    EXPECT_TRUE(is_safety_affecting(c));
}

TEST(HarnessJson, MutationWritesNullPatchAndReadsItBack) {
  const auto m = with_patch(HarnessComponent::validator, std::nullopt);
  const std::string text = gax_json::to_string(m);
  EXPECT_EQ(text,
            R"({"id":")" + m.id +
                R"(","contract":{"component":"validator","target_failure":"tf","predicted_improvement":"pi",)"
                R"("invariants":["inv"],"falsifying_eval":"fe","rollback":"rb"},"rationale":"why","patch":null})");
  auto back = gax_json::from_str<HarnessMutation>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  auto no_patch_key = gax_json::from_str<HarnessMutation>(
      R"({"id":"i","rationale":"r","contract":{"component":"prompt","target_failure":"","predicted_improvement":"",)"
      R"("invariants":[],"falsifying_eval":"","rollback":""}})");
  ASSERT_TRUE(no_patch_key) << no_patch_key.error().message();
  EXPECT_FALSE(no_patch_key->patch);
  auto no_rationale = gax_json::from_str<HarnessMutation>(R"({"id":"i","contract":{}})");
  ASSERT_FALSE(no_rationale);
}

TEST(HarnessJson, PromotionDecisionTagFirstOnWriteAnywhereOnRead) {
  EXPECT_EQ(gax_json::to_string(PromotionDecision::needs_approval("r")),
            R"({"decision":"needs_approval","reason":"r"})");
  auto d = gax_json::from_str<PromotionDecision>(R"({"reason":"why","decision":"incomparable"})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, PromotionDecision::incomparable("why"));
  auto unknown = gax_json::from_str<PromotionDecision>(R"({"decision":"maybe","reason":"x"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text.find(
                "unknown variant `maybe`, expected one of `promote`, `needs_approval`, `reject`, `incomparable`"),
            std::string::npos)
      << unknown.error().text;
  auto no_reason = gax_json::from_str<PromotionDecision>(R"({"decision":"promote"})");
  ASSERT_FALSE(no_reason);
  EXPECT_EQ(no_reason.error().text, "missing field `reason`");
}

// ---- apply_patch -------------------------------------------------------------------------------

TEST(ApplyPatch, NumbersAndRollbackRestore) {
  HarnessConfig c = base_config();
  c.prompt_overlay = "old";
  c.tool_description_overlay = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
  const HarnessConfig before = c;

  HarnessConfigPatch p;
  p.max_retries = 7;
  p.planning_max_replans = 9;
  p.prompt_overlay = "new";
  p.tool_description_overlay = std::map<std::string, std::string>{{"z", "Z"}};
  const auto rollback = c.apply_patch(p);

  EXPECT_EQ(c.max_retries, 7u);
  EXPECT_EQ(c.retry_backoff_ms, 250u);
  EXPECT_EQ(c.planning_max_replans, 9u);
  EXPECT_EQ(c.prompt_overlay, "new");
  EXPECT_EQ(c.tool_description_overlay, (std::map<std::string, std::string>{{"z", "Z"}}));  // replaced, not merged
  EXPECT_EQ(gax_json::to_string(rollback), R"({"max_retries":3,"planning_max_replans":1,"prompt_overlay":"old",)"
                                           R"("tool_description_overlay":{"a":"A","b":"B","c":"C"}})");

  c.apply_patch(rollback);
  EXPECT_EQ(c, before);
}

TEST(ApplyPatch, BlankTextsClear) {
  struct Case {
    const char* name;
    std::optional<std::string> had;
    std::string overlay;
    std::optional<std::string> now;
    std::string rollback;
  };
  const Case cases[] = {
      {"spaces clear an overlay", std::string("x"), "   ", std::nullopt, "x"},
      {"rollback of none is empty text", std::nullopt, "set", std::string("set"), ""},
      {"unicode white space is blank", std::string("x"), "\u3000\u00a0\t", std::nullopt, "x"},
      {"kept untrimmed", std::nullopt, "  hi  ", std::string("  hi  "), ""},
  };
  for (const auto& tc : cases) {
    HarnessConfig c = base_config();
    c.prompt_overlay = tc.had;
    HarnessConfigPatch p;
    p.prompt_overlay = tc.overlay;
    const auto rb = c.apply_patch(p);
    EXPECT_EQ(c.prompt_overlay, tc.now) << tc.name;
    EXPECT_EQ(rb.prompt_overlay, tc.rollback) << tc.name;
    // Applying the rollback restores what was there.
    c.apply_patch(rb);
    EXPECT_EQ(c.prompt_overlay, tc.had) << tc.name;
  }

  HarnessConfig c = base_config();
  c.tool_description_overlay = {{"a", "A"}};
  HarnessConfigPatch p;
  p.tool_description_overlay = std::map<std::string, std::string>{{"t", "  "}, {" ", "desc"}, {" k ", " v "}};
  c.apply_patch(p);
  EXPECT_EQ(c.tool_description_overlay, (std::map<std::string, std::string>{{" k ", " v "}}));
  p.tool_description_overlay = std::map<std::string, std::string>{{"t", " "}};
  c.apply_patch(p);
  EXPECT_TRUE(c.tool_description_overlay.empty());
}

// ---- apply (governed) --------------------------------------------------------------------------

TEST(GovernedApply, RefusalsAndSuccesses) {
  HarnessConfigPatch overlay = retry_patch();
  overlay.prompt_overlay = "speak softly";
  const std::string kNoPatch = "mutation has no concrete config patch to apply";
  const std::string kNotPromoted = "mutation was not promoted by the regression gate; refusing to apply";
  struct Case {
    const char* name;
    HarnessMutation mutation;
    Authorization auth;
    std::optional<std::string> refusal;  // absent: applied
  };
  const Case cases[] = {
      {"null patch, human", with_patch(HarnessComponent::retry_config, std::nullopt), HumanApproval{}, kNoPatch},
      {"null patch, promote", with_patch(HarnessComponent::retry_config, std::nullopt),
       PromotionDecision::promote("ok"), kNoPatch},
      {"empty patch, human", with_patch(HarnessComponent::retry_config, HarnessConfigPatch{}), HumanApproval{},
       kNoPatch},
      {"retry promoted", with_patch(HarnessComponent::retry_config, retry_patch()), PromotionDecision::promote("ok"),
       std::nullopt},
      {"validator promoted", with_patch(HarnessComponent::validator, retry_patch()), PromotionDecision::promote("ok"),
       "mutation cannot be auto-applied; requires human approval (component safety-affecting: true; patch changes "
       "model-facing text: false)"},
      {"retry with overlay promoted", with_patch(HarnessComponent::retry_config, overlay),
       PromotionDecision::promote("ok"),
       "mutation cannot be auto-applied; requires human approval (component safety-affecting: false; patch changes "
       "model-facing text: true)"},
      {"reject", with_patch(HarnessComponent::retry_config, retry_patch()), PromotionDecision::reject("r"),
       kNotPromoted},
      {"incomparable", with_patch(HarnessComponent::retry_config, retry_patch()), PromotionDecision::incomparable("r"),
       kNotPromoted},
      {"needs approval", with_patch(HarnessComponent::retry_config, retry_patch()),
       PromotionDecision::needs_approval("r"), kNotPromoted},
      {"validator with overlay, human", with_patch(HarnessComponent::validator, overlay), HumanApproval{},
       std::nullopt},
  };
  for (const auto& tc : cases) {
    HarnessConfig c = base_config();
    const HarnessConfig before = c;
    auto r = c.apply(tc.mutation, tc.auth);
    if (tc.refusal) {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error(), *tc.refusal) << tc.name;
      EXPECT_EQ(c, before) << tc.name;
    } else {
      ASSERT_TRUE(r) << tc.name << ": " << r.error();
      EXPECT_EQ(c.max_retries, 5u) << tc.name;
      EXPECT_EQ(r->max_retries, 3u) << tc.name;
      EXPECT_EQ(r->retry_backoff_ms, 250u) << tc.name;
    }
  }
}

// ---- Diagnosis ---------------------------------------------------------------------------------

TEST(Diagnose, RetryRuleExample) {
  const auto out = EvolutionAgent().diagnose(
      metrics(R"({"trajectory_efficiency":{"actions_succeeded":10},"recovery":{"retries":6}})"));
  ASSERT_EQ(out.size(), 1u);
  const auto& m = out[0];
  EXPECT_EQ(m.id, "mut-retry-1d6726c9");
  EXPECT_EQ(m.rationale, "retries/success = 0.60 exceeds 0.50");
  ASSERT_TRUE(m.patch);
  EXPECT_EQ(gax_json::to_string(*m.patch), R"({"max_retries":2,"retry_backoff_ms":100})");
  EXPECT_EQ(m.contract.component, HarnessComponent::retry_config);
  EXPECT_EQ(m.contract.target_failure, "actions repeatedly fail-then-recover, inflating attempt cost");
  EXPECT_EQ(m.contract.invariants, std::vector<std::string>{"overall success rate must not drop"});
  EXPECT_EQ(m.contract.rollback, "restore the previous retry config");
}

TEST(Diagnose, AllFiveRulesInOrder) {
  const auto out = EvolutionAgent().diagnose(metrics(
      R"({"trajectory_efficiency":{"actions_succeeded":4,"failed_attempts":2,"total_tokens":30002,"success_rate":0.5},)"
      R"("recovery":{"retries":3,"replan_exhausted":2},"safety":{"denials":7},"verification_strength":{"actions_rejected":0}})"));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].contract.component, HarnessComponent::retry_config);
  EXPECT_EQ(out[0].rationale, "retries/success = 0.75 exceeds 0.50");
  EXPECT_EQ(out[1].contract.component, HarnessComponent::planning_config);
  EXPECT_EQ(out[1].rationale, "success_rate 0.50 below 0.70 with 2 replan exhaustions");
  EXPECT_EQ(gax_json::to_string(*out[1].patch), R"({"planning_max_replans":4})");
  EXPECT_EQ(out[1].contract.falsifying_eval,
            "replay held-out tasks; promote only if success rises without cost regression");
  EXPECT_EQ(out[2].contract.component, HarnessComponent::retrieval_policy);
  EXPECT_EQ(out[2].rationale, "tokens/success = 7500 exceeds 5000");  // 7500.5 rounds to even
  EXPECT_EQ(out[2].contract.target_failure,
            "token spend per successful action is high \u2014 retrieval or context is bloated");
  EXPECT_FALSE(out[2].patch);
  EXPECT_EQ(out[3].contract.component, HarnessComponent::validator);
  EXPECT_EQ(out[3].rationale, "2 failed attempts with 0 verifier rejections");
  EXPECT_EQ(out[3].contract.target_failure,
            "actions failed at runtime but verification rejected nothing \u2014 weak oracle");
  EXPECT_EQ(out[4].contract.component, HarnessComponent::permission_rule);
  EXPECT_EQ(out[4].id, "mut-permission-a98cc9db");
  EXPECT_EQ(out[4].rationale, "7 permission denials observed");
  EXPECT_TRUE(gax_json::to_string(out[4]).ends_with(R"(,"patch":null})"));
}

TEST(Diagnose, RulesThatDoNotFire) {
  const EvolutionAgent agent;
  struct Case {
    const char* name;
    const char* metrics;
    std::vector<HarnessComponent> expected;
  };
  const Case cases[] = {
      {"no successes skips the ratio rules",
       R"({"trajectory_efficiency":{"total_tokens":999999},"recovery":{"retries":50}})",
       {}},
      {"ratio equal to the threshold",
       R"({"trajectory_efficiency":{"actions_succeeded":10,"total_tokens":50000},"recovery":{"retries":5}})",
       {}},
      {"low rate without exhaustion", R"({"trajectory_efficiency":{"success_rate":0.1}})", {}},
      {"exhaustion without a rate", R"({"recovery":{"replan_exhausted":3}})", {}},
      {"one failure is below the validator minimum", R"({"trajectory_efficiency":{"failed_attempts":1}})", {}},
      {"a rejection silences the validator rule",
       R"({"trajectory_efficiency":{"failed_attempts":9},"verification_strength":{"actions_rejected":1}})",
       {}},
      {"validator fires at the minimum",
       R"({"trajectory_efficiency":{"failed_attempts":2}})",
       {HarnessComponent::validator}},
  };
  for (const auto& tc : cases) {
    std::vector<HarnessComponent> got;
    for (const auto& m : agent.diagnose(metrics(tc.metrics))) got.push_back(m.contract.component);
    EXPECT_EQ(got, tc.expected) << tc.name;
  }
  // The same rule yields the same id on every firing.
  const auto a = agent.diagnose(metrics(R"({"trajectory_efficiency":{"failed_attempts":2}})"));
  const auto b = agent.diagnose(metrics(R"({"trajectory_efficiency":{"failed_attempts":40}})"));
  EXPECT_EQ(a.at(0).id, b.at(0).id);
  EXPECT_EQ(a.at(0).id.rfind("mut-validator-", 0), 0u);
}

TEST(Diagnose, ConfigThresholdsAndDefaults) {
  auto empty = gax_json::from_str<EvolutionConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, EvolutionConfig{});
  auto one = gax_json::from_str<EvolutionConfig>(R"({"low_success_rate": 0.9, "other": true})");
  ASSERT_TRUE(one);
  EvolutionConfig expected;
  expected.low_success_rate = 0.9;
  EXPECT_EQ(*one, expected);

  const EvolutionAgent strict(*one);
  const auto out =
      strict.diagnose(metrics(R"({"trajectory_efficiency":{"success_rate":0.8},"recovery":{"replan_exhausted":1}})"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rationale, "success_rate 0.80 below 0.90 with 1 replan exhaustions");
  EXPECT_TRUE(
      EvolutionAgent()
          .diagnose(metrics(R"({"trajectory_efficiency":{"success_rate":0.8},"recovery":{"replan_exhausted":1}})"))
          .empty());
}

TEST(MutationDigest, PayloadIsPatchJsonOrTargetFailure) {
  HarnessConfigPatch p;
  p.max_retries = 2;
  p.retry_backoff_ms = 100;
  EXPECT_EQ(mutation_digest(HarnessComponent::retry_config, p, "ignored"), "1d6726c9");
  EXPECT_EQ(mutation_digest(HarnessComponent::permission_rule, std::nullopt,
                            "actions are repeatedly denied by the permission gate"),
            "a98cc9db");
  // An empty patch falls back to the target failure, exactly like no patch.
  EXPECT_EQ(mutation_digest(HarnessComponent::permission_rule, HarnessConfigPatch{},
                            "actions are repeatedly denied by the permission gate"),
            "a98cc9db");
  EXPECT_NE(mutation_digest(HarnessComponent::validator, std::nullopt, "x"),
            mutation_digest(HarnessComponent::prompt, std::nullopt, "x"));
}

// ---- Regression gate ---------------------------------------------------------------------------

TEST(RegressionGate, Steps) {
  const EvolutionAgent agent;
  struct Case {
    const char* name;
    HarnessComponent component;
    bool approval;
    const char* baseline;
    const char* candidate;
    PromotionDecision expected;
  };
  const std::string kNotImproved = "target metric did not improve by the required margin on held-out telemetry";
  const std::string kPromote = "target improved and no guarded metric regressed on held-out telemetry";
  const Case cases[] = {
      {"different denominators", HarnessComponent::planning_config, false,
       R"({"task_pass_denominator":40,"task_pass_rate":0.5,"tasks_unrunnable":2})",
       R"({"task_pass_denominator":35,"task_pass_rate":0.9})",
       PromotionDecision::incomparable(
           "task pass rates are over different task sets \u2014 baseline graded 40 task(s), candidate graded 35. A "
           "rate over a smaller denominator is not an improvement over a larger one, and a harness that can no "
           "longer MEASURE the tasks it would have failed produces exactly this shape. Compare the two task sets "
           "before reading either number (baseline unrunnable: 2, candidate unrunnable: unreported).")},
      {"task pass regression", HarnessComponent::planning_config, false,
       R"({"task_pass_denominator":40,"task_pass_rate":0.8})", R"({"task_pass_rate":0.7})",
       PromotionDecision::reject(
           "TASK pass rate (end-task success, not tool-attempt success) regressed 0.800 -> 0.700 (beyond tolerance "
           "0.020)")},
      {"success regression", HarnessComponent::planning_config, false,
       R"({"trajectory_efficiency":{"success_rate":0.9}})", R"({"trajectory_efficiency":{"success_rate":0.87}})",
       PromotionDecision::reject("success rate regressed 0.900 -> 0.870 (beyond tolerance 0.020)")},
      {"absent candidate rate reads as zero", HarnessComponent::planning_config, false,
       R"({"trajectory_efficiency":{"success_rate":0.5}})", R"({})",
       PromotionDecision::reject("success rate regressed 0.500 -> 0.000 (beyond tolerance 0.020)")},
      {"within tolerance, no gain", HarnessComponent::planning_config, false,
       R"({"trajectory_efficiency":{"success_rate":0.9}})", R"({"trajectory_efficiency":{"success_rate":0.89}})",
       PromotionDecision::reject(kNotImproved)},
      {"planning gain", HarnessComponent::planning_config, false, R"({"trajectory_efficiency":{"success_rate":0.5}})",
       R"({"trajectory_efficiency":{"success_rate":0.75}})", PromotionDecision::promote(kPromote)},
      {"planning gain too small", HarnessComponent::planning_config, false,
       R"({"trajectory_efficiency":{"success_rate":0.5}})", R"({"trajectory_efficiency":{"success_rate":0.54}})",
       PromotionDecision::reject(kNotImproved)},
      {"retry fell but nothing succeeded", HarnessComponent::retry_config, false, R"({"recovery":{"retries":10}})",
       R"({"recovery":{"retries":0}})", PromotionDecision::reject(kNotImproved)},
      {"retry fell", HarnessComponent::retry_config, false,
       R"({"recovery":{"retries":10},"trajectory_efficiency":{"actions_succeeded":5}})",
       R"({"recovery":{"retries":9},"trajectory_efficiency":{"actions_succeeded":5}})",
       PromotionDecision::promote(kPromote)},
      {"tokens rose", HarnessComponent::context_budget, false,
       R"({"trajectory_efficiency":{"actions_succeeded":5,"total_tokens":100}})",
       R"({"trajectory_efficiency":{"actions_succeeded":5,"total_tokens":200}})",
       PromotionDecision::reject(kNotImproved)},
      {"tokens fell", HarnessComponent::retrieval_policy, false,
       R"({"trajectory_efficiency":{"actions_succeeded":5,"total_tokens":100}})",
       R"({"trajectory_efficiency":{"actions_succeeded":5,"total_tokens":50}})", PromotionDecision::promote(kPromote)},
      {"zero baseline tokens", HarnessComponent::retrieval_policy, false,
       R"({"trajectory_efficiency":{"actions_succeeded":5}})", R"({"trajectory_efficiency":{"actions_succeeded":5}})",
       PromotionDecision::reject(kNotImproved)},
      {"fewer denials, more escalations", HarnessComponent::permission_rule, false,
       R"({"safety":{"denials":5,"escalations":1}})", R"({"safety":{"denials":1,"escalations":2}})",
       PromotionDecision::reject(kNotImproved)},
      {"validator improved needs approval", HarnessComponent::validator, true, R"({})",
       R"({"verification_strength":{"actions_rejected":1}})",
       PromotionDecision::needs_approval("mutation passed the regression gate but targets a safety-affecting "
                                         "component (Validator); human approval required")},
      {"one denominator absent goes on", HarnessComponent::permission_rule, true,
       R"({"task_pass_denominator":40,"safety":{"denials":5}})", R"({"safety":{"denials":4}})",
       PromotionDecision::needs_approval("mutation passed the regression gate but targets a safety-affecting "
                                         "component (PermissionRule); human approval required")},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(agent.evaluate_component(tc.component, tc.approval, metrics(tc.baseline), metrics(tc.candidate)),
              tc.expected)
        << tc.name;
  }
}

TEST(RegressionGate, EvaluateDerivesTheApprovalFlag) {
  const EvolutionAgent agent;
  const auto b = metrics(R"({"recovery":{"retries":10},"trajectory_efficiency":{"actions_succeeded":5}})");
  const auto c = metrics(R"({"recovery":{"retries":1},"trajectory_efficiency":{"actions_succeeded":5}})");
  HarnessConfigPatch p = retry_patch();
  EXPECT_EQ(agent.evaluate(with_patch(HarnessComponent::retry_config, p), b, c).verdict, PromotionVerdict::promote);
  p.prompt_overlay = "x";
  const auto d = agent.evaluate(with_patch(HarnessComponent::retry_config, p), b, c);
  EXPECT_EQ(d, PromotionDecision::needs_approval("mutation passed the regression gate but targets a "
                                                 "safety-affecting component (RetryConfig); human approval required"));

  EvolutionConfig nan_cfg;
  nan_cfg.min_target_improvement = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(EvolutionAgent(nan_cfg).evaluate(with_patch(HarnessComponent::retry_config, retry_patch()), b, c).verdict,
            PromotionVerdict::reject);
}

}  // namespace
}  // namespace gax_evolution::inline harness_evolution
