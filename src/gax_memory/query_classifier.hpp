// Query complexity classes, their layer shares, and the token budgets of one assembly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gax_memory/config.hpp"

namespace gax_memory {

enum class QueryComplexity : std::uint8_t {
  SimpleLookup = 0,
  ConstraintCheck = 1,
  Repair = 2,
  Temporal = 3,
  Aggregation = 4,
};
std::string_view to_string(QueryComplexity c);

enum class ContextMode : std::uint8_t { Full = 0, Fast = 1 };
std::string_view to_string(ContextMode m);

struct QueryClassification {
  QueryComplexity complexity = QueryComplexity::SimpleLookup;
  std::vector<std::string> matched_patterns;
  std::map<std::uint8_t, double> layer_shares;
};

QueryClassification classify_query(std::string_view query);

// Adapted facts share, adapted conversation share, environment ratio.
std::tuple<double, double, double> adaptive_budgets(double facts_share, double conversation_share,
                                                    const QueryClassification& classification);

struct LayerBudgets {
  std::uint64_t total_budget = 0;
  std::uint64_t fact_budget = 0;
  std::uint64_t conv_budget = 0;
  std::uint64_t environment_max = 0;
  QueryClassification classification;
};

LayerBudgets layer_budgets(std::string_view query, std::optional<std::uint64_t> model_context_window,
                           const RoderorConfig& config);

// A float converted to an unsigned count: truncated, negative or NaN -> 0, saturating at the top.
std::uint64_t saturating_u64(double v);

}  // namespace gax_memory
