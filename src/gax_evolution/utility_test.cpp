#include "gax_evolution/utility.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace gax_evolution::inline utility {
namespace {

Candidate prior(std::string id, double relevance, std::uint64_t success, std::uint64_t fail) {
  return with_uniform_prior(CandidateInput{std::move(id), relevance, success, fail});
}

std::vector<std::string> ids(const std::vector<ScoredCandidate>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.id);
  return out;
}

TEST(RankUcb, UpperBoundValues) {
  auto r = rank_ucb({prior("new", 0.2, 0, 0)}, 1.0, 1.0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(r[0].utility, 0.5 + std::sqrt(1.0 / 12.0), 1e-12);
  EXPECT_EQ(r[0].score, r[0].utility);
  EXPECT_EQ(r[0].relevance, 0.2);

  EXPECT_DOUBLE_EQ(rank_ucb({prior("x", 0, 8, 2)}, 0.0, 1.0)[0].utility, 0.75);
  EXPECT_NEAR(rank_ucb({prior("x", 0, 8, 2)}, 1.0, 1.0)[0].utility, 0.8701, 1e-4);
  // The bound is clamped; relevance is not.
  const auto big = rank_ucb({prior("x", 3.0, 0, 0)}, 100.0, 0.5);
  EXPECT_EQ(big[0].utility, 1.0);
  EXPECT_EQ(big[0].score, 0.5 * 1.0 + 0.5 * 3.0);
}

TEST(RankUcb, WeightClampsAndOrdering) {
  const std::vector<Candidate> in = {prior("proven", 0.1, 50, 0), prior("relevant", 0.9, 0, 50)};
  EXPECT_EQ(ids(rank_ucb(in, 0.0, 0.0)), (std::vector<std::string>{"relevant", "proven"}));
  EXPECT_EQ(ids(rank_ucb(in, 0.0, -2.0)), (std::vector<std::string>{"relevant", "proven"}));
  EXPECT_EQ(ids(rank_ucb(in, 0.0, 1.0)), (std::vector<std::string>{"proven", "relevant"}));
  const auto over = rank_ucb(in, 0.0, 1.5);
  const auto one = rank_ucb(in, 0.0, 1.0);
  EXPECT_EQ(over[0].score, one[0].score);
  EXPECT_EQ(over[1].score, one[1].score);

  // Equal scores: ids in byte order, a prefix first; equal ids keep input order.
  const std::vector<Candidate> ties = {prior("b", 0.5, 0, 0), prior("ab", 0.5, 0, 0), prior("a", 0.5, 0, 0)};
  EXPECT_EQ(ids(rank_ucb(ties, 0.0, 0.0)), (std::vector<std::string>{"a", "ab", "b"}));
  auto same = rank_ucb({prior("d", 0.5, 0, 0), prior("d", 0.5, 0, 0)}, 0.0, 0.0);
  EXPECT_EQ(same.size(), 2u);

  EXPECT_TRUE(rank_ucb({}, 1.0, 0.5).empty());
}

TEST(RankUcb, NanWeightFallsBackToIdOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Candidate> in;
  for (const char* id : {"q", "c", "x", "a", "m", "b"}) in.push_back(prior(id, 0.3, 1, 2));
  const auto out = rank_ucb(in, 1.0, nan);
  EXPECT_EQ(ids(out), (std::vector<std::string>{"a", "b", "c", "m", "q", "x"}));
}

TEST(RankUcbJson, InputsAndOutputs) {
  auto in = gax_json::from_str<std::vector<CandidateInput>>(
      R"([{"id":"a","relevance":0.5,"success":3},{"id":"b","relevance":1}])");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ((*in)[0].fail, 0u);
  const Candidate c = with_uniform_prior((*in)[0]);
  EXPECT_EQ(c.success, 4.0);
  EXPECT_EQ(c.fail, 1.0);
  EXPECT_EQ(gax_json::to_string(ScoredCandidate{"a", 0.25, 1.0, 0.5}),
            R"({"id":"a","score":0.25,"relevance":1.0,"utility":0.5})");
  auto bad = gax_json::from_str<std::vector<CandidateInput>>(R"([{"id":"a","relevance":0.5,"fail":-1}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid value: integer `-1`, expected u64");
  auto missing = gax_json::from_str<std::vector<CandidateInput>>(R"([{"id":"a"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `relevance`");
}

}  // namespace
}  // namespace gax_evolution::inline utility
