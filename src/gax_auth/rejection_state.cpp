#include "gax_auth/rejection_state.hpp"

#include <fcntl.h>

#include "gax_base/clock.hpp"
#include "gax_base/private_file.hpp"
#include "gax_json/record.hpp"

GAX_JSON_RECORD(gax_auth::CredentialState, "CredentialState",
                gax_json::field("rejected_at", &gax_auth::CredentialState::rejected_at))

namespace gax_auth {

std::string render_credential_state(const CredentialState& state) {
  if (!state.rejected_at) return "{}";
  return "{\n  \"rejected_at\": \"" + gax_base::format_rfc3339(*state.rejected_at) + "\"\n}";
}

CredentialRejection::CredentialRejection(std::filesystem::path root, std::shared_ptr<gax_base::Clock> clock)
    : path_(std::move(root) / kCredentialStateFile), clock_(std::move(clock)) {}

bool CredentialRejection::credential_rejected() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    if (int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      gax_base::File file(fd);
      if (auto text = file.read_all()) {
        if (auto state = gax_json::from_str<CredentialState>(*text)) rejected_at_ = state->rejected_at;
      }
    }
    loaded_ = true;
  }
  if (!rejected_at_) return false;
  const auto age = clock_->utc_now() - *rejected_at_;
  if (age.count() < 0) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(age) < kRejectionWindow;
}

void CredentialRejection::note_credential_rejected() {
  const gax_base::Timestamp now = clock_->utc_now();
  {
    std::lock_guard lock(mu_);
    rejected_at_ = now;
    loaded_ = true;
  }
  save(CredentialState{now});
}

void CredentialRejection::clear_credential_rejected() {
  {
    std::lock_guard lock(mu_);
    rejected_at_.reset();
    loaded_ = true;
  }
  save(CredentialState{});
}

void CredentialRejection::save(const CredentialState& state) const {
  // Failures are not reported: the memory stays authoritative for this process.
  (void)gax_base::write_private_file_atomically(path_, render_credential_state(state));
}

}  // namespace gax_auth
