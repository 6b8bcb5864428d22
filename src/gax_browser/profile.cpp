#include "gax_browser/profile.hpp"

#include <mutex>
#include <set>

#include "gax_base/fork.hpp"

namespace gax_browser::profile {

namespace {
// Process-wide, and reached by a forked child that launches a browser of its own: the lock is
// taken before a fork (its sections take no other lock), so the child's is free. The parent's
// claims stay in the child's copy, whose browsers must not share those profiles either.
struct Claims {
  gax_base::ForkSafeMutex& mu = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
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
