// The process's credential service: the credential layer's parts that a process keeps once, built
// from the process-facing services (gax_services::Services, whose `credentials` slot holds it):
// the secret lookup over the given store, the passive authority hint, the maker credential
// resolver with its 30 s cache, the single-flight read coordinator every maker bearer read goes
// through, and the maker credential rejection mark. The module's composition root builds the one
// over the OS keychain; tests build theirs over a store in memory.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "gax_async/task.hpp"
#include "gax_auth/authority_hint.hpp"
#include "gax_auth/credential_read.hpp"
#include "gax_auth/maker_credential.hpp"
#include "gax_context/work_context.hpp"

namespace gax_services {
struct Services;
}
namespace gax_secrets {
class SecretLookup;
class SecretStore;
}  // namespace gax_secrets

namespace gax_auth {

class CredentialReadCoordinator;
class CredentialRejection;

class CredentialService {
 public:
  struct Parts {
    std::shared_ptr<gax_secrets::SecretLookup> lookup;
    std::shared_ptr<AuthorityHints> hints;
    std::shared_ptr<MakerCredentialResolver> resolver;
    std::shared_ptr<CredentialReadCoordinator> reads;
    std::shared_ptr<CredentialRejection> rejection;
  };

  explicit CredentialService(Parts parts);

  // Over the services' environment, clock, product home and HTTP client factory, with secrets kept
  // in `store`. Touches no file, secret or network until a credential is asked for.
  static std::shared_ptr<CredentialService> create(const gax_services::Services& services,
                                                   gax_secrets::SecretStore store);
  // The same over a lookup the caller built (its store, and the daemon's broker where the process
  // has one); its product home should be the services'.
  static std::shared_ptr<CredentialService> create(const gax_services::Services& services,
                                                   std::shared_ptr<gax_secrets::SecretLookup> lookup);

  const std::shared_ptr<gax_secrets::SecretLookup>& lookup() const { return parts_.lookup; }
  const std::shared_ptr<AuthorityHints>& hints() const { return parts_.hints; }
  const std::shared_ptr<MakerCredentialResolver>& resolver() const { return parts_.resolver; }
  const std::shared_ptr<CredentialReadCoordinator>& reads() const { return parts_.reads; }
  const std::shared_ptr<CredentialRejection>& rejection() const { return parts_.rejection; }

  // The maker's bearer through the single-flight read (none: signed out); `force` skips the cache
  // and a cooling-down store.
  gax_async::Task<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>> resolve_credential(
      bool force);
  // After the service refused `bearer`: one read keyed by it, shared by every waiter.
  gax_async::Task<CredentialReadResult> refresh_credential_after_rejection(std::string bearer);
  // The organisation-scoped bearer of a work context; never `rejected`.
  gax_async::Task<std::expected<ResolvedTindlowCredential, ContextCredentialError>> resolve_context_credential(
      gax_context::WorkContext context, std::optional<std::string> rejected = std::nullopt);
  CredentialAuthorityHint credential_authority_hint();

 private:
  Parts parts_;
};

}  // namespace gax_auth
