// The engine's error is the one error of a model call (gax_inference_types): the inference stack
// names it, its cases and its helpers as its own.
#pragma once

#include "gax_base/fork.hpp"
#include "gax_inference_types/errors.hpp"

namespace gax_inference {

namespace error = gax_inference_types::error;
using gax_inference_types::debug_quoted;
using gax_inference_types::failed_with_lead;
using gax_inference_types::from_admission;
using gax_inference_types::InferenceError;
using gax_inference_types::joined;
using gax_inference_types::kNoServiceWords;
using gax_inference_types::LocalAdmissionError;
using gax_inference_types::LocalLoadVerdict;
using gax_inference_types::ModelManagementError;
using gax_inference_types::ProprietaryCredentialReason;
using gax_inference_types::SaidText;
using gax_inference_types::to_string;

// A call of an object made before a fork that met a lock a thread of the parent held at the fork
// (in this child it would never be let go): the call's failure, with the lock's text naming the fork.
inline InferenceError held_across_fork(const gax_base::HeldAcrossFork& e) {
  return InferenceError(error::InferenceFailed{e.what()});
}

}  // namespace gax_inference
