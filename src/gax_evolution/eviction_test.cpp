#include "gax_evolution/eviction.hpp"

#include <gtest/gtest.h>

namespace gax_evolution::inline eviction {
namespace {

std::string plan_json(std::string_view episodes, std::uint64_t budget) {
  auto eps = gax_json::from_str<std::vector<ContextEpisode>>(episodes);
  if (!eps) {
    ADD_FAILURE() << eps.error().message();
    return {};
  }
  return gax_json::to_string(plan_eviction(*eps, budget));
}

TEST(PlanEviction, RankOrderExample) {
  EXPECT_EQ(plan_json(R"([{"id":"obs","kind":"observation","persisted":true,"recency":5,"tokens":30},)"
                      R"({"id":"act","kind":"action_result","recency":1,"tokens":40},)"
                      R"({"id":"think","kind":"agent_reasoning","tokens":50},)"
                      R"({"id":"user","kind":"user_turn","tokens":20},)"
                      R"({"id":"rule","kind":"constraint","tokens":10}])",
                      100),
            R"({"evicted":["obs","act"],"retained_tokens":80,"pinned_tokens":10,"within_budget":true})");
}

TEST(PlanEviction, BudgetBoundaries) {
  struct Case {
    const char* name;
    const char* episodes;
    std::uint64_t budget;
    const char* plan;
  };
  const Case cases[] = {
      {"empty", "[]", 0, R"({"evicted":[],"retained_tokens":0,"pinned_tokens":0,"within_budget":true})"},
      {"already under budget", R"([{"id":"o","kind":"observation","persisted":true,"tokens":5}])", 10,
       R"({"evicted":[],"retained_tokens":5,"pinned_tokens":0,"within_budget":true})"},
      {"exactly the budget", R"([{"id":"o","kind":"observation","tokens":10}])", 10,
       R"({"evicted":[],"retained_tokens":10,"pinned_tokens":0,"within_budget":true})"},
      {"recency beats input order, then id",
       R"([{"id":"b","kind":"observation","recency":2,"tokens":1},{"id":"z","kind":"observation","recency":1,"tokens":1},)"
       R"({"id":"ab","kind":"observation","recency":2,"tokens":1},{"id":"a","kind":"observation","recency":2,"tokens":1}])",
       0, R"({"evicted":["z","a","ab","b"],"retained_tokens":0,"pinned_tokens":0,"within_budget":true})"},
      {"pinned and constraints stay",
       R"([{"id":"u","kind":"user_turn","pinned":true,"tokens":10},{"id":"o","kind":"observation","pinned":true,"tokens":10},)"
       R"({"id":"c","kind":"constraint","tokens":10},{"id":"r","kind":"agent_reasoning","tokens":10}])",
       5, R"({"evicted":["r"],"retained_tokens":30,"pinned_tokens":30,"within_budget":false})"},
      {"a trailing empty episode stays",
       R"([{"id":"u","kind":"user_turn","tokens":0},{"id":"o","kind":"observation","tokens":4}])", 0,
       R"({"evicted":["o"],"retained_tokens":0,"pinned_tokens":0,"within_budget":true})"},
      {"a leading empty episode goes although it frees nothing",
       R"([{"id":"e","kind":"observation","persisted":true,"tokens":0},{"id":"u","kind":"user_turn","tokens":4}])", 0,
       R"({"evicted":["e","u"],"retained_tokens":0,"pinned_tokens":0,"within_budget":true})"},
      {"sums past u64 do not wrap",
       R"([{"id":"a","kind":"constraint","tokens":18446744073709551615},{"id":"b","kind":"user_turn","tokens":2}])", 10,
       R"({"evicted":["b"],"retained_tokens":18446744073709551615,"pinned_tokens":18446744073709551615,"within_budget":false})"},
      {"repeated ids both evicted",
       R"([{"id":"x","kind":"observation","tokens":4},{"id":"x","kind":"agent_reasoning","tokens":4}])", 0,
       R"({"evicted":["x","x"],"retained_tokens":0,"pinned_tokens":0,"within_budget":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_json(c.episodes, c.budget), c.plan) << c.name;
}

TEST(PlanEvictionJson, ReaderRejectsMalformedEpisodes) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"kind":"observation"}])", "missing field `id`"},
      {R"([{"id":"a"}])", "missing field `kind`"},
      {R"([{"id":"a","kind":"memo"}])",
       "unknown variant `memo`, expected one of `constraint`, `user_turn`, `agent_reasoning`, `action_result`, "
       "`observation`"},
      {R"([{"id":"a","kind":"observation","tokens":-3}])", "invalid value: integer `-3`, expected u64"},
      {R"([{"id":"a","kind":"observation","recency":0.5}])", "invalid type: floating point `0.5`, expected u64"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = gax_json::from_str<std::vector<ContextEpisode>>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text, c.error) << c.json;
  }
}

}  // namespace
}  // namespace gax_evolution::inline eviction
