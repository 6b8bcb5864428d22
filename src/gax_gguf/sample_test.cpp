#include "gax_gguf/sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace {

using gax_gguf::sample_token;
using gax_gguf::SamplingParams;

// The tokens a cut lets through: draws spread over [0, 1) hit every survivor.
std::set<std::uint32_t> survivors(const std::vector<float>& logits, const SamplingParams& p) {
  std::set<std::uint32_t> out;
  for (int i = 0; i < 1000; ++i) {
    const float r = (static_cast<float>(i) + 0.5f) / 1000.0f;
    out.insert(sample_token(logits, p, [&] { return r; }));
  }
  return out;
}

TEST(SampleToken, GreedyAtTemperatureZeroWhateverTheCuts) {
  const std::vector<float> logits = {0.1f, 3.0f, -2.0f, 3.0f, 1.0f};
  for (double t : {0.0, -0.0, -1.0}) {
    SamplingParams p{t, 1, 0.1};
    EXPECT_EQ(sample_token(logits, p, [] { return 0.99f; }), 1u) << t;  // the first of equal maxima
  }
  EXPECT_EQ(sample_token({}, SamplingParams{}, [] { return 0.5f; }), 0u);
}

TEST(SampleToken, CutsKeepTheRightCandidates) {
  const std::vector<float> logits = {1.0f, 4.0f, 2.0f, 3.0f, 0.0f, 2.0f};
  struct Case {
    std::string name;
    SamplingParams params;
    std::set<std::uint32_t> kept;
  };
  const std::vector<Case> cases = {
      {"no cut", {1.0, 0, 1.0}, {0, 1, 2, 3, 4, 5}},
      {"top-k 1 keeps exactly one", {1.0, 1, 1.0}, {1}},
      {"top-k 2", {1.0, 2, 1.0}, {1, 3}},
      {"top-k 3 breaks the tie by index", {1.0, 3, 1.0}, {1, 3, 2}},
      {"top-k at the vocabulary size keeps all", {1.0, 6, 1.0}, {0, 1, 2, 3, 4, 5}},
      {"top-p 0 keeps the most probable", {1.0, 0, 0.0}, {1}},
      {"top-p 0.8 stops where the sum first passes it", {1.0, 0, 0.8}, {1, 3}},
      {"top-p 0.85 breaks the tie by index", {1.0, 0, 0.85}, {1, 3, 2}},
      {"top-p 1.0 keeps all", {1.0, 0, 1.0}, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(survivors(logits, c.params), c.kept) << c.name;
}

TEST(SampleToken, DrawsFollowTheSoftmaxAndASeededSourceReproduces) {
  const std::vector<float> logits = {0.0f, std::log(3.0f)};  // probabilities 1/4 and 3/4
  SamplingParams p{1.0, 0, 1.0};
  EXPECT_EQ(sample_token(logits, p, [] { return 0.24f; }), 0u);
  EXPECT_EQ(sample_token(logits, p, [] { return 0.26f; }), 1u);
  // Temperature 2 flattens: probabilities 1/(1+sqrt 3) and sqrt 3/(1+sqrt 3) = 0.366 and 0.634.
  SamplingParams hot{2.0, 0, 1.0};
  EXPECT_EQ(sample_token(logits, hot, [] { return 0.36f; }), 0u);
  EXPECT_EQ(sample_token(logits, hot, [] { return 0.37f; }), 1u);

  std::vector<float> wide(50);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = std::sin(static_cast<float>(i)) * 3.0f;
  auto run = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 20; ++i)
      out.push_back(sample_token(wide, SamplingParams{0.8, 10, 0.95}, [&] { return u(rng); }));
    return out;
  };
  EXPECT_EQ(run(42), run(42));
  EXPECT_NE(run(42), run(43));
}

TEST(SampleToken, RandomSourceIsUniformOnTheUnitInterval) {
  float lo = 1.0f, hi = 0.0f;
  for (int i = 0; i < 10000; ++i) {
    const float r = gax_gguf::rand_f32();
    ASSERT_GE(r, 0.0f);
    ASSERT_LT(r, 1.0f);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  EXPECT_LT(lo, 0.01f);
  EXPECT_GT(hi, 0.99f);
}

TEST(TruncateAtStop, CutsAtTheEarliestNonEmptyStop) {
  struct Case {
    std::string text;
    std::vector<std::string> stops;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc STOP def END", {"END", "STOP"}, "abc "},
      {"abc", {"x"}, "abc"},
      {"abc", {""}, "abc"},
      {"abc", {}, "abc"},
      {"STOP", {"STOP"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gax_gguf::truncate_at_stop(c.text, c.stops), c.want) << c.text;
}

}  // namespace
