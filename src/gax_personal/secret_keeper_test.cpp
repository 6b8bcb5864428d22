#include "gax_personal/secret_keeper.hpp"

#include <gtest/gtest.h>

namespace gax_personal {
namespace {

TEST(MemorySecretKeeper, ReadWriteEraseAndFailure) {
  MemorySecretKeeper k;
  EXPECT_EQ(k.read("a").value(), std::nullopt);
  ASSERT_TRUE(k.write("a", "1"));
  ASSERT_TRUE(k.write("a", "2"));
  EXPECT_EQ(k.read("a").value(), "2");
  ASSERT_TRUE(k.erase("a"));
  ASSERT_TRUE(k.erase("a"));
  EXPECT_EQ(k.read("a").value(), std::nullopt);
  EXPECT_TRUE(k.availability().available);
  k.fail_with("locked");
  EXPECT_EQ(k.availability().reason, "locked");
  EXPECT_EQ(k.read("a").error(), "locked");
  EXPECT_EQ(k.write("a", "x").error(), "locked");
}

}  // namespace
}  // namespace gax_personal
