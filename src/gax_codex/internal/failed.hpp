// How this back-end reports a failure, shared by the file that reads the program's output and the
// one that runs it.
#pragma once

#include <string>

#include "gax_inference_types/errors.hpp"

namespace gax_codex::detail {

inline gax_inference_types::InferenceError failed(std::string text) {
  return gax_inference_types::error::InferenceFailed{std::move(text)};
}

}  // namespace gax_codex::detail
