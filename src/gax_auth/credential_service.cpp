#include "gax_auth/credential_service.hpp"

#include "gax_async/coro.hpp"
#include "gax_auth/rejection_state.hpp"
#include "gax_auth/single_flight.hpp"
#include "gax_http/client.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_services/services.hpp"

namespace gax_auth {

CredentialService::CredentialService(Parts parts) : parts_(std::move(parts)) {}

std::shared_ptr<CredentialService> CredentialService::create(const gax_services::Services& services,
                                                             gax_secrets::SecretStore store) {
  return create(services, std::make_shared<gax_secrets::SecretLookup>(
                              gax_secrets::LookupSources{services.env, services.home(), std::move(store), {}, {}}));
}

std::shared_ptr<CredentialService> CredentialService::create(const gax_services::Services& services,
                                                             std::shared_ptr<gax_secrets::SecretLookup> lookup) {
  const auto home = services.home();
  Parts parts;
  parts.lookup = std::move(lookup);
  parts.hints = std::make_shared<AuthorityHints>(home, services.clock, services.files);
  MakerCredentialSettings settings;
  settings.env = services.env;
  settings.clock = services.clock;
  settings.lookup = parts.lookup;
  settings.hints = parts.hints;
  settings.lock_dir = services.home_or_relative();
  settings.home = home;
  settings.make_client = [http = services.http](const gax_http::Limits& limits) { return http->make(limits); };
  parts.resolver = std::make_shared<MakerCredentialResolver>(std::move(settings));
  parts.reads = std::make_shared<CredentialReadCoordinator>(parts.resolver, services.clock);
  parts.rejection = std::make_shared<CredentialRejection>(services.home_or_relative(), services.clock);
  return std::make_shared<CredentialService>(std::move(parts));
}

gax_async::Task<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>>
CredentialService::resolve_credential(bool force) {
  co_return co_await parts_.reads->resolve_credential(force);
}

gax_async::Task<CredentialReadResult> CredentialService::refresh_credential_after_rejection(std::string bearer) {
  co_return co_await parts_.reads->refresh_credential_after_rejection(std::move(bearer));
}

gax_async::Task<std::expected<ResolvedTindlowCredential, ContextCredentialError>>
CredentialService::resolve_context_credential(gax_context::WorkContext context, std::optional<std::string> rejected) {
  co_return co_await parts_.resolver->resolve_context_credential(std::move(context), std::move(rejected));
}

CredentialAuthorityHint CredentialService::credential_authority_hint() {
  return parts_.hints->credential_authority_hint();
}

}  // namespace gax_auth
