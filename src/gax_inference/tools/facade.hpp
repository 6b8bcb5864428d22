// The JSON face of the inference engine: a tool name and its parameters in, a JSON value or an
// InferenceError out. The action runtime sends its built-in inference tools here ("infer",
// "embed", "classify", "transcribe", "synthesize"); "search", "web_fetch", "generate_image" and
// "generate_video" serve any caller that names them.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "gax_inference/engine/engine.hpp"
#include "gax_inference/search/search.hpp"
#include "gax_inference/tools/internal/classify.hpp"

namespace gax_inference::tools {

// What web search needs of the credential layer, read through the engine's own neighbours: the
// maker credential from its credential services, the API base and secrets from its environment.
std::shared_ptr<search::SearchCredentials> engine_search_credentials(std::shared_ptr<InferenceEngine> engine);

class EngineTools {
 public:
  // Without web tools of its own, search and fetch use the default settings, the engine's
  // credentials (engine_search_credentials) and a client from the engine's HTTP factory.
  EngineTools(std::shared_ptr<InferenceEngine> engine, std::optional<search::WebTools> web = std::nullopt,
              ClassifyOptions classify = {});

  // Parses `params` (never modified) as the tool's request, runs the engine operation and
  // builds the result value (objects render their keys in byte order).
  Task<std::expected<gax_json::Value, InferenceError>> execute_tool(std::string tool,
                                                                    const gax_json::Value& params) const;

  const std::shared_ptr<InferenceEngine>& engine() const { return engine_; }

 private:
  std::shared_ptr<InferenceEngine> engine_;
  search::WebTools web_;
  ClassifyOptions classify_;
};

// The "infer" result: text, tool_calls (when any), usage (when known), model_used, latency_ms.
gax_json::Value infer_result_value(const InferenceResult& result);

}  // namespace gax_inference::tools
