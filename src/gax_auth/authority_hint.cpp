#include "gax_auth/authority_hint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gax_auth/state.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/hash.hpp"
#include "gax_base/id.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/regular_file.hpp"
#include "gax_json/record.hpp"

GAX_JSON_ENUM(gax_auth::CredentialAuthorityState, "CredentialAuthorityState",
              (gax_auth::CredentialAuthorityState::unknown, "unknown"),
              (gax_auth::CredentialAuthorityState::signed_out, "signed_out"),
              (gax_auth::CredentialAuthorityState::configured, "configured"))
GAX_JSON_RECORD(gax_auth::CredentialAuthorityHint, "CredentialAuthorityHint",
                gax_json::field("state", &gax_auth::CredentialAuthorityHint::state),
                gax_json::field("generation", &gax_auth::CredentialAuthorityHint::generation),
                gax_json::field("updated_at_unix_ms", &gax_auth::CredentialAuthorityHint::updated_at_unix_ms),
                gax_json::deny_unknown_fields)

namespace gax_auth {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoRoot = "GAX state root is unavailable";

}  // namespace

AuthorityHints::AuthorityHints(std::optional<fs::path> root, std::shared_ptr<gax_base::Clock> clock,
                               std::shared_ptr<gax_base::FileEnv> files)
    : root_(std::move(root)), clock_(std::move(clock)), files_(files ? std::move(files) : gax_base::FileEnv::real()) {}

std::expected<void, std::string> AuthorityHints::publish(const CredentialAuthorityHint& hint) {
  if (!root_) return std::unexpected(std::string(kNoRoot));
  if (auto r = files_->replace(*root_ / kAuthorityHintFile, gax_json::to_string(hint)); !r)
    return std::unexpected(r.error().message());
  return {};
}

std::expected<void, std::string> AuthorityHints::publish_for_state(const AuthStateV2& state) {
  if (!root_) {
    force_unknown_ = true;
    return std::unexpected(std::string(kNoRoot));
  }
  auto since = clock_->system_now().time_since_epoch();
  std::uint64_t ms =
      since.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  CredentialAuthorityHint hint{
      state.active ? CredentialAuthorityState::configured : CredentialAuthorityState::signed_out, state.generation, ms};
  auto r = publish(hint);
  force_unknown_ = !r.has_value();
  return r;
}

std::expected<void, std::string> AuthorityHints::degrade_to_unknown() {
  if (!root_) {
    force_unknown_ = true;
    return std::unexpected(std::string(kNoRoot));
  }
  auto r = publish(CredentialAuthorityHint{});
  if (r) return r;
  force_unknown_ = true;
  if (::unlink((*root_ / kAuthorityHintFile).c_str()) == 0)
    (void)files_->sync_directory_of(*root_ / kAuthorityHintFile);
  return r;
}

CredentialAuthorityHint AuthorityHints::credential_authority_hint() const {
  if (force_unknown_ || !root_) return {};
  fs::path path = *root_ / kAuthorityHintFile;
  auto text = gax_base::read_regular_file(
      path, gax_base::RegularFileRead{.max_bytes = kAuthorityHintMaxBytes, .follow_links = false});
  if (!text || !*text) return {};
  auto hint = gax_json::from_str<CredentialAuthorityHint>(**text);
  if (!hint) return {};
  return *hint;
}

}  // namespace gax_auth
