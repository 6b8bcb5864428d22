// ScopedInferenceRuntime: a runtime over a client that carries a scoped
// consumer, made only by GaxRuntime.with_scoped_consumer. Its inference
// methods join this table with the inference methods of GaxRuntime.
#include "gax_runtime/classes.hpp"
#include "gax_runtime/runtime_core.hpp"
#include "gax_runtime/runtime_methods.hpp"

namespace gax_runtime {

namespace b = binding;

namespace {

RuntimeCore& scoped_core(b::Call& c) { return b::self_as<RuntimeCore>(c.self()); }

PyObject* scoped_close(b::Call& c) {
  scoped_core(c).close();
  return b::none();
}

PyObject* scoped_daemon_call(b::Call& c) { return b::str(scoped_core(c).daemon_call(c.text(0), c.text(1))); }

PyObject* scoped_daemon_call_host_management(b::Call& c) {
  return b::str(scoped_core(c).daemon_call_host_management(c.text(0), c.text(1)));
}

const b::Entry kScopedMethods[] = {
    {"close", "", "", scoped_close},
    {"disconnect", "", "", scoped_close},
    {"daemon_call", "method: str, params_json: json",
     "The pinned client admits only methods in the original issuance receipt.", scoped_daemon_call},
    {"daemon_call_host_management", "method: str, params_json: json",
     "Kept as an explicit refusal for callers probing operator capabilities.", scoped_daemon_call_host_management},
};

}  // namespace

PyObject* scoped_inference_runtime_class() {
  static const b::ClassSpec spec{
      "ScopedInferenceRuntime",
      "Created only by the receipt-validating eager factory, never by Python init.",
      nullptr,
      with_scoped_inference_methods(b::method_defs<kScopedMethods>("ScopedInferenceRuntime")),
      &traverse_core,
      &clear_core};
  return b::make_class<RuntimeCore>(spec, nullptr);
}

}  // namespace gax_runtime
