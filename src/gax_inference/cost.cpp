#include "gax_inference/internal/cost.hpp"

#include "gax_json/record.hpp"

namespace gax_inference {

TokenPrices CostModel::prices_for(std::uint64_t prompt_tokens) const {
  TokenPrices p{input_per_mtok, output_per_mtok, cache_read_input_per_mtok, cache_write_input_per_mtok};
  for (const auto& tier : pricing_tiers) {
    if (tier.min_prompt_tokens > prompt_tokens) continue;
    if (tier.input_per_mtok) p.input_per_mtok = tier.input_per_mtok;
    if (tier.output_per_mtok) p.output_per_mtok = tier.output_per_mtok;
    if (tier.cache_read_input_per_mtok) p.cache_read_input_per_mtok = tier.cache_read_input_per_mtok;
    if (tier.cache_write_input_per_mtok) p.cache_write_input_per_mtok = tier.cache_write_input_per_mtok;
  }
  return p;
}

double CostModel::estimated_usd(std::uint64_t prompt, std::uint64_t output, std::uint64_t cache_read,
                                std::uint64_t cache_write) const {
  const TokenPrices p = prices_for(prompt);
  std::uint64_t full = prompt > cache_read ? prompt - cache_read : 0;
  full = full > cache_write ? full - cache_write : 0;
  const auto cost = [](const std::optional<double>& price, std::uint64_t tokens) {
    return price ? *price * static_cast<double>(tokens) : 0.0;
  };
  return (cost(p.output_per_mtok, output) + cost(p.input_per_mtok, full) +
          cost(p.cache_read_input_per_mtok, cache_read) + cost(p.cache_write_input_per_mtok, cache_write)) /
         1'000'000.0;
}

}  // namespace gax_inference

using gax_json::field;
namespace gi = gax_inference;

GAX_JSON_RECORD(gax_inference::TokenPricingTier, "TokenPricingTier",
                field("min_prompt_tokens", &gi::TokenPricingTier::min_prompt_tokens),
                field("input_per_mtok", &gi::TokenPricingTier::input_per_mtok).write_null(),
                field("output_per_mtok", &gi::TokenPricingTier::output_per_mtok).write_null(),
                field("cache_read_input_per_mtok", &gi::TokenPricingTier::cache_read_input_per_mtok).write_null(),
                field("cache_write_input_per_mtok", &gi::TokenPricingTier::cache_write_input_per_mtok).write_null())
GAX_JSON_RECORD(gax_inference::CostModel, "CostModel",
                field("input_per_mtok", &gi::CostModel::input_per_mtok).write_null(),
                field("output_per_mtok", &gi::CostModel::output_per_mtok).write_null(),
                field("cache_read_input_per_mtok", &gi::CostModel::cache_read_input_per_mtok).write_null(),
                field("cache_write_input_per_mtok", &gi::CostModel::cache_write_input_per_mtok).write_null(),
                field("pricing_tiers", &gi::CostModel::pricing_tiers).defaulted(),
                field("size_mb", &gi::CostModel::size_mb).write_null(),
                field("ram_mb", &gi::CostModel::ram_mb).write_null())
