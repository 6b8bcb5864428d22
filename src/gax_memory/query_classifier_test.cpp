#include "gax_memory/query_classifier.hpp"

#include <gtest/gtest.h>

#include "gax_memory/test_support.hpp"

namespace gax_memory {
namespace {

TEST(ClassifyQuery, FirstMatchingListDecidesInListOrder) {
  struct Case {
    const char* query;
    QueryComplexity complexity;
    std::vector<std::string> matched;
  };
  const Case cases[] = {
      {"What is the new deadline?", QueryComplexity::Repair, {"what is the new"}},
      {"Is this allowed within budget?", QueryComplexity::ConstraintCheck, {"is this allowed", "within budget"}},
      {"Can we summarize the updated plan?", QueryComplexity::Repair, {"updated"}},
      {"HOW MANY TICKETS", QueryComplexity::Aggregation, {"how many"}},
      {"The totally new version", QueryComplexity::Aggregation, {"total"}},
      {"Recalculated figures", QueryComplexity::Repair, {"recalculate"}},
      {"When is the LATEST release", QueryComplexity::Temporal, {"when is", "latest"}},
      {"", QueryComplexity::SimpleLookup, {}},
  };
  for (const auto& c : cases) {
    const auto r = classify_query(c.query);
    EXPECT_EQ(r.complexity, c.complexity) << c.query;
    EXPECT_EQ(r.matched_patterns, c.matched) << c.query;
    EXPECT_EQ(r.layer_shares.size(), 4u);
  }
  EXPECT_EQ(to_string(QueryComplexity::ConstraintCheck), "ConstraintCheck");
}

TEST(AdaptiveBudgets, KeepsTheSumAndMovesTheSplit) {
  auto [f0, c0, e0] = adaptive_budgets(0.6, 0.2, classify_query(""));
  EXPECT_DOUBLE_EQ(f0, 0.6);
  EXPECT_DOUBLE_EQ(c0, 0.2);
  EXPECT_DOUBLE_EQ(e0, 1.0);
  auto [ft, ct, et] = adaptive_budgets(0.6, 0.2, classify_query("deadline"));
  EXPECT_NEAR(ft, 0.4667, 1e-4);
  EXPECT_NEAR(ct, 0.3333, 1e-4);
  EXPECT_NEAR(et, 2.3333, 1e-4);
  auto [fc, cc, ec] = adaptive_budgets(0.6, 0.2, classify_query("can we"));
  EXPECT_NEAR(fc, 0.6118, 1e-4);
  EXPECT_NEAR(cc, 0.1882, 1e-4);
  EXPECT_NEAR(ec, 0.6667, 1e-4);
  auto [fz, cz, ez] = adaptive_budgets(0.0, 0.0, classify_query("deadline"));
  EXPECT_DOUBLE_EQ(fz, 0.0);
  EXPECT_DOUBLE_EQ(cz, 0.0);
  (void)ez;
}

TEST(LayerBudgets, TotalComesFromTheModelWindowOrTheConfiguredBudget) {
  auto cfg = testing::test_config();
  cfg.window_reserve_tokens = 1000;
  cfg.window_fraction = 0.1;
  cfg.context_token_budget = 777;
  EXPECT_EQ(layer_budgets("", 10000, cfg).total_budget, 2000u);
  EXPECT_EQ(layer_budgets("", 1500, cfg).total_budget, 500u);
  EXPECT_EQ(layer_budgets("", 500, cfg).total_budget, 0u);
  EXPECT_EQ(layer_budgets("", 0, cfg).total_budget, 777u);
  EXPECT_EQ(layer_budgets("", std::nullopt, cfg).total_budget, 777u);
  cfg.window_fraction = 0.5;
  EXPECT_EQ(layer_budgets("", 101000, cfg).total_budget, 50000u);

  cfg.context_token_budget = 1000;
  cfg.environment_limit = 3;
  const auto b = layer_budgets("deadline", std::nullopt, cfg);
  EXPECT_EQ(b.fact_budget, 466u);
  EXPECT_EQ(b.conv_budget, 333u);
  EXPECT_EQ(b.environment_max, 7u);  // 3 * 2.3333 = 7.0 rounded
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace gax_memory
