#include "gax_runtime/services_root.hpp"

#include "gax_auth/credential_service.hpp"
#include "gax_secrets/secret_store.hpp"
#include "gax_services/system.hpp"

namespace gax_runtime {

const gax_services::Services& services() {
  // Never destroyed: daemon threads may still use it while the interpreter shuts down.
  static const auto* value = [] {
    auto* s = new gax_services::Services(gax_services::system_services());
    // The process's one credential service, over the OS keychain: every maker bearer read of the
    // process shares its single-flight coordinator. Building it touches no secret or file.
    s->credentials = gax_auth::CredentialService::create(*s, gax_secrets::SecretStore());
    return s;
  }();
  return *value;
}

}  // namespace gax_runtime
