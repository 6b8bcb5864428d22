// How the analysis functions hand an adapter's outcome to Python: the text as str, the error text
// as ValueError (bad input and refused operations alike).
#pragma once

#include "gax_analysis/analysis.hpp"
#include "gax_ir/interrupt.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime::analysis {

inline PyObject* text_or_raise(gax_analysis::Text result) {
  if (!result) throw binding::value_error(std::move(result.error()));
  return binding::str(*result);
}

// Runs a long analysis with Ctrl-C noticed although the GIL stays held: every so many steps the
// analysis asks Python to run its pending signal handlers; one that raises (KeyboardInterrupt for
// Ctrl-C) abandons the analysis, and its exception is what the caller sees.
template <class F>
auto interruptible(F&& run) {
  const gax_ir::InterruptCheck check = [](void*) { return PyErr_CheckSignals() != 0; };
  gax_ir::InterruptScope scope(check, nullptr);
  try {
    return run();
  } catch (const gax_ir::Interrupted&) {
    throw binding::PyErrorSet{};
  }
}

}  // namespace gax_runtime::analysis
