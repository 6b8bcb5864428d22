#include "gax_auth/authority_hint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gax_auth/state.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/hash.hpp"
#include "gax_base/id.hpp"
#include "gax_base/private_file.hpp"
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

std::string errno_text(int e) { return std::strerror(e); }

constexpr const char* kNoRoot = "GAX state root is unavailable";

}  // namespace

std::expected<void, std::string> sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  gax_base::File f(fd);
  if (::fsync(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

AuthorityHints::AuthorityHints(std::optional<fs::path> root, std::shared_ptr<gax_base::Clock> clock)
    : root_(std::move(root)), clock_(std::move(clock)) {}

std::expected<void, std::string> AuthorityHints::publish(const CredentialAuthorityHint& hint) {
  if (!root_) return std::unexpected(std::string(kNoRoot));
  std::error_code ec;
  fs::create_directories(*root_, ec);
  if (ec) return std::unexpected(ec.message());
  std::string uuid = gax_base::hex_lower(std::string_view(
      reinterpret_cast<const char*>(gax_base::uuid_v4_bytes().data()), 16));
  fs::path temp = *root_ / ("." + std::string(kAuthorityHintFile) + "." + uuid + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](std::string text) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  {
    gax_base::File file(fd);
    ::fchmod(fd, 0600);
    std::string doc = gax_json::to_string(hint);
    if (auto w = file.write_all(doc); !w) return fail(w.error().message());
    if (auto s = file.sync(); !s) return fail(s.error().message());
    if (::rename(temp.c_str(), (*root_ / kAuthorityHintFile).c_str()) != 0) return fail(errno_text(errno));
  }
  return sync_directory(*root_);
}

std::expected<void, std::string> AuthorityHints::publish_for_state(const AuthStateV2& state) {
  if (!root_) {
    force_unknown_ = true;
    return std::unexpected(std::string(kNoRoot));
  }
  auto since = clock_->system_now().time_since_epoch();
  std::uint64_t ms =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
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
  if (::unlink((*root_ / kAuthorityHintFile).c_str()) == 0) (void)sync_directory(*root_);
  return r;
}

CredentialAuthorityHint AuthorityHints::credential_authority_hint() const {
  if (force_unknown_ || !root_) return {};
  fs::path path = *root_ / kAuthorityHintFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  gax_base::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kAuthorityHintMaxBytes) {
    return {};
  }
  auto text = file.read_all();
  if (!text || text->size() > kAuthorityHintMaxBytes) return {};
  auto hint = gax_json::from_str<CredentialAuthorityHint>(*text);
  if (!hint) return {};
  return *hint;
}

}  // namespace gax_auth
