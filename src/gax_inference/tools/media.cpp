#include "gax_inference/tools/internal/media.hpp"

#include "gax_async/runtime.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_inference::tools {

InferenceError generate_image(const GenerateImageRequest&) {
  return InferenceError(error::InferenceFailed{std::string(kNoLocalImageGeneration)});
}

Task<InferenceError> generate_video(InferenceEngine& engine, GenerateVideoRequest request) {
  if (auto violation = request.validate())
    co_return InferenceError(error::InferenceFailed{"invalid GenerateVideoRequest: " + *violation});
  auto candidates = engine.media_generation_candidates(nullptr, ModelCapability::VideoGeneration, request.model);
  if (!candidates) co_return std::move(candidates.error());
  if (!engine.parts().registry_services)
    co_return InferenceError(error::InferenceFailed{"no local model store is configured"});
  std::optional<InferenceError> last;
  for (const auto& candidate : *candidates) {
    auto reservation = engine.reserve_local_request(candidate, 0);
    if (!reservation) co_return std::move(reservation.error());
    ReservationPtr held = std::move(*reservation);
    auto dir = co_await engine.parts().registry_services->acquire_and_ensure(candidate.id);
    if (!dir) co_return std::move(dir.error());
    if (auto r = held->reconcile_measured_weights(estimate_model_size(*dir)); !r) co_return from_admission(r.error());
    InferenceError not_implemented(
        error::InferenceFailed{"video generation not implemented for model source: " + candidate.id});
    if (request.model) co_return not_implemented;
    last = std::move(not_implemented);
    // `held` is released here, before the next candidate reserves.
  }
  if (last) co_return std::move(*last);
  co_return InferenceError(error::NoEligibleModel{"no video generation model"});
}

}  // namespace gax_inference::tools

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
