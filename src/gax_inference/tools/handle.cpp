#include "gax_inference/tools/handle.hpp"

#include "gax_async/runtime.hpp"
#include "gax_inference/tools/internal/embed.hpp"

namespace gax_inference::tools {

GenerateRequest engine_request(const gax_inference_types::GenerateRequest& request) {
  GenerateRequest r;
  r.prompt = request.prompt;
  r.model = request.model;
  r.params.temperature = request.params.temperature;
  r.params.top_p = request.params.top_p;
  r.params.max_tokens = request.params.max_tokens;
  return r;
}

EngineHandle::EngineHandle(std::shared_ptr<EngineTools> tools) : tools_(std::move(tools)) {}

// In a forked child, a lock of the engine or of its neighbours that a thread of the parent held at
// the fork fails the call at once, with the port's error.
Task<std::expected<std::string, InferenceError>> EngineHandle::generate(gax_inference_types::GenerateRequest request) {
  auto call = tools_->engine()->generate_tracked(engine_request(request));
  auto result = co_await std::move(call);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(result->text);
}

Task<std::expected<std::vector<std::vector<float>>, InferenceError>> EngineHandle::embed(EmbedRequest request) {
  std::optional<InferenceError> refused;
  try {
    auto call = tools::embed(*tools_->engine(), std::move(request));
    co_return co_await std::move(call);
  } catch (const gax_base::HeldAcrossFork& e) {
    refused = held_across_fork(e);
  }
  co_return std::unexpected(std::move(*refused));
}

Task<std::expected<gax_json::Value, InferenceError>> EngineHandle::execute_tool(std::string tool,
                                                                                gax_json::Value params) {
  std::optional<InferenceError> refused;
  try {
    auto call = tools_->execute_tool(std::move(tool), params);
    co_return co_await std::move(call);
  } catch (const gax_base::HeldAcrossFork& e) {
    refused = held_across_fork(e);
  }
  co_return std::unexpected(std::move(*refused));
}

}  // namespace gax_inference::tools
