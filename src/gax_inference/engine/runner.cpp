#include "gax_async/runtime.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_inference/engine/internal/call_state.hpp"

namespace gax_inference {

// No runner can be registered yet: a delegated row is passed over without blaming the model.
Task<std::optional<GenerateResult>> InferenceEngine::run_delegated_candidate(CallState& call, Attempt& a) {
  InferenceError e(error::InferenceFailed{"model declares ModelSource::Delegated but no inference runner is registered"});
  {
    auto w = co_await tracker_lock_.write();
    tracker_.record_not_model_fault(a.trace_id, e.message(), UnattributedReason::Unregistered);
  }
  record_fallback_from(call.fallbacks, a.display_name, e);
  call.last_error = std::move(e);
  co_return std::nullopt;
}

}  // namespace gax_inference
