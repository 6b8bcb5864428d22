// The model service an embedded engine (such as the memory engine) reaches models through:
// generation and embeddings behind one shared handle, plus the request records it sends.
// Implementations live with the inference engine; callers only hold the interface.
#pragma once


#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_async/task.hpp"

namespace gax_inference_types {

// Error of an inference operation, with its display text.
struct InferenceError {
  enum class Kind : std::uint8_t { ModelNotFound, InferenceFailed, LocalAdmission, ModelManagement, Io };
  Kind kind = Kind::InferenceFailed;
  std::string detail;

  std::string message() const {
    switch (kind) {
      case Kind::ModelNotFound: return "model not found: " + detail;
      case Kind::InferenceFailed: return "inference failed: " + detail;
      case Kind::Io: return "io error: " + detail;
      case Kind::LocalAdmission:
      case Kind::ModelManagement: return detail;
    }
    return detail;
  }
};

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
  std::optional<std::string> instruction;
  bool is_query = false;
};

// Shared by reference count and usable from any thread.
class InferenceHandle {
 public:
  virtual ~InferenceHandle() = default;
  virtual gax_async::Task<std::expected<std::string, InferenceError>> generate(GenerateRequest request) = 0;
  // One vector per text, in request order.
  virtual gax_async::Task<std::expected<std::vector<std::vector<float>>, InferenceError>> embed(
      EmbedRequest request) = 0;
};

using InferenceHandlePtr = std::shared_ptr<InferenceHandle>;

}  // namespace gax_inference_types
