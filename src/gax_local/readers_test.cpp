#include "gax_local/readers.hpp"

#include <gtest/gtest.h>

namespace gax_local {
namespace {

TEST(DecimalCounts, DigitsAfterAnOptionalPlusAndNothingBeyond64Bits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      // One past the largest count is none, never the low bits of it.
      {"18446744073709551616", std::nullopt},
      {"18446744073709551621", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_count(c.text), c.count) << c.text;
}

// The readers built on it keep their own rules: MemAvailable in MB, df's fourth field in blocks.
TEST(DecimalCounts, TheProcAndDfReadersUseThem) {
  EXPECT_EQ(parse_mem_available_mb("MemTotal: 1 kB\nMemAvailable:   +2048000 kB\n"), 2000u);
  EXPECT_EQ(parse_mem_available_mb("MemAvailable: 99999999999999999999 kB\n"), std::nullopt);
  const std::string df =
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 10 5 99999999999999999999 50% /\n";
  EXPECT_EQ(disk_space_refusal("/d", 1, df), std::nullopt);  // a field it cannot read: no refusal
}

}  // namespace
}  // namespace gax_local
