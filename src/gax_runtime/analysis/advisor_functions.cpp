// Module functions over the memory and self-improvement advisors, harness evolution, the state
// merges and the tool-receipt check. GIL held throughout; nothing touches a file.
#include <cstdint>
#include <limits>

#include "gax_analysis/analysis.hpp"
#include "gax_runtime/analysis/result.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

namespace b = binding;
namespace ga = gax_analysis;
using analysis::text_or_raise;

PyObject* py_cascade_decide(b::Call& c) { return text_or_raise(ga::cascade_decide(c.f64(0), c.text(1))); }
PyObject* py_utility_rank(b::Call& c) { return text_or_raise(ga::utility_rank(c.text(0), c.f64(1), c.f64(2))); }
PyObject* py_maintenance_decide(b::Call& c) { return text_or_raise(ga::maintenance_decide(c.text(0))); }
PyObject* py_memory_system_diagnose(b::Call& c) { return text_or_raise(ga::memory_system_diagnose(c.text(0))); }
PyObject* py_plan_context_eviction(b::Call& c) { return text_or_raise(ga::plan_context_eviction(c.text(0), c.u64(1))); }
PyObject* py_plan_evolution(b::Call& c) { return text_or_raise(ga::plan_evolution(c.text(0))); }

PyObject* py_harness_metrics(b::Call& c) { return text_or_raise(ga::harness_metrics(c.text(0))); }

PyObject* py_diagnose_harness_interventions(b::Call& c) {
  // The threshold is a 32-bit count: larger values are refused as the u32 conversion refuses them.
  const std::uint64_t n = c.u64(1);
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw b::PyError(b::Exc::overflow, "out of range integral type conversion attempted");
  }
  return text_or_raise(ga::diagnose_harness_interventions(c.text(0), static_cast<std::uint32_t>(n)));
}

PyObject* py_evolution_diagnose(b::Call& c) { return text_or_raise(ga::evolution_diagnose(c.text(0), c.opt_text(1))); }
PyObject* py_evolution_evaluate(b::Call& c) {
  return text_or_raise(ga::evolution_evaluate(c.text(0), c.text(1), c.text(2), c.opt_text(3)));
}
PyObject* py_evolution_apply(b::Call& c) {
  return text_or_raise(ga::evolution_apply(c.text(0), c.text(1), c.opt_text(2), c.flag(3)));
}

PyObject* py_crdt_merge(b::Call& c) { return text_or_raise(ga::crdt_merge(c.text(0))); }
PyObject* py_crdt_merge_claims(b::Call& c) { return text_or_raise(ga::crdt_merge_claims(c.text(0))); }
PyObject* py_crdt_export(b::Call& c) { return text_or_raise(ga::crdt_export(c.text(0), c.text(1), c.text(2))); }
PyObject* py_verify_tool_receipts(b::Call& c) {
  return text_or_raise(ga::verify_tool_receipts(c.text(0), c.text(1), c.flag(2)));
}

}  // namespace gax_runtime
