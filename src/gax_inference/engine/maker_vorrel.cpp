#include "gax_inference/engine/maker_vorrel.hpp"

#include "gax_async/coro.hpp"

namespace gax_inference {

MakerVorrelClient::MakerVorrelClient(std::shared_ptr<MakerInference> maker) : maker_(std::move(maker)) {}

Task<std::expected<tools::VorrelAuthority, InferenceError>> MakerVorrelClient::resolve_request_authority(
    const ModelSchema& row, const std::optional<gax_context::WorkContext>& context) {
  using R = std::expected<tools::VorrelAuthority, InferenceError>;
  auto authority = co_await maker_->resolve_authority(context, row);
  if (!authority) co_return R(std::unexpected(std::move(authority.error())));
  co_return tools::VorrelAuthority{std::move(authority->api_base), std::move(authority->bearer), context};
}

Task<std::expected<gax_json::Value, InferenceError>> MakerVorrelClient::vorrel_request(
    const ModelSchema& row, const tools::VorrelAuthority& authority, const std::string& body,
    const std::string& idempotency_key) {
  co_return co_await maker_->vorrel_request(authority.binding, row, authority.api_base, authority.bearer, body,
                                            idempotency_key);
}

bool MakerVorrelClient::is_auth_rejection(const InferenceError& error) {
  return gax_inference::is_auth_rejection(error);
}

Task<std::expected<tools::VorrelAuthority, InferenceError>> MakerVorrelClient::refreshed_authority(
    const ModelSchema& row, const tools::VorrelAuthority& rejected, const InferenceError& rejection) {
  using R = std::expected<tools::VorrelAuthority, InferenceError>;
  auto renewed = co_await maker_->renew(rejected.binding, rejected.bearer, row.name, rejection);
  if (!renewed) co_return R(std::unexpected(std::move(renewed.error())));
  co_return tools::VorrelAuthority{std::move(renewed->api_base), std::move(renewed->bearer), rejected.binding};
}

}  // namespace gax_inference
