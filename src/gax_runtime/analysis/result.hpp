// How the analysis functions hand an adapter's outcome to Python: the text as str, the error text
// as ValueError (bad input and refused operations alike).
#pragma once

#include "gax_analysis/analysis.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime::analysis {

inline PyObject* text_or_raise(gax_analysis::Text result) {
  if (!result) throw binding::value_error(std::move(result.error()));
  return binding::str(*result);
}

}  // namespace gax_runtime::analysis
