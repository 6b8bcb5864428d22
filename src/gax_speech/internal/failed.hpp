// The error the speech paths give for a step that failed, with its text.
#pragma once

#include <string>
#include <utility>

#include "gax_inference_types/errors.hpp"

namespace gax_speech::internal {

inline gax_inference_types::InferenceError failed(std::string text) {
  return gax_inference_types::error::InferenceFailed{std::move(text)};
}

}  // namespace gax_speech::internal
