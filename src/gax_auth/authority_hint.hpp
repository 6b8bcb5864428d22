// The credential authority hint: a small passive copy of the sign-in state's gist in the file
// "tindlow-auth-authority.json" of the product home (configured or signed out, the document's
// generation, the time of writing), for code that only needs to know whether maker-backed models
// can be offered and must not touch the keychain. Rewritten after every publish of the auth
// state; when it cannot be kept in step it is degraded to unknown, and a flag makes every later
// read through the same AuthorityHints answer unknown until a publication of its own succeeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gax_json/json.hpp"

namespace gax_base {
class Clock;
class FileEnv;
}  // namespace gax_base

namespace gax_auth {

struct AuthStateV2;

enum class CredentialAuthorityState : std::uint8_t { unknown, signed_out, configured };

struct CredentialAuthorityHint {
  CredentialAuthorityState state = CredentialAuthorityState::unknown;
  std::uint64_t generation = 0;
  std::uint64_t updated_at_unix_ms = 0;
  friend bool operator==(const CredentialAuthorityHint&, const CredentialAuthorityHint&) = default;
};

inline constexpr const char* kAuthorityHintFile = "tindlow-auth-authority.json";
// Larger files are not read.
inline constexpr std::uintmax_t kAuthorityHintMaxBytes = 16384;

class AuthorityHints {
 public:
  // `root`: the product home (none: no hint file, every read unknown). The file is replaced
  // through `files` (null: the real file environment).
  AuthorityHints(std::optional<std::filesystem::path> root, std::shared_ptr<gax_base::Clock> clock,
                 std::shared_ptr<gax_base::FileEnv> files = nullptr);

  // Writes {configured or signed_out, generation, now}; clears the unknown flag on success, sets
  // it on failure.
  std::expected<void, std::string> publish_for_state(const AuthStateV2& state);
  // Writes the unknown hint; when even that fails, removes the file and sets the flag.
  std::expected<void, std::string> degrade_to_unknown();
  // The hint as stored, or the unknown hint (flag set, no root, no regular file, too large,
  // unreadable, malformed).
  CredentialAuthorityHint credential_authority_hint() const;
  // Replaces the file with `hint`, durably and owner-private.
  std::expected<void, std::string> publish(const CredentialAuthorityHint& hint);

  bool forced_unknown() const { return force_unknown_.load(); }

 private:
  std::optional<std::filesystem::path> root_;
  std::shared_ptr<gax_base::Clock> clock_;
  std::shared_ptr<gax_base::FileEnv> files_;
  std::atomic<bool> force_unknown_{false};
};

}  // namespace gax_auth

GAX_JSON_DECLARE(gax_auth::CredentialAuthorityState)
GAX_JSON_DECLARE(gax_auth::CredentialAuthorityHint)
