#include "gax_inference/engine/auth_credentials.hpp"

#include "gax_async/coro.hpp"
#include "gax_auth/authority_hint.hpp"
#include "gax_auth/credential_service.hpp"
#include "gax_auth/maker_credential.hpp"
#include "gax_auth/single_flight.hpp"

namespace gax_inference {

AuthCredentialServices::AuthCredentialServices(std::shared_ptr<gax_auth::CredentialReadCoordinator> reads,
                                               std::shared_ptr<gax_auth::MakerCredentialResolver> resolver,
                                               std::shared_ptr<gax_auth::AuthorityHints> hints)
    : reads_(std::move(reads)), resolver_(std::move(resolver)), hints_(std::move(hints)) {}

AuthCredentialServices::AuthCredentialServices(const gax_auth::CredentialService& service)
    : AuthCredentialServices(service.reads(), service.resolver(), service.hints()) {}

Task<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>>
AuthCredentialServices::resolve_credential() {
  using Result = std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>;
  auto read = co_await reads_->resolve_credential(false);
  if (!read) co_return std::unexpected(CredentialReadError{read.error().message});
  if (!*read) co_return Result(std::nullopt);
  co_return Result(ResolvedTindlowCredential{(*read)->access_token, (*read)->api_base});
}

Task<std::expected<bool, ContextCredentialError>> AuthCredentialServices::resolve_context_credential(
    const gax_context::WorkContext& context) {
  using K = gax_auth::ContextCredentialError::Kind;
  auto r = co_await resolver_->resolve_context_credential(context);
  if (r) co_return true;
  switch (r.error().kind) {
    case K::SignedOut:
    case K::SignInRequired:
    case K::MembershipDenied: co_return false;
    default: break;
  }
  co_return std::unexpected(ContextCredentialError{r.error().display(), r.error().said_at});
}

CredentialAuthorityState AuthCredentialServices::credential_authority_hint() {
  switch (hints_->credential_authority_hint().state) {
    case gax_auth::CredentialAuthorityState::configured: return CredentialAuthorityState::Configured;
    case gax_auth::CredentialAuthorityState::signed_out: return CredentialAuthorityState::SignedOut;
    case gax_auth::CredentialAuthorityState::unknown: break;
  }
  return CredentialAuthorityState::Unknown;
}

}  // namespace gax_inference
