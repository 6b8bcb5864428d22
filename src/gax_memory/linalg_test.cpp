#include "gax_memory/internal/linalg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace gax_memory {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kBig = std::numeric_limits<float>::max();

TEST(L2Normalize, ScalesToUnitLength) {
  auto out = l2_normalize(std::vector<float>{3.0f, 4.0f});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.6f);
  EXPECT_FLOAT_EQ(out[1], 0.8f);

  auto unit = l2_normalize(std::vector<float>{0.6f, 0.8f});
  EXPECT_FLOAT_EQ(unit[0], 0.6f);
  EXPECT_FLOAT_EQ(unit[1], 0.8f);
}

TEST(L2Normalize, ZeroEmptyAndNaNInputComeBackUnchanged) {
  EXPECT_EQ(l2_normalize(std::vector<float>{0.0f, 0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(l2_normalize(std::vector<float>{}).empty());
  auto out = l2_normalize(std::vector<float>{1.0f, kNaN, 2.0f});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_EQ(out[2], 2.0f);
}

struct CosineCase {
  std::vector<float> a, b;
  float expected;
};

TEST(CosineSimilarity, IsThePlainDotProductWithZeroForDegenerateInput) {
  const std::vector<CosineCase> cases = {
      {{1, 0}, {0, 1}, 0.0f},
      {{0.6f, 0.8f}, {0.6f, 0.8f}, 1.0f},
      {{1, 2}, {1, 2, 3}, 0.0f},           // lengths differ
      {{}, {}, 0.0f},                      // both empty
      {{2, 0}, {3, 0}, 6.0f},              // no length normalisation
      {{1, 0}, {-1, 0}, -1.0f},            // negative result
      {{kBig, kBig}, {kBig, kBig}, 0.0f},  // overflow to infinity
      {{1, kNaN}, {1, 1}, 0.0f},           // NaN element
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(cosine_similarity(c.a, c.b), c.expected, 1e-6f) << c.a.size() << "x" << c.b.size();
  }
}

}  // namespace
}  // namespace gax_memory
