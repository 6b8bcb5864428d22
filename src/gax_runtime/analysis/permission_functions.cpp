// Module functions over the permission gate and its approval ledger, the skill trust gate and the
// proposal planner. GIL held throughout; the ledger file at the caller's path is the only state.
#include "gax_analysis/analysis.hpp"
#include "gax_runtime/analysis/result.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/services_root.hpp"

namespace gax_runtime {

namespace b = binding;
namespace ga = gax_analysis;
using analysis::text_or_raise;

PyObject* py_permission_classify(b::Call& c) { return text_or_raise(ga::permission_classify(c.text(0))); }

PyObject* py_permission_evaluate(b::Call& c) {
  return text_or_raise(ga::permission_evaluate(c.text(0), c.text(1), c.opt_text(2), services().clock));
}

PyObject* py_permission_record_decision(b::Call& c) {
  return text_or_raise(ga::permission_record_decision(c.text(0), c.flag(1), c.text(2), c.text(3), c.text(4),
                                                      c.opt_text(5), services().clock));
}

PyObject* py_permission_record_for_fingerprint(b::Call& c) {
  return text_or_raise(ga::permission_record_for_fingerprint(c.text(0), c.text(1), c.flag(2), c.text(3), c.text(4),
                                                             c.text(5), c.opt_text(6), services().clock));
}

PyObject* py_gate_skill_deployment(b::Call& c) {
  return text_or_raise(ga::gate_skill_deployment(c.text(0), c.text(1)));
}

PyObject* py_rank_proposals(b::Call& c) {
  return text_or_raise(analysis::interruptible(
      [&] { return ga::rank_proposals(c.text(0), c.opt_texts(1), c.present(2) ? c.f64(2) : ga::kDefaultCostWeight); }));
}

}  // namespace gax_runtime
