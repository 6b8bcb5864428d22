// Module functions over the plan verifier, the simulators, the transaction checker, the plan and
// goal checks and the code-world-model adapters. They hold the GIL throughout: each is one parse,
// one analysis and one rendering, the long ones noticing Ctrl-C as they go.
#include "gax_analysis/analysis.hpp"
#include "gax_runtime/analysis/result.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

namespace b = binding;
namespace ga = gax_analysis;
using analysis::interruptible;
using analysis::text_or_raise;

PyObject* py_verify(b::Call& c) {
  return text_or_raise(interruptible([&] {
    return ga::verify(c.text(0), c.opt_text(1), c.opt_texts(2), c.opt_u64(3).value_or(ga::kDefaultMaxActions),
                      c.opt_text(4));
  }));
}

PyObject* py_simulate(b::Call& c) {
  return text_or_raise(interruptible([&] { return ga::simulate(c.text(0), c.opt_text(1)); }));
}

PyObject* py_simulate_monte_carlo(b::Call& c) {
  return text_or_raise(interruptible(
      [&] { return ga::simulate_monte_carlo(c.text(0), c.opt_text(1), c.opt_text(2), c.opt_text(3), c.opt_text(4)); }));
}

PyObject* py_optimize(b::Call& c) { return text_or_raise(ga::optimize(c.text(0))); }

PyObject* py_equivalent(b::Call& c) {
  auto r = interruptible([&] { return ga::equivalent(c.text(0), c.text(1)); });
  if (!r) throw b::value_error(std::move(r.error()));
  return b::boolean(*r);
}

PyObject* py_transaction_check(b::Call& c) {
  return text_or_raise(interruptible([&] { return ga::transaction_check(c.text(0), c.opt_text(1), c.opt_text(2)); }));
}

PyObject* py_transaction_check_with_predictions(b::Call& c) {
  return text_or_raise(interruptible(
      [&] { return ga::transaction_check_with_predictions(c.text(0), c.text(1), c.opt_text(2), c.opt_text(3)); }));
}

PyObject* py_cwm_score(b::Call& c) { return text_or_raise(ga::cwm_score(c.text(0), c.text(1))); }

PyObject* py_cwm_transitions_from_events(b::Call& c) {
  return text_or_raise(ga::cwm_transitions_from_events(c.text(0), c.opt_text(1), c.opt_text(2)));
}

PyObject* py_simulate_with_predictions(b::Call& c) {
  return text_or_raise(ga::simulate_with_predictions(c.text(0), c.text(1), c.f64(2), c.opt_text(3)));
}

PyObject* py_check_plan(b::Call& c) { return text_or_raise(ga::check_plan(c.text(0))); }

PyObject* py_evaluate_goal(b::Call& c) { return text_or_raise(ga::evaluate_goal(c.text(0))); }

}  // namespace gax_runtime
