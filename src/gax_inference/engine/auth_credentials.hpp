// The engine's credential services over the credential layer: the maker's bearer through the
// process's single-flight read coordinator, work-context bearers through the resolver, and the
// passive authority hint.
#pragma once

#include <memory>

#include "gax_inference/engine/services.hpp"

namespace gax_auth {
class CredentialReadCoordinator;
class MakerCredentialResolver;
class AuthorityHints;
class CredentialService;
}  // namespace gax_auth

namespace gax_inference {

class AuthCredentialServices final : public CredentialServices {
 public:
  AuthCredentialServices(std::shared_ptr<gax_auth::CredentialReadCoordinator> reads,
                         std::shared_ptr<gax_auth::MakerCredentialResolver> resolver,
                         std::shared_ptr<gax_auth::AuthorityHints> hints);
  // Over the process's credential service (the services value's `credentials` slot).
  explicit AuthCredentialServices(const gax_auth::CredentialService& service);

  // Resolved: the bearer; signed out (or any other answer without a credential): none; a failed
  // read: its text.
  Task<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>> resolve_credential() override;
  // True once the context's bearer is in hand; false when its account is signed out, must sign
  // in again or is no longer a member; other failures give their text.
  Task<std::expected<bool, ContextCredentialError>> resolve_context_credential(
      const gax_context::WorkContext& context) override;
  CredentialAuthorityState credential_authority_hint() override;

 private:
  std::shared_ptr<gax_auth::CredentialReadCoordinator> reads_;
  std::shared_ptr<gax_auth::MakerCredentialResolver> resolver_;
  std::shared_ptr<gax_auth::AuthorityHints> hints_;
};

}  // namespace gax_inference
