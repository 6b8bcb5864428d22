// The engine's classify operation: a text into one of the caller's labels, by one of three
// roads chosen by the serving row: the maker's typed-decision classifier (Vorrel rows), an
// in-process model the engine loads itself (plain local rows), or the generate pipeline (every
// other row, other on-device kinds included: the engine cannot load those in-process).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_context/work_context.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_inference/internal/classify.hpp"

namespace gax_inference::tools {

// Where a Vorrel request goes and what it carries: the API base, the bearer (never logged) and
// the work context the request is bound to (none: the signed-in account).
struct VorrelAuthority {
  std::string api_base;
  std::string bearer;
  std::optional<gax_context::WorkContext> binding;
};

// What the Vorrel road needs of the remote back-end.
class VorrelClient {
 public:
  virtual ~VorrelClient() = default;
  // The authority the row's requests carry, bound to the request's work context.
  virtual Task<std::expected<VorrelAuthority, InferenceError>> resolve_request_authority(
      const ModelSchema& row, const std::optional<gax_context::WorkContext>& context) = 0;
  // Sends one typed question; the reply document or the error.
  virtual Task<std::expected<gax_json::Value, InferenceError>> vorrel_request(const ModelSchema& row,
                                                                              const VorrelAuthority& authority,
                                                                              const std::string& body,
                                                                              const std::string& idempotency_key) = 0;
  virtual bool is_auth_rejection(const InferenceError& error) = 0;
  // Renews the credential the service refused (`rejected`) and gives the authority to retry with,
  // or the error that ends the request.
  virtual Task<std::expected<VorrelAuthority, InferenceError>> refreshed_authority(const ModelSchema& row,
                                                                                   const VorrelAuthority& rejected,
                                                                                   const InferenceError& rejection) = 0;
};

struct ClassifyOptions {
  // Used for every request that names no model.
  std::optional<std::string> default_classify_model;
  std::shared_ptr<VorrelClient> vorrel;  // null: the Vorrel road fails naming what is missing
  // The small-model router's pick when nothing else chose (null: the small-model ladder over
  // the registry's on-device rows).
  std::function<std::string()> route_small;
  // 32 lowercase hexadecimal digits (null: 128 random bits).
  std::function<std::string()> idempotency_key;
};

// "Classify the following text into one of these categories:\n1. a\n2. b\n\nText: ...".
std::string classification_prompt(std::string_view text, const std::vector<std::string>& labels);

bool is_vorrel_row(const ModelSchema& row);

// The byte-wise smallest id of the available Vorrel rows that can classify.
std::optional<std::string> default_vorrel_classifier(const std::vector<ModelSchema>& rows, const gax_home::Env& env);

// A Vorrel row (also behind the exact-pin marker) refused for text generation.
std::expected<void, InferenceError> refuse_vorrel_generate(const InferenceEngine& engine,
                                                           const GenerateRequest& request);

// Some id of the chain names a row (by id, else by name) whose provider is "tindlow" (any case).
bool chain_includes_tindlow_route(const UnifiedRegistry& registry, const std::vector<std::string>& chain);

// The road a row takes.
enum class ClassifyRoad : std::uint8_t { Vorrel, Local, Generate };
ClassifyRoad classify_road(const ModelSchema& row);

Task<std::expected<std::vector<ClassifyResult>, InferenceError>> classify(
    InferenceEngine& engine, ClassifyRequest request, const ClassifyOptions& options,
    std::optional<gax_context::WorkContext> work_context = std::nullopt);

}  // namespace gax_inference::tools
