#include "gax_base/id.hpp"

#include <gtest/gtest.h>

#include <set>

#include "gax_base/random.hpp"

namespace gax_base {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(UuidV4, HasTheVersion4LayoutInLowerCase) {
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-') << u;
      } else {
        EXPECT_TRUE(is_lower_hex(u[k])) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

TEST(UuidV4, FormatsGivenBytes) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(format_uuid(b), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(UuidV4, BytesCarryVersionAndVariantBits) {
  for (int i = 0; i < 100; ++i) {
    const auto b = uuid_v4_bytes();
    EXPECT_EQ(b[6] & 0xF0, 0x40);
    EXPECT_EQ(b[8] & 0xC0, 0x80);
  }
}

TEST(ShortId, TwelveLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = short_id();
    ASSERT_EQ(id.size(), 12u);
    for (char c : id) EXPECT_TRUE(is_lower_hex(c)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Random, FillsBuffersAndVaries) {
  std::vector<std::uint8_t> a(64), b(64);
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  fill_random(std::span<std::uint8_t>{});  // an empty buffer is a no-op
  std::set<std::uint64_t> values;
  for (int i = 0; i < 100; ++i) values.insert(random_u64());
  EXPECT_EQ(values.size(), 100u);
}

}  // namespace
}  // namespace gax_base
