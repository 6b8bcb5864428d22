#include "gax_inference/internal/cost.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "gax_proto/canonical.hpp"

namespace gax_inference {
namespace {

CostModel base() {
  CostModel c;
  c.input_per_mtok = 3.0;
  c.output_per_mtok = 15.0;
  c.cache_read_input_per_mtok = 0.3;
  c.cache_write_input_per_mtok = 3.75;
  return c;
}

TEST(CostModel, EstimatesChargeCacheTokensAtTheirOwnPrices) {
  EXPECT_EQ(CostModel{}.estimated_usd(10'000, 500, 6'000, 1'000), 0.0);
  EXPECT_NEAR(base().estimated_usd(10'000, 500, 6'000, 1'000), 0.02205, 1e-12);
  // More cache reads than prompt tokens: no negative input count, the reads still cost.
  EXPECT_NEAR(base().estimated_usd(1'000, 0, 2'000, 0), 2'000 * 0.3 / 1e6, 1e-15);
  // Without a cache price the cached tokens cost nothing, and never the input price.
  CostModel no_cache = base();
  no_cache.cache_read_input_per_mtok.reset();
  EXPECT_NEAR(no_cache.estimated_usd(10'000, 0, 6'000, 0), 4'000 * 3.0 / 1e6, 1e-15);
}

TEST(CostModel, TiersApplyFromTheirPromptSizeAndLaterTiersWin) {
  CostModel c = base();
  c.pricing_tiers.push_back(TokenPricingTier{200'000, 6.0, 22.5, std::nullopt, std::nullopt});
  EXPECT_EQ(c.prices_for(199'999).input_per_mtok, 3.0);
  EXPECT_EQ(c.prices_for(200'000).input_per_mtok, 6.0);
  EXPECT_EQ(c.prices_for(200'000).cache_read_input_per_mtok, 0.3);  // left alone by the tier
  c.pricing_tiers.push_back(TokenPricingTier{100'000, 5.0, std::nullopt, std::nullopt, std::nullopt});
  const TokenPrices p = c.prices_for(250'000);
  EXPECT_EQ(p.input_per_mtok, 5.0);    // the later tier
  EXPECT_EQ(p.output_per_mtok, 22.5);  // only the first tier names it
  EXPECT_EQ(c.prices_for(150'000).input_per_mtok, 5.0);
  EXPECT_EQ(c.prices_for(150'000).output_per_mtok, 15.0);
}

std::string canonical(std::string_view json) {
  auto r = gax_json::from_value<CostModel>(boost::json::parse(json));
  if (!r) return "error: " + r.error().message();
  auto c = gax_proto::canonical::canonical_json(*r);
  return c ? *c : "canonical error: " + c.error().text;
}

TEST(CostModelJson, ReadsLenientlyAndWritesEveryKey) {
  EXPECT_EQ(
      canonical("{}"),
      R"({"cache_read_input_per_mtok":null,"cache_write_input_per_mtok":null,"input_per_mtok":null,"output_per_mtok":null,"pricing_tiers":[],"ram_mb":null,"size_mb":null})");
  EXPECT_EQ(
      canonical(
          R"({"input_per_mtok":3,"pricing_tiers":[{"min_prompt_tokens":1000,"input_per_mtok":6.0,"other":1}],"size_mb":null,"x":2})"),
      R"({"cache_read_input_per_mtok":null,"cache_write_input_per_mtok":null,"input_per_mtok":3,"output_per_mtok":null,"pricing_tiers":[{"cache_read_input_per_mtok":null,"cache_write_input_per_mtok":null,"input_per_mtok":6,"min_prompt_tokens":1000,"output_per_mtok":null}],"ram_mb":null,"size_mb":null})");
  EXPECT_EQ(canonical(R"({"pricing_tiers":[{"input_per_mtok":6.0}]})"), "error: missing field `min_prompt_tokens`");
  EXPECT_EQ(canonical(R"({"size_mb":1.5})"), "error: invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(canonical(R"({"ram_mb":-1})"), "error: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(canonical(R"([])"), canonical("{}"));
  EXPECT_EQ(canonical(R"("free")"), "error: invalid type: string \"free\", expected struct CostModel");
  EXPECT_EQ(canonical(R"({"pricing_tiers":[1]})"),
            "error: invalid type: integer `1`, expected struct TokenPricingTier");
  auto twice = gax_json::from_str<CostModel>(R"({"input_per_mtok":1,"input_per_mtok":2})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "duplicate field `input_per_mtok`");
}

TEST(CostModelJson, NumbersOutsideTheInteroperableRangeHaveNoCanonicalForm) {
  CostModel c;
  c.input_per_mtok = std::numeric_limits<double>::infinity();
  EXPECT_EQ(gax_proto::canonical::canonical_json(c).error().text,
            "RFC 8785 canonicalization failed: invalid float value");
  c.input_per_mtok = std::nan("");
  EXPECT_FALSE(gax_proto::canonical::canonical_json(c));
  c = CostModel{};
  c.size_mb = 9007199254740992ull;
  EXPECT_EQ(gax_proto::canonical::canonical_json(c).error().text,
            "RFC 8785 canonicalization failed: integer outside the interoperable safe integer range "
            "-9007199254740991..=9007199254740991");
  c.size_mb = 9007199254740991ull;
  EXPECT_TRUE(gax_proto::canonical::canonical_json(c));
  TokenPricingTier huge;
  huge.min_prompt_tokens = 9007199254740992ull;
  c.pricing_tiers.push_back(huge);
  EXPECT_FALSE(gax_proto::canonical::canonical_json(c));
}

}  // namespace
}  // namespace gax_inference
