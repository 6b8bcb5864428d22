#include "gax_auth/credential_read.hpp"

#include "gax_base/hash.hpp"
#include "gax_secrets/secret_store.hpp"

namespace gax_auth {

BearerKey rejected_bearer_key(std::string_view bearer) { return gax_base::sha256(bearer); }

CredentialReadError credential_read_error_from_secret(const gax_secrets::SecretError& error) {
  using K = gax_secrets::SecretError::Kind;
  CredentialReadErrorKind kind = CredentialReadErrorKind::Unreadable;
  switch (error.kind) {
    case K::AccessDenied: kind = CredentialReadErrorKind::Denied; break;
    case K::Cancelled: kind = CredentialReadErrorKind::Cancelled; break;
    case K::HelperTimeout: kind = CredentialReadErrorKind::TimedOut; break;
    default: break;
  }
  return CredentialReadError{error.display(), kind};
}

}  // namespace gax_auth
