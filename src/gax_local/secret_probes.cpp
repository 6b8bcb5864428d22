#include "gax_local/secret_probes.hpp"

#include "gax_auth/codex.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/secret_store.hpp"

namespace gax_local {

SecretStoreProbes::SecretStoreProbes(std::shared_ptr<gax_secrets::SecretLookup> lookup,
                                     std::shared_ptr<AvailabilityProbes> rest)
    : lookup_(std::move(lookup)), rest_(std::move(rest)) {}

std::optional<bool> SecretStoreProbes::secret_status(std::string_view name) {
  auto status =
      lookup_->status_via_operator_broker_or_keychain(gax_secrets::SecretRef::with_default_service(std::string(name)));
  if (!status) return std::nullopt;
  return status->exists;
}

bool SecretStoreProbes::codex_credential_present() {
  gax_auth::CodexSettings settings;
  settings.lookup = lookup_;
  return gax_auth::CodexCredentials(std::move(settings)).present_without_reading_it();
}

OpenRouterProbes::OpenRouterProbes(std::shared_ptr<gax_inference::openrouter::Credentials> credentials,
                                   std::shared_ptr<gax_inference::openrouter::GatewayObservation> gateway,
                                   std::shared_ptr<AvailabilityProbes> rest)
    : credentials_(std::move(credentials)), gateway_(std::move(gateway)), rest_(std::move(rest)) {}

bool OpenRouterProbes::openrouter_credential(bool refresh) {
  // Presence alone: neither lookup returns a key.
  const auto source = refresh ? credentials_->refresh_credential_source() : credentials_->credential_source();
  return source.has_value();
}

bool OpenRouterProbes::openrouter_gateway_unconfigured() { return gateway_->gateway_unconfigured(); }

void OpenRouterProbes::clear_openrouter_gateway_unconfigured() { gateway_->clear_gateway_unconfigured(); }

bool OpenRouterProbes::is_curated_managed_gateway_alias(std::string_view id) {
  return gax_inference::openrouter::is_curated_managed_gateway_alias(id);
}

}  // namespace gax_local
