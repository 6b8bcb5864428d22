#include "gax_evolution/internal/fixed_point.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace gax_evolution {
namespace {

TEST(FixedPoint, RoundsTheBinaryValueHalfToEven) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.5, 2, "0.50"},   {0.5, 3, "0.500"},
      {4.0, 3, "4.000"},  {-2.5, 3, "-2.500"},
      {2.5, 0, "2"},      {3.5, 0, "4"},
      {0.125, 2, "0.12"}, {0.375, 2, "0.38"},
      {0.6, 2, "0.60"},   {1e20, 0, "100000000000000000000"},
      {-0.0, 2, "-0.00"}, {0.87, 3, "0.870"},
      {0.015, 2, "0.01"},  // 0.015 is just below the tie in binary
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_point(c.v, c.decimals), c.text) << c.v;
  EXPECT_EQ(fixed_point(std::numeric_limits<double>::quiet_NaN(), 2), "NaN");
  EXPECT_EQ(fixed_point(std::numeric_limits<double>::infinity(), 2), "inf");
  EXPECT_EQ(fixed_point(-std::numeric_limits<double>::infinity(), 3), "-inf");
  EXPECT_EQ(fixed_point(1e300, 2).size(), 304u);  // longer than any fixed buffer
}

}  // namespace
}  // namespace gax_evolution
