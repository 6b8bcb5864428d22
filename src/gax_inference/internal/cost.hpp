// A catalogue row's token prices (US dollars per million tokens), the tiers that change them
// from a prompt size on, and a local model's footprint.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_inference {

struct TokenPrices {
  std::optional<double> input_per_mtok;
  std::optional<double> output_per_mtok;
  std::optional<double> cache_read_input_per_mtok;
  std::optional<double> cache_write_input_per_mtok;
  friend bool operator==(const TokenPrices&, const TokenPrices&) = default;
};

// Applies to prompts of at least `min_prompt_tokens`; a price it leaves absent keeps its value.
struct TokenPricingTier {
  std::uint64_t min_prompt_tokens = 0;
  std::optional<double> input_per_mtok;
  std::optional<double> output_per_mtok;
  std::optional<double> cache_read_input_per_mtok;
  std::optional<double> cache_write_input_per_mtok;
  friend bool operator==(const TokenPricingTier&, const TokenPricingTier&) = default;
};

struct CostModel {
  std::optional<double> input_per_mtok;
  std::optional<double> output_per_mtok;
  std::optional<double> cache_read_input_per_mtok;
  std::optional<double> cache_write_input_per_mtok;
  std::vector<TokenPricingTier> pricing_tiers;
  std::optional<std::uint64_t> size_mb;
  std::optional<std::uint64_t> ram_mb;

  // The prices for a prompt of `prompt_tokens`: the base prices, then each applying tier in list
  // order (a later tier wins for every price it sets).
  TokenPrices prices_for(std::uint64_t prompt_tokens) const;
  // Estimated dollars of one call: `prompt` counts every prompt token, cached ones included; cache
  // reads and writes are charged at their own prices only (nothing when absent).
  double estimated_usd(std::uint64_t prompt, std::uint64_t output, std::uint64_t cache_read,
                       std::uint64_t cache_write) const;
  friend bool operator==(const CostModel&, const CostModel&) = default;
};

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::TokenPricingTier)
GAX_JSON_DECLARE(gax_inference::CostModel)
