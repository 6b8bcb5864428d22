#include "gax_ir/linalg.hpp"

#include <gtest/gtest.h>

namespace {

using gax_ir::linalg::l2_normalize;

TEST(L2Normalize, ScalesToUnitLengthAndLeavesZeroVectorsAlone) {
  EXPECT_EQ(l2_normalize({3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(l2_normalize({0.0f, 0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(l2_normalize({}), std::vector<float>{});
  EXPECT_EQ(l2_normalize({-2.0f}), std::vector<float>{-1.0f});
}

}  // namespace
