// Configuration of a memory engine. Every value is supplied by whoever builds the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace gax_memory {

struct RoderorConfig {
  std::optional<std::string> evolution_model;
  std::size_t context_token_budget = 0;
  // Layer budget: shares of the token budget.
  double fact_share = 0.0;
  double conversation_share = 0.0;
  // Compaction thresholds: ratios of conversation tokens to the conversation budget.
  double compaction_trigger = 0.0;
  double summary_promotion_trigger = 0.0;
  std::size_t environment_limit = 0;
  std::size_t skill_limit = 0;
  double success_rate_floor = 0.0;
  std::uint64_t min_trials = 0;
  double wilson_z = 0.0;
  double stats_carry_over = 0.0;
  double token_divisor_default = 1.0;
  double token_divisor_structured = 1.0;
  std::size_t conversation_keep_recent = 0;
  std::size_t max_cluster_size = 1;
  std::size_t window_reserve_tokens = 0;
  double window_fraction = 0.0;
  double usage_weight = 0.0;
  double exploration = 0.0;
};

}  // namespace gax_memory
