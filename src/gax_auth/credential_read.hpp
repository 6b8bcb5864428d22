// What a read of the maker credential is asked to achieve (its mode), how it ends (a completion or
// a classified error), and the credential handed to request code.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gax_secrets {
struct SecretError;
}

namespace gax_auth {

using BearerKey = std::array<std::uint8_t, 32>;

// SHA-256 of the bearer's bytes.
BearerKey rejected_bearer_key(std::string_view bearer);

struct ResolvedTindlowCredential {
  std::string access_token;      // never logged
  std::string api_base;          // without trailing "/"
  std::uint64_t expires_at = 0;  // Unix seconds; 0: unknown, never treated as expiring
  friend bool operator==(const ResolvedTindlowCredential&, const ResolvedTindlowCredential&) = default;
};

struct CredentialReadMode {
  enum class Kind : std::uint8_t { Cached, Authoritative, AfterRejection };
  Kind kind = Kind::Cached;
  BearerKey key{};  // AfterRejection: the refused bearer's key

  static CredentialReadMode cached() { return {Kind::Cached, {}}; }
  static CredentialReadMode authoritative() { return {Kind::Authoritative, {}}; }
  static CredentialReadMode after_rejection(BearerKey key) { return {Kind::AfterRejection, key}; }
  friend bool operator==(const CredentialReadMode& a, const CredentialReadMode& b) {
    return a.kind == b.kind && (a.kind != Kind::AfterRejection || a.key == b.key);
  }
};

struct CredentialReadCompletion {
  enum class Kind : std::uint8_t {
    Resolved,                 // `credential`
    SignedOut,                // no active credentials stored
    SignInRequired,           // `expires_at` of the stored credential
    SignedOutAfterRejection,  // an after-rejection read found no active credentials
    RefreshUnavailable,       // a reactive refresh failed transiently or is suppressed
    OverrideRejected,         // the refused bearer is the TINDLOW_ACCESS_TOKEN override
  };
  Kind kind = Kind::SignedOut;
  std::optional<ResolvedTindlowCredential> credential;
  std::uint64_t expires_at = 0;

  static CredentialReadCompletion resolved(ResolvedTindlowCredential c) { return {Kind::Resolved, std::move(c), 0}; }
  static CredentialReadCompletion of(Kind k, std::uint64_t expires_at = 0) { return {k, std::nullopt, expires_at}; }
  friend bool operator==(const CredentialReadCompletion&, const CredentialReadCompletion&) = default;
};

enum class CredentialReadErrorKind : std::uint8_t { Denied, Cancelled, TimedOut, Unreadable, CoolingDown };

// A failed read; its text is the message alone.
struct CredentialReadError {
  std::string message;
  CredentialReadErrorKind kind = CredentialReadErrorKind::Unreadable;
  friend bool operator==(const CredentialReadError&, const CredentialReadError&) = default;
};

// The store's access-denied, cancelled and helper-time-out errors keep their kind; every other is
// Unreadable. The message is the store error's text.
CredentialReadError credential_read_error_from_secret(const gax_secrets::SecretError& error);

using CredentialReadResult = std::expected<CredentialReadCompletion, CredentialReadError>;

}  // namespace gax_auth
