#include "gax_testing/fault_file_env.hpp"

#include <sys/stat.h>

namespace gax_testing {

using gax_base::File;
using gax_base::OsError;
using gax_base::OsResult;

void FaultFileEnv::set_free_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard lk(mu_);
  free_ = bytes;
}

std::optional<std::uint64_t> FaultFileEnv::free_space() const {
  std::lock_guard lk(mu_);
  return free_;
}

void FaultFileEnv::fail_writes(int n, int err) {
  std::lock_guard lk(mu_);
  writes_fail_ = {n, err};
}
void FaultFileEnv::fail_syncs(int n, int err) {
  std::lock_guard lk(mu_);
  syncs_fail_ = {n, err};
}
void FaultFileEnv::fail_directory_syncs(int n, int err) {
  std::lock_guard lk(mu_);
  dir_syncs_fail_ = {n, err};
}
void FaultFileEnv::fail_opens(int n, int err) {
  std::lock_guard lk(mu_);
  opens_fail_ = {n, err};
}
void FaultFileEnv::fail_creates(int n, int err) {
  std::lock_guard lk(mu_);
  creates_fail_ = {n, err};
}
void FaultFileEnv::fail_truncates(int n, int err) {
  std::lock_guard lk(mu_);
  truncates_fail_ = {n, err};
}

void FaultFileEnv::fail_renames(int n, int err) {
  std::lock_guard lk(mu_);
  renames_fail_ = {n, err};
}

std::optional<OsError> FaultFileEnv::take(Countdown& c) {
  std::lock_guard lk(mu_);
  if (c.remaining <= 0) return std::nullopt;
  --c.remaining;
  return OsError::from_errno(c.err);
}

OsResult<File> FaultFileEnv::open_private_append(const std::filesystem::path& path) {
  if (auto e = take(opens_fail_)) return std::unexpected(*e);
  return FileEnv::open_private_append(path);
}

OsResult<File> FaultFileEnv::create_private_file(const std::filesystem::path& path) {
  ++creates_;
  if (auto e = take(creates_fail_)) return std::unexpected(*e);
  return FileEnv::create_private_file(path);
}

OsResult<File> FaultFileEnv::create_file(const std::filesystem::path& path, unsigned mode) {
  ++creates_;
  if (auto e = take(creates_fail_)) return std::unexpected(*e);
  return FileEnv::create_file(path, mode);
}

OsResult<> FaultFileEnv::rename_private_file(const std::filesystem::path& temp,
                                             const std::filesystem::path& destination) {
  ++renames_;
  if (auto e = take(renames_fail_)) return std::unexpected(*e);
  return FileEnv::rename_private_file(temp, destination);
}

OsResult<> FaultFileEnv::rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  ++renames_;
  if (auto e = take(renames_fail_)) return std::unexpected(*e);
  return FileEnv::rename_file(from, to);
}

OsResult<std::size_t> FaultFileEnv::write_some(int fd, std::string_view bytes) {
  ++writes_;
  if (auto e = take(writes_fail_)) return std::unexpected(*e);
  if (const std::size_t cap = max_write_.load(); cap != 0 && bytes.size() > cap) bytes = bytes.substr(0, cap);
  {
    std::lock_guard lk(mu_);
    if (free_) {
      if (*free_ == 0) return std::unexpected(OsError::from_errno(ENOSPC));
      if (bytes.size() > *free_) bytes = bytes.substr(0, static_cast<std::size_t>(*free_));
    }
  }
  auto n = FileEnv::write_some(fd, bytes);
  if (n) {
    std::lock_guard lk(mu_);
    if (free_) *free_ -= std::min<std::uint64_t>(*free_, *n);
  }
  return n;
}

OsResult<> FaultFileEnv::sync_data(int fd) {
  ++syncs_;
  if (auto e = take(syncs_fail_)) return std::unexpected(*e);
  return FileEnv::sync_data(fd);
}

OsResult<> FaultFileEnv::sync_file(int fd) {
  ++syncs_;
  if (auto e = take(syncs_fail_)) return std::unexpected(*e);
  return FileEnv::sync_file(fd);
}

OsResult<> FaultFileEnv::truncate(int fd, std::uint64_t length) {
  if (auto e = take(truncates_fail_)) return std::unexpected(*e);
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  auto r = FileEnv::truncate(fd, length);
  if (r && sized && static_cast<std::uint64_t>(st.st_size) > length) {
    std::lock_guard lk(mu_);
    if (free_) *free_ += static_cast<std::uint64_t>(st.st_size) - length;
  }
  return r;
}

OsResult<> FaultFileEnv::sync_directory_of(const std::filesystem::path& path) {
  ++dir_syncs_;
  if (auto e = take(dir_syncs_fail_)) return std::unexpected(*e);
  return FileEnv::sync_directory_of(path);
}

}  // namespace gax_testing
