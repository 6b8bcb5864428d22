// In-process claims on persistent Chromium profile directories: one process-wide set of claimed
// paths (compared as written, never canonicalised), so two browsers of this process never share
// a profile.
#pragma once

#include <optional>
#include <string>

namespace gax_browser::profile {

class ProfileClaim {
 public:
  // None when another claim of this process holds `dir`.
  static std::optional<ProfileClaim> acquire(const std::string& dir);

  ProfileClaim(ProfileClaim&& other) noexcept : dir_(std::move(other.dir_)), held_(other.held_) { other.held_ = false; }
  ProfileClaim& operator=(ProfileClaim&& other) noexcept;
  ProfileClaim(const ProfileClaim&) = delete;
  ProfileClaim& operator=(const ProfileClaim&) = delete;
  ~ProfileClaim() { release(); }

  const std::string& dir() const { return dir_; }

 private:
  explicit ProfileClaim(std::string dir) : dir_(std::move(dir)), held_(true) {}
  void release();

  std::string dir_;
  bool held_ = false;
};

}  // namespace gax_browser::profile
