// The working state of one generate call and of one candidate attempt, shared by the pipeline's
// files.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_inference/engine/engine.hpp"

namespace gax_inference {

struct InferenceEngine::CallState {
  const GenerationScope* scope = nullptr;
  const CatalogSnapshot* snapshot = nullptr;
  const GenerateObservers* observers = nullptr;
  GenerateRequest working;
  std::optional<std::string> exact_pin;
  bool model_named = false;
  std::chrono::steady_clock::time_point start;
  UnifiedRegistry routing;
  std::optional<RouteCredentialFailure> route_failure;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t needed_tokens = 0;
  bool has_tools = false;
  AdaptiveRoutingDecision decision;
  std::optional<std::string> local_last_resort;
  std::deque<std::string> remaining;
  std::vector<FallbackFrom> fallbacks;
  std::optional<InferenceError> last_error;
  std::optional<std::string> auth_dead_lane;
  bool next_is_primary = true;
};

struct InferenceEngine::Attempt {
  std::string candidate;
  bool primary = false;
  std::optional<ModelSchema> row;  // the row dispatched (a live row for a managed server)
  std::string catalogue_id;
  std::string display_name;
  std::string model_used;
  std::string trace_id;
  std::optional<std::string> effective_context;
  ReservationPtr reservation;
  std::unique_ptr<DispatchGuard> dispatch_guard;
  bool delegated_success = false;
};

// The provider-neutral request of one remote attempt: the prompt cut to the row's window, messages
// and tools in the handler's form, the parameters the pipeline settled.
protocol::ApiRequest build_api_request(const protocol::ProtocolHandler& handler, const ModelSchema& row,
                                       const GenerateRequest& request, const std::optional<std::string>& context);

}  // namespace gax_inference
