// Single-flight reads of the maker credential: every read of a process goes through one
// coordinator that runs at most one read at a time (a flight) and lets concurrent requests join
// it; it decides when a finished read may answer a later request, and keeps a cooldown after a
// failed read so that ordinary use does not prompt the keychain again. The cooldown ends when the
// user retries explicitly, or by itself once kCooldownLimit has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gax_async/task.hpp"
#include "gax_auth/credential_read.hpp"

namespace gax_base {
class Clock;
}

namespace gax_auth {

// Reads the credential in one mode (the production reader resolves it against the auth state and
// the token endpoint).
class CredentialReader {
 public:
  virtual ~CredentialReader() = default;
  virtual gax_async::Task<CredentialReadResult> read(CredentialReadMode mode) = 0;
};

enum class CredentialReadPhase : std::uint8_t {
  Started,
  Completed,
  NoCredential,
  Refused,
  PromptCancelled,
  PromptTimedOut,
  ReadUnavailable,
};

struct CredentialReadStatus {
  std::uint64_t flight_id = 0;
  CredentialReadPhase phase = CredentialReadPhase::Started;
  friend bool operator==(const CredentialReadStatus&, const CredentialReadStatus&) = default;
};

// Whether a flight of mode `flight` that ended with `result` answers a request of mode `request`.
bool flight_result_satisfies(const CredentialReadMode& request, const CredentialReadMode& flight,
                             const CredentialReadResult& result);

struct CredentialReadRequest {
  std::uint64_t force_generation = 0;
  std::uint64_t rejection_generation = 0;
  CredentialReadMode mode;
  bool explicit_retry = false;
};

class CredentialReadCoordinator {
 public:
  // How long a failed read keeps ordinary requests away from the store when nobody retries.
  static constexpr std::chrono::seconds kCooldownLimit{60};

  CredentialReadCoordinator(std::shared_ptr<CredentialReader> reader, std::shared_ptr<gax_base::Clock> clock);

  // force false: mode Cached; force true: Authoritative, an explicit retry (it clears a
  // cooldown). Any completion but Resolved is no credential.
  gax_async::Task<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>> resolve_credential(
      bool force);
  // After the maker's service refused `bearer`.
  gax_async::Task<CredentialReadResult> refresh_credential_after_rejection(std::string bearer);
  gax_async::Task<CredentialReadResult> resolve_for(CredentialReadRequest request);

  // The latest status published; none before the first flight.
  std::optional<CredentialReadStatus> status() const;
  // Flights started so far.
  std::uint64_t flights_started() const;
  // Requests waiting for a flight right now.
  std::size_t waiting() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace gax_auth
