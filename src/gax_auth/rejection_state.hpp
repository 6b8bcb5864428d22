// The maker credential rejection state: the instant the maker's service last refused the
// signed-in bearer, so that rows needing it stop being offered for ten minutes instead of failing
// request after request. Kept in "tindlow-credential-state.json" in the product home and cached
// in memory: the file is read at most once, before the first note or clear.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "gax_base/fork.hpp"
#include "gax_base/time.hpp"
#include "gax_json/json.hpp"

namespace gax_base {
class Clock;
}

namespace gax_auth {

struct CredentialState {
  std::optional<gax_base::Timestamp> rejected_at;
  friend bool operator==(const CredentialState&, const CredentialState&) = default;
};

inline constexpr const char* kCredentialStateFile = "tindlow-credential-state.json";
// How long a rejection counts.
inline constexpr std::chrono::seconds kRejectionWindow{600};

// "{}" when cleared; otherwise the member on its own line, indented by two blanks.
std::string render_credential_state(const CredentialState& state);

class CredentialRejection {
 public:
  // `root`: the product home, else ".gax".
  CredentialRejection(std::filesystem::path root, std::shared_ptr<gax_base::Clock> clock);

  // True while the last rejection is less than ten minutes old (a rejection in the future: false).
  bool credential_rejected();
  void note_credential_rejected();
  void clear_credential_rejected();

 private:
  void save(const CredentialState& state) const;

  std::filesystem::path path_;
  std::shared_ptr<gax_base::Clock> clock_;
  gax_base::ForkAwareMutex mu_;
  bool loaded_ = false;
  std::optional<gax_base::Timestamp> rejected_at_;
};

}  // namespace gax_auth

GAX_JSON_DECLARE(gax_auth::CredentialState)
