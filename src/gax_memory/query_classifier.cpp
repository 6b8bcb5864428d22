#include "gax_memory/query_classifier.hpp"

#include "gax_base/log_format.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "gax_memory/log.hpp"
#include "gax_memory/text.hpp"

namespace gax_memory {
namespace {

struct ClassRow {
  QueryComplexity complexity;
  std::vector<std::string_view> phrases;
  std::array<double, 4> shares;
};

const std::array<ClassRow, 4>& classes() {
  static const std::array<ClassRow, 4>& table = *new std::array<ClassRow, 4>{{
      {QueryComplexity::Repair,
       {"now that", "given the change", "after the update", "recalculate", "revised", "updated", "what is the new",
        "what's the new", "how does this affect", "impact of the change", "corrected", "adjusted", "changed from",
        "cascade", "propagate", "downstream"},
       {0.05, 0.60, 0.25, 0.10}},
      {QueryComplexity::ConstraintCheck,
       {"can we",
        "should we",
        "is it allowed",
        "is this allowed",
        "do we have approval",
        "does this comply",
        "within budget",
        "approved",
        "permitted",
        "authorize",
        "feasible",
        "proceed with",
        "go ahead",
        "move forward",
        "violate",
        "breach",
        "exceed",
        "comply",
        "eligible",
        "qualified",
        "meets the requirement",
        "policy allows",
        "allowed to"},
       {0.05, 0.65, 0.20, 0.10}},
      {QueryComplexity::Temporal,
       {"when is", "when does", "when will", "deadline", "due date", "schedule", "how long", "timeline", "by when",
        "expired", "still valid", "current status", "latest", "most recent", "what changed"},
       {0.05, 0.35, 0.25, 0.35}},
      {QueryComplexity::Aggregation,
       {"how many", "how much", "total", "summarize", "summary", "list all", "overview", "across all", "combined",
        "count", "aggregate", "everything about"},
       {0.05, 0.55, 0.25, 0.15}},
  }};
  return table;
}

constexpr std::array<double, 4> kDefaultShares = {0.05, 0.60, 0.20, 0.15};

std::map<std::uint8_t, double> shares_map(const std::array<double, 4>& s) {
  return {{1, s[0]}, {2, s[1]}, {3, s[2]}, {4, s[3]}};
}

}  // namespace

std::string_view to_string(QueryComplexity c) {
  switch (c) {
    case QueryComplexity::SimpleLookup: return "SimpleLookup";
    case QueryComplexity::ConstraintCheck: return "ConstraintCheck";
    case QueryComplexity::Repair: return "Repair";
    case QueryComplexity::Temporal: return "Temporal";
    case QueryComplexity::Aggregation: return "Aggregation";
  }
  return "SimpleLookup";
}

std::string_view to_string(ContextMode m) { return m == ContextMode::Full ? "Full" : "Fast"; }

QueryClassification classify_query(std::string_view query) {
  const std::string lower = to_lower(query);
  for (const auto& row : classes()) {
    std::vector<std::string> matched;
    for (auto phrase : row.phrases)
      if (lower.find(phrase) != std::string::npos) matched.emplace_back(phrase);
    if (!matched.empty()) return {row.complexity, std::move(matched), shares_map(row.shares)};
  }
  return {QueryComplexity::SimpleLookup, {}, shares_map(kDefaultShares)};
}

std::tuple<double, double, double> adaptive_budgets(double facts_share, double conversation_share,
                                                    const QueryClassification& classification) {
  auto ratio = [&](std::uint8_t layer) {
    auto it = classification.layer_shares.find(layer);
    const double def = kDefaultShares[layer - 1];
    if (it == classification.layer_shares.end() || !(def > 0.0)) return 1.0;
    return it->second / def;
  };
  const double r2 = ratio(2);
  const double r3 = ratio(3);
  const double r4 = ratio(4);
  const double w = r2 * facts_share + r3 * conversation_share;
  if (w > 0.0) {
    const double sum = facts_share + conversation_share;
    return {r2 * facts_share * sum / w, r3 * conversation_share * sum / w, r4};
  }
  return {r2 * facts_share, r3 * conversation_share, r4};
}

std::uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

LayerBudgets layer_budgets(std::string_view query, std::optional<std::uint64_t> model_context_window,
                           const RoderorConfig& config) {
  LayerBudgets out;
  if (model_context_window && *model_context_window != 0) {
    const std::uint64_t window = *model_context_window;
    const std::uint64_t available = window > config.window_reserve_tokens ? window - config.window_reserve_tokens : 0;
    std::uint64_t candidate = saturating_u64(static_cast<double>(available) * config.window_fraction);
    candidate = std::max<std::uint64_t>(candidate, 2000);
    out.total_budget = std::min(candidate, available);
  } else {
    out.total_budget = config.context_token_budget;
  }
  out.classification = classify_query(query);
  const auto [fs, cs, er] = adaptive_budgets(config.fact_share, config.conversation_share, out.classification);
  const double total = static_cast<double>(out.total_budget);
  out.fact_budget = saturating_u64(fs * total);
  out.conv_budget = saturating_u64(cs * total);
  out.environment_max = saturating_u64(std::round(static_cast<double>(config.environment_limit) * er));

  std::string patterns = "[";
  for (std::size_t i = 0; i < out.classification.matched_patterns.size(); ++i) {
    if (i) patterns += ", ";
    patterns += "\"" + out.classification.matched_patterns[i] + "\"";
  }
  patterns += "]";
  logger(gax_base::log_target::roderor_context)
      ->debug(
          "query-adaptive layer budgets complexity={} matched_patterns={} fact_budget={} conv_budget={} "
          "environment_max={} total_budget={}",
          to_string(out.classification.complexity), patterns, out.fact_budget, out.conv_budget, out.environment_max,
          out.total_budget);
  return out;
}

}  // namespace gax_memory
