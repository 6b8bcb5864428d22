#include "gax_multi/budget.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "gax_ir/outcome.hpp"
#include "gax_json/record.hpp"

namespace gax_multi {

std::uint64_t micro_usd(double usd) {
  if (!std::isfinite(usd) || usd <= 0.0) return 0;
  const double scaled = std::round(usd * 1'000'000.0);  // half away from zero
  if (!(scaled < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

namespace {

std::string four_places(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

}  // namespace

std::string BudgetError::display() const {
  if (const auto* e = std::get_if<Exhausted>(&kind)) return "coordination budget exhausted: " + e->reason;
  const auto& c = std::get<AgentCapReached>(kind);
  return "coordination budget agent cap reached: " + std::to_string(c.started) + " of " + std::to_string(c.max_agents) +
         " agents already started";
}

std::optional<std::string> CoordinationBudget::spend_exhaustion() const {
  const std::uint64_t in = input_tokens_.load(std::memory_order_relaxed);
  const std::uint64_t out = output_tokens_.load(std::memory_order_relaxed);
  const std::uint64_t cost = cost_micro_usd_.load(std::memory_order_relaxed);
  if (limits_.max_input_tokens && in >= *limits_.max_input_tokens) {
    return "input tokens " + std::to_string(in) + " >= limit " + std::to_string(*limits_.max_input_tokens);
  }
  if (limits_.max_output_tokens && out >= *limits_.max_output_tokens) {
    return "output tokens " + std::to_string(out) + " >= limit " + std::to_string(*limits_.max_output_tokens);
  }
  const std::uint64_t total = saturating_add(in, out);
  if (limits_.max_total_tokens && total >= *limits_.max_total_tokens) {
    return "total tokens " + std::to_string(total) + " >= limit " + std::to_string(*limits_.max_total_tokens);
  }
  if (limits_.max_cost_usd && cost >= micro_usd(*limits_.max_cost_usd)) {
    return "cost $" + four_places(static_cast<double>(cost) / 1'000'000.0) + " >= limit $" +
           four_places(*limits_.max_cost_usd);
  }
  return std::nullopt;
}

BudgetSnapshot CoordinationBudget::snapshot() const {
  BudgetSnapshot s;
  s.limits = limits_;
  s.input_tokens = input_tokens_.load();
  s.output_tokens = output_tokens_.load();
  s.total_tokens = saturating_add(s.input_tokens, s.output_tokens);
  s.cost_usd = static_cast<double>(cost_micro_usd_.load()) / 1'000'000.0;
  s.agents_started = agents_started_.load();
  s.exhausted = spend_exhaustion().has_value();
  return s;
}

std::optional<BudgetError> CoordinationBudget::try_begin_agent() {
  if (auto reason = spend_exhaustion()) {
    return BudgetError{BudgetError::Exhausted{snapshot(), std::move(*reason)}};
  }
  if (limits_.max_agents) {
    std::uint32_t cur = agents_started_.load();
    while (cur < *limits_.max_agents) {
      if (agents_started_.compare_exchange_weak(cur, cur + 1)) return std::nullopt;
    }
    return BudgetError{BudgetError::AgentCapReached{*limits_.max_agents, cur}};
  }
  agents_started_.fetch_add(1);
  return std::nullopt;
}

void CoordinationBudget::record(const AgentOutput& output) {
  if (!output.tokens) return;
  input_tokens_.fetch_add(output.tokens->input_tokens);
  output_tokens_.fetch_add(output.tokens->output_tokens);
  cost_micro_usd_.fetch_add(micro_usd(output.tokens->cost_usd));
}

AgentOutput budget_skipped_output(std::string agent_name, const BudgetError& error) {
  const std::string text = error.display();
  AgentOutput o;
  o.name = std::move(agent_name);
  o.error = text;
  gax_json::Object data;
  data["budget_skipped"] = true;
  o.outcome = gax_ir::AgentOutcome::with_evidence(
      gax_ir::AgentOutcome::give_up(text),
      gax_ir::Evidence{gax_ir::EvidenceKind::stop_reason, text, gax_json::Value(data)});
  return o;
}

}  // namespace gax_multi

using gax_json::field;
using gax_multi::BudgetLimits;

GAX_JSON_RECORD(gax_multi::BudgetLimits, "BudgetLimits", field("max_input_tokens", &BudgetLimits::max_input_tokens),
                field("max_output_tokens", &BudgetLimits::max_output_tokens),
                field("max_total_tokens", &BudgetLimits::max_total_tokens),
                field("max_cost_usd", &BudgetLimits::max_cost_usd), field("max_agents", &BudgetLimits::max_agents))
