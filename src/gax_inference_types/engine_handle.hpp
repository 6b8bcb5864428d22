// The one port through which the rest of the runtime calls a model: the memory engine generates
// text and embeds texts through it, the action runtime hands it its built-in inference tools.
// Every operation fails with the one InferenceError. The inference engine implements it
// (gax_inference/tools/handle.hpp); callers only hold the interface.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_inference_types/errors.hpp"
#include "gax_json/value.hpp"

namespace gax_inference_types {

// Generation parameters; the defaults are those of a request read from JSON.
struct GenerateParams {
  double temperature = 0.7;
  double top_p = 0.9;
  std::uint32_t max_tokens = 4096;
};

// A text generation request. Only the members an embedded engine sets are carried here.
struct GenerateRequest {
  std::optional<std::string> model;
  std::string prompt;
  GenerateParams params;
};

struct EmbedRequest {
  std::vector<std::string> texts;
  std::optional<std::string> model;
  std::optional<std::string> instruction;  // for queries; "Retrieve relevant memory facts" when absent
  bool is_query = false;
  friend bool operator==(const EmbedRequest&, const EmbedRequest&) = default;
};

// Shared by reference count and usable from any thread.
class InferenceHandle {
 public:
  virtual ~InferenceHandle() = default;
  // The generated text.
  virtual gax_async::Task<std::expected<std::string, InferenceError>> generate(GenerateRequest request) = 0;
  // One vector per text, in request order.
  virtual gax_async::Task<std::expected<std::vector<std::vector<float>>, InferenceError>> embed(
      EmbedRequest request) = 0;
  // A built-in inference tool of a proposal ("infer", "embed", "classify", "transcribe",
  // "synthesize") with the action's parameters as given: the engine reads them as the tool's
  // request and answers with the tool's result value.
  virtual gax_async::Task<std::expected<gax_json::Value, InferenceError>> execute_tool(std::string tool,
                                                                                       gax_json::Value params) = 0;
};

using InferenceHandlePtr = std::shared_ptr<InferenceHandle>;

}  // namespace gax_inference_types
