// The inference engine behind the model port: what the memory engine and the action runtime's
// inference slot hold when this engine serves them.
#pragma once

#include <memory>

#include "gax_inference/tools/facade.hpp"
#include "gax_inference_types/engine_handle.hpp"

namespace gax_inference::tools {

// Generation runs the engine's tracked generate and gives its text; embeddings run the engine's
// in-process embedding model; tool calls go to the engine's JSON tool face. Errors pass through
// unchanged.
class EngineHandle final : public gax_inference_types::InferenceHandle {
 public:
  explicit EngineHandle(std::shared_ptr<EngineTools> tools);

  Task<std::expected<std::string, InferenceError>> generate(gax_inference_types::GenerateRequest request) override;
  Task<std::expected<std::vector<std::vector<float>>, InferenceError>> embed(EmbedRequest request) override;
  Task<std::expected<gax_json::Value, InferenceError>> execute_tool(std::string tool, gax_json::Value params) override;

 private:
  std::shared_ptr<EngineTools> tools_;
};

// The engine's request for a port's generate request: the port's members, every other member at
// its default.
GenerateRequest engine_request(const gax_inference_types::GenerateRequest& request);

}  // namespace gax_inference::tools
