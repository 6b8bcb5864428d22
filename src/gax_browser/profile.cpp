#include "gax_browser/profile.hpp"

#include <mutex>
#include <set>

namespace gax_browser::profile {

namespace {
struct Claims {
  std::mutex mu;
  std::set<std::string> dirs;
};
Claims& claims() {
  static Claims* c = new Claims;  // never destroyed: claims may be released during exit
  return *c;
}
}  // namespace

std::optional<ProfileClaim> ProfileClaim::acquire(const std::string& dir) {
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  if (!c.dirs.insert(dir).second) return std::nullopt;
  return ProfileClaim(dir);
}

ProfileClaim& ProfileClaim::operator=(ProfileClaim&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void ProfileClaim::release() {
  if (!held_) return;
  held_ = false;
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  c.dirs.erase(dir_);
}

}  // namespace gax_browser::profile
