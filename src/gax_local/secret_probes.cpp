#include "gax_local/secret_probes.hpp"

#include "gax_auth/codex.hpp"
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

}  // namespace gax_local
