// Module functions over the intent, information-flow, concurrency and workflow-graph analyses and
// their gates. GIL held throughout; the enforce functions' approval ledgers live for the call only.
#include "gax_analysis/analysis.hpp"
#include "gax_runtime/analysis/result.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

namespace b = binding;
namespace ga = gax_analysis;
using analysis::text_or_raise;

PyObject* py_check_intent(b::Call& c) { return text_or_raise(ga::check_intent(c.text(0))); }
PyObject* py_check_intent_plan(b::Call& c) { return text_or_raise(ga::check_intent_plan(c.text(0))); }
PyObject* py_gate_intent(b::Call& c) { return text_or_raise(ga::gate_intent(c.text(0), c.opt_text(1))); }
PyObject* py_enforce_intent(b::Call& c) { return text_or_raise(ga::enforce_intent(c.text(0), c.opt_text(1))); }

PyObject* py_check_information_flow(b::Call& c) {
  return text_or_raise(ga::check_information_flow(c.text(0), c.text(1), c.opt_text(2)));
}
PyObject* py_gate_information_flow(b::Call& c) {
  return text_or_raise(ga::gate_information_flow(c.text(0), c.opt_text(1)));
}
PyObject* py_enforce_information_flow(b::Call& c) {
  return text_or_raise(ga::enforce_information_flow(c.text(0), c.opt_text(1)));
}

PyObject* py_analyze_concurrency(b::Call& c) {
  return text_or_raise(analysis::interruptible([&] { return ga::analyze_concurrency(c.text(0)); }));
}
PyObject* py_gate_concurrency(b::Call& c) { return text_or_raise(ga::gate_concurrency(c.text(0), c.opt_text(1))); }

PyObject* py_verify_workflow_graph(b::Call& c) { return text_or_raise(ga::verify_workflow_graph(c.text(0))); }
PyObject* py_check_workflow_policies(b::Call& c) {
  return text_or_raise(ga::check_workflow_policies(c.text(0), c.text(1)));
}

}  // namespace gax_runtime
