// The classify operation's Vorrel road over the maker path: the row's authority (the maker's
// bearer for the signed-in account or the request's work context), one typed decision, and after
// a refused bearer one renewal through the credential layer.
#pragma once

#include <memory>

#include "gax_inference/engine/maker_inference.hpp"
#include "gax_inference/tools/internal/classify.hpp"

namespace gax_inference {

class MakerVorrelClient final : public tools::VorrelClient {
 public:
  explicit MakerVorrelClient(std::shared_ptr<MakerInference> maker);

  Task<std::expected<tools::VorrelAuthority, InferenceError>> resolve_request_authority(
      const ModelSchema& row, const std::optional<gax_context::WorkContext>& context) override;
  Task<std::expected<gax_json::Value, InferenceError>> vorrel_request(const ModelSchema& row,
                                                                      const tools::VorrelAuthority& authority,
                                                                      const std::string& body,
                                                                      const std::string& idempotency_key) override;
  bool is_auth_rejection(const InferenceError& error) override;
  Task<std::expected<tools::VorrelAuthority, InferenceError>> refreshed_authority(
      const ModelSchema& row, const tools::VorrelAuthority& rejected, const InferenceError& rejection) override;

 private:
  std::shared_ptr<MakerInference> maker_;
};

}  // namespace gax_inference
