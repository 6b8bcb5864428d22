// Conditions: the preconditions an edge or a loop checks against the workflow state, and the
// stage an edge leads to next.
#include <string>
#include <string_view>

#include "gax_workflow/internal/run.hpp"

namespace gax_workflow {

namespace {

bool holds(const gax_ir::Precondition& c, const State& state) {
  auto it = state.find(c.key);
  if (c.op == "exists") return it != state.end();
  if (c.op == "not_exists") return it == state.end();
  if (it == state.end()) return false;
  const Value& v = it->second;
  if (c.op == "eq") return v == c.value;
  if (c.op == "neq") return v != c.value;
  if (c.op == "gt" || c.op == "gte" || c.op == "lt" || c.op == "lte") {
    int cmp;
    if (c.value.is_number()) {
      if (!v.is_number()) return false;
      const double a = v.to_number<double>(), b = c.value.to_number<double>();
      if (a < b)
        cmp = -1;
      else if (a > b)
        cmp = 1;
      else if (a == b)
        cmp = 0;
      else
        return false;  // NaN compares to nothing
    } else if (c.value.is_string() && v.is_string()) {
      const std::string_view a = v.get_string(), b = c.value.get_string();
      cmp = a < b ? -1 : a > b ? 1 : 0;
    } else {
      return false;
    }
    if (c.op == "gt") return cmp > 0;
    if (c.op == "gte") return cmp >= 0;
    if (c.op == "lt") return cmp < 0;
    return cmp <= 0;
  }
  if (c.op == "contains")
    return v.is_string() && c.value.is_string() &&
           std::string_view(v.get_string()).find(std::string_view(c.value.get_string())) != std::string_view::npos;
  return false;
}

}  // namespace

bool check_conditions(const std::vector<gax_ir::Precondition>& conditions, const State& state) {
  for (const auto& c : conditions)
    if (!holds(c, state)) return false;
  return true;
}

std::optional<std::string> next_stage(const Workflow& wf, std::string_view from, const State& state) {
  for (const Edge* e : wf.outgoing_edges(from))
    if (check_conditions(e->conditions, state)) return e->to;
  return std::nullopt;
}

}  // namespace gax_workflow
