/*
 * Checks the planner's arithmetic and its ordering on small proposals parsed from JSON text. The
 * helpers build that text and recompute the cost formula separately, so most expectations are
 * worked from the counts in the result rather than copied from a run. The ranking tests then cover
 * ties, errors and NaN scores, and probe the comparator directly. The formula tests assume the
 * default weights and budgets of Planner, so a change to a default has to be carried over here.
 */
#include "gax_planner/planner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gax_json/value.hpp"

namespace gax_planner {
namespace {

// Goes through the real parser, so the tests see proposals as decoded from JSON. On a parse error
// it records a failure with the text and returns an empty proposal, which lets the test run on
// instead of dereferencing an empty result.
gax_ir::ActionProposal proposal(std::string_view actions_json) {
  std::string text = R"({"id":"p","source":"test","timestamp":"2025-01-01T00:00:00Z","actions":)";
  text += actions_json;
  text += "}";
  auto p = gax_json::from_str<gax_ir::ActionProposal>(text);
  EXPECT_TRUE(p.has_value()) << text << (p ? "" : p.error().message());
  return p ? *p : gax_ir::ActionProposal{};
}

// The arguments are pasted in without escaping: id and tool must hold no quotes or backslashes,
// and params must already be a JSON value.
std::string call(std::string_view id, std::string_view tool, std::string_view params = "{}") {
  return R"({"id":")" + std::string(id) + R"(","type":"tool_call","tool":")" + std::string(tool) +
         R"(","parameters":)" + std::string(params) + "}";
}

// Repeats the cost formula with the default budgets 20, 10 and 4000 and token weight 0.25. The
// caller supplies parallelism by hand, so the level count from the verifier is checked and not
// just reused.
double expected_cost(const ScoredProposal& s, double parallelism) {
  const double ae = 1.0 - std::min(double(s.action_count) / 20.0, 1.0);
  const double te = 1.0 - std::min(double(s.tool_call_count) / 10.0, 1.0);
  const double ke = 1.0 - std::min(double(s.token_estimate) / 4000.0, 1.0);
  return 0.75 * (0.4 * ae + 0.4 * te + 0.2 * parallelism) + 0.25 * ke;
}

TEST(Planner, CleanSingleActionScore) {
  const auto s = Planner{}.score_indexed(3, proposal("[" + call("a", "lookup") + "]"), nullptr, nullptr, nullptr);
  EXPECT_EQ(s.index, 3u);
  EXPECT_EQ(s.error_count, 0u);
  EXPECT_EQ(s.action_count, 1u);
  EXPECT_EQ(s.tool_call_count, 1u);
  EXPECT_TRUE(s.valid);
  EXPECT_DOUBLE_EQ(s.validity, 1.0);
  EXPECT_DOUBLE_EQ(s.cost_efficiency, expected_cost(s, 0.0));  // one action: no parallelism
  EXPECT_DOUBLE_EQ(s.historical_confidence, 1.0);
  // Validity and confidence are both 1 here, so the default cost weight 0.2 leaves 0.8 from
  // validity and the history factor is 1.
  EXPECT_DOUBLE_EQ(s.score, 0.8 + 0.2 * s.cost_efficiency);
  EXPECT_DOUBLE_EQ(s.quality_per_token, s.score / double(s.token_estimate));
  EXPECT_DOUBLE_EQ(s.outcome_value, 0.0);
}

TEST(Planner, EmptyProposalHasFullSizeEfficiency) {
  const auto s = Planner{}.score_indexed(0, proposal("[]"), nullptr, nullptr, nullptr);
  EXPECT_EQ(s.parallelism_levels, 0u);
  // Nothing used gives full action and tool terms, 0.4 + 0.4 = 0.8, while parallelism adds nothing
  // below two actions.
  EXPECT_DOUBLE_EQ(s.cost_efficiency, 0.75 * 0.8 + 0.25 * (1.0 - double(s.token_estimate) / 4000.0));
}

TEST(Planner, IndependentActionsShareALevel) {
  const auto s = Planner{}.score_indexed(
      0, proposal("[" + call("a", "lookup", R"({"q":1})") + "," + call("b", "lookup", R"({"q":2})") + "]"), nullptr,
      nullptr, nullptr);
  EXPECT_EQ(s.parallelism_levels, 1u);
  // Two actions in one level: 1 - 1/2 = 0.5.
  EXPECT_DOUBLE_EQ(s.cost_efficiency, expected_cost(s, 0.5));
}

TEST(Planner, ErrorsZeroTheScoreWarningsAndConflictsLowerValidity) {
  // A tool call without a tool is an error.
  const auto bad =
      Planner{}.score_indexed(0, proposal(R"([{"id":"x","type":"tool_call"}])"), nullptr, nullptr, nullptr);
  // The check is for at least one error, since a single one is enough to zero the score and
  // validity.
  EXPECT_GT(bad.error_count, 0u);
  EXPECT_DOUBLE_EQ(bad.score, 0.0);
  EXPECT_DOUBLE_EQ(bad.validity, 0.0);
  EXPECT_DOUBLE_EQ(bad.quality_per_token, 0.0);

  // Two identical calls: one warning.
  const auto dup = Planner{}.score_indexed(0, proposal("[" + call("a", "t") + "," + call("b", "t") + "]"), nullptr,
                                           nullptr, nullptr);
  EXPECT_EQ(dup.warning_count, 1u);
  // One warning costs 0.1 and there is no conflict penalty.
  EXPECT_DOUBLE_EQ(dup.validity, 0.9);

  // Two unordered writers of one key: a conflict (and its warning).
  const auto conflict =
      Planner{}.score_indexed(0, proposal(R"([{"id":"w1","type":"state_write","parameters":{"key":"k","value":1}},
                     {"id":"w2","type":"state_write","parameters":{"key":"k","value":2}}])"),
                              nullptr, nullptr, nullptr);
  EXPECT_TRUE(conflict.has_write_conflicts);
  // Both writers target the same key, so the simulated state ends with one entry.
  EXPECT_EQ(conflict.state_keys_written, 1u);
  // Takes the warning count from the result, because the conflict is itself counted there; the
  // extra 0.15 is the default conflict penalty.
  EXPECT_DOUBLE_EQ(conflict.validity, 1.0 - 0.1 * double(conflict.warning_count) - 0.15);

  // Validity never drops below 0.1 without an error.
  std::string many = "[";
  // Twelve pairs, each calling its own tool twice with the same parameters, give one duplicate
  // warning per pair. That makes 1 - 1.2 = -0.2, which the floor lifts to 0.1.
  for (int i = 0; i < 12; ++i) {
    if (i) many += ",";
    many += call("a" + std::to_string(i), "tool" + std::to_string(i)) + "," +
            call("b" + std::to_string(i), "tool" + std::to_string(i));
  }
  many += "]";
  const auto warned = Planner{}.score_indexed(0, proposal(many), nullptr, nullptr, nullptr);
  EXPECT_EQ(warned.error_count, 0u);
  EXPECT_EQ(warned.warning_count, 12u);
  EXPECT_DOUBLE_EQ(warned.validity, 0.1);
}

TEST(Planner, TokenEstimateOfA4000ByteProposal) {
  auto p = proposal("[" + call("a", "t", R"({"s":""})") + "]");
  // Measured with an empty string in place, so the padding can be computed exactly: each x needs
  // no escaping and adds one byte.
  const std::size_t base = gax_json::to_string(p).size();
  ASSERT_LT(base, 4000u);
  p.actions[0].parameters["s"] = gax_json::Value(boost::json::string(std::string(4000 - base, 'x')));
  ASSERT_EQ(gax_json::to_string(p).size(), 4000u);
  EXPECT_EQ(estimate_proposal_tokens(p), 1000u);
  const auto s = Planner{}.score_indexed(0, p, nullptr, nullptr, nullptr);
  // One action of 20 leaves 0.95, one call of 10 leaves 0.9, and 1000 tokens of 4000 leave 0.75.
  // The parallelism term is 0 and so is left out.
  EXPECT_DOUBLE_EQ(s.cost_efficiency, 0.75 * (0.4 * 0.95 + 0.4 * 0.9) + 0.25 * 0.75);
}

TEST(Planner, RankingOrder) {
  Planner planner;
  planner.cost_weight = 0.0;  // every clean candidate scores exactly 1
  const std::vector<gax_ir::ActionProposal> candidates = {
      proposal("[" + call("a", "t1") + "," + call("b", "t2") + "]"),
      proposal(R"([{"id":"x","type":"tool_call"}])"),
      proposal("[" + call("a", "t1") + "]"),
      proposal("[" + call("a", "t3") + "]"),
  };
  const auto ranked = planner.rank(candidates);
  ASSERT_EQ(ranked.size(), 4u);
  // Candidates 2 and 3 tie on score and action count, so the lower index wins; candidate 0 has two
  // actions and follows, and the erroneous candidate 1 comes last.
  EXPECT_EQ(ranked[0].index, 2u);
  EXPECT_EQ(ranked[1].index, 3u);
  EXPECT_EQ(ranked[2].index, 0u);
  EXPECT_EQ(ranked[3].index, 1u);
  EXPECT_DOUBLE_EQ(ranked[3].score, 0.0);

  // With the module's weights every error-free candidate still ranks above the erroneous one.
  const auto defaults = Planner{}.rank(candidates);
  EXPECT_EQ(defaults.back().index, 1u);
  EXPECT_GT(defaults[2].score, 0.0);
}

TEST(Planner, ToolFeedback) {
  // The state write is there to show that it does not enter the mean: only the two tool calls are
  // counted.
  const auto p = proposal("[" + call("a", "good") + "," + call("b", "bad") + "," +
                          R"({"id":"w","type":"state_write","parameters":{"key":"k"}})" + "]");
  EXPECT_DOUBLE_EQ(ToolFeedback{}.proposal_tool_confidence(p), 0.5);
  EXPECT_DOUBLE_EQ((ToolFeedback{{{"good", 0.9}}}).proposal_tool_confidence(p), (0.9 + 0.5) / 2);
  EXPECT_DOUBLE_EQ(ToolFeedback{}.proposal_tool_confidence(proposal("[]")), 1.0);

  const ToolFeedback fb{{{"good", 1.0}, {"bad", 0.0}}};
  const auto with = Planner{}.score_indexed(0, p, nullptr, nullptr, &fb);
  const auto without = Planner{}.score_indexed(0, p, nullptr, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(with.historical_confidence, 0.5);
  EXPECT_DOUBLE_EQ(without.historical_confidence, 1.0);
  // Feedback changes nothing but the last factor, which is 1 without it and 0.85 at confidence 0.5
  // with the default history weight 0.3.
  EXPECT_DOUBLE_EQ(with.score, without.score * (0.3 * 0.5 + 0.7));
}

TEST(Planner, NanScoresRankLastInAStrictWeakOrder) {
  // A NaN confidence makes the score of every proposal that calls the tool NaN.
  const ToolFeedback fb{{{"broken", std::numeric_limits<double>::quiet_NaN()}, {"good", 1.0}, {"bad", 0.0}}};
  std::vector<gax_ir::ActionProposal> candidates;
  // The steps of 3 and 4 mix tools and action counts, so the broken tool appears in proposals of
  // one and of two actions. Every multiple of 3 below 24 calls it, which makes 8 NaN scores.
  for (int i = 0; i < 24; ++i) {
    const char* tool = i % 3 == 0 ? "broken" : i % 3 == 1 ? "good" : "bad";
    std::string actions = "[" + call("a", tool);
    if (i % 4 == 0) actions += "," + call("b", "good");
    candidates.push_back(proposal(actions + "]"));
  }
  const auto ranked = Planner{}.rank_with_feedback(candidates, nullptr, nullptr, &fb);
  ASSERT_EQ(ranked.size(), candidates.size());
  std::vector<bool> seen(candidates.size(), false);
  // Starts at the size, meaning no NaN has been met yet; after the first one, every later score
  // must be NaN too.
  std::size_t first_nan = ranked.size();
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    // No index may appear twice, so with the sizes equal the result holds every candidate exactly
    // once.
    ASSERT_FALSE(seen[ranked[i].index]);
    seen[ranked[i].index] = true;
    if (std::isnan(ranked[i].score) && first_nan == ranked.size()) first_nan = i;
    if (first_nan < ranked.size()) {
      EXPECT_TRUE(std::isnan(ranked[i].score)) << "a number after a NaN at " << i;
    }
    if (i > 0) {
      // Strict even between neighbours with equal scores, because distinct indexes leave no two
      // entries equivalent.
      EXPECT_TRUE(ranks_before(ranked[i - 1], ranked[i])) << i;
    }
  }
  EXPECT_EQ(first_nan, 16u);  // 8 of the 24 call the broken tool
  // Among NaN scores: fewer actions first, then input order.
  EXPECT_EQ(ranked[16].index, 3u);
  EXPECT_EQ(ranked[17].index, 6u);
  EXPECT_EQ(ranked[22].index, 0u);
  EXPECT_EQ(ranked.back().index, 12u);

  // The comparator is irreflexive, asymmetric and transitive over numbers and NaN alike.
  std::vector<ScoredProposal> probes;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN and 0.5 are listed twice on purpose: with both action counts this gives 12 probes in which
  // some pairs differ in nothing but the index, so each tie-break is reached.
  for (double score : {nan, 0.0, 0.5, 1.0, nan, 0.5}) {
    for (std::uint64_t actions : {1u, 2u}) {
      ScoredProposal p;
      p.index = probes.size();
      p.score = score;
      p.action_count = actions;
      probes.push_back(p);
    }
  }
  for (const auto& a : probes) {
    EXPECT_FALSE(ranks_before(a, a));
    for (const auto& b : probes) {
      if (ranks_before(a, b)) {
        EXPECT_FALSE(ranks_before(b, a));
      }
      for (const auto& c : probes) {
        if (ranks_before(a, b) && ranks_before(b, c)) {
          EXPECT_TRUE(ranks_before(a, c));
        }
      }
    }
  }
  // The same input ranks the same way every time.
  const auto again = Planner{}.rank_with_feedback(candidates, nullptr, nullptr, &fb);
  for (std::size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(again[i].index, ranked[i].index);
}

TEST(Planner, UnknownToolsAreErrorsWhenNamesAreGiven) {
  const gax_verify::ToolNames names = {"known"};
  // The name list is what makes this call an error; with a null list the verifier accepts the
  // unlisted tool in the first test.
  const auto s = Planner{}.score_indexed(0, proposal("[" + call("a", "unknown") + "]"), nullptr, &names, nullptr);
  EXPECT_GT(s.error_count, 0u);
  EXPECT_FALSE(s.valid);
}

TEST(Planner, JsonKeyOrder) {
  ScoredProposal s;
  s.score = 1.0;
  // Compares the whole text, so it pins the key order and also that whole doubles keep their ".0"
  // while counts print as integers.
  EXPECT_EQ(gax_json::to_string(s),
            R"({"index":0,"score":1.0,"validity":0.0,"cost_efficiency":0.0,"error_count":0,"warning_count":0,)"
            R"("action_count":0,"tool_call_count":0,"parallelism_levels":0,"valid":false,"state_keys_written":0,)"
            R"("has_write_conflicts":false,"historical_confidence":1.0,"token_estimate":0,"quality_per_token":0.0,)"
            R"("outcome_value":0.0})");
}

}  // namespace
}  // namespace gax_planner
