// A FileEnv for tests that fails the way a disk does: full (ENOSPC once the free bytes are used,
// after a short write of what still fits), short writes, failing syncs, failing opens. Safe to
// use from the thread a journal writes on while a test changes the faults.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "gax_base/file_env.hpp"

namespace gax_testing {

class FaultFileEnv : public gax_base::FileEnv {
 public:
  static std::shared_ptr<FaultFileEnv> make() { return std::make_shared<FaultFileEnv>(); }

  // The disk holds `bytes` more bytes; a write meeting the limit writes what fits (a short
  // write) and the next one fails with ENOSPC. Cutting a file back frees its bytes again.
  // nullopt: unlimited.
  void set_free_space(std::optional<std::uint64_t> bytes);
  std::optional<std::uint64_t> free_space() const;
  // Every write call writes at most `bytes` (0: no limit); the journal must loop.
  void set_max_write(std::size_t bytes) { max_write_ = bytes; }
  // The next `n` write calls fail with `err` before writing anything.
  void fail_writes(int n, int err = EIO);
  // The next `n` file syncs (data or full) fail with `err`.
  void fail_syncs(int n, int err = EIO);
  // The next `n` directory syncs fail with `err`.
  void fail_directory_syncs(int n, int err = EIO);
  // The next `n` opens of a journal (open_private_append) fail with `err`.
  void fail_opens(int n, int err = EACCES);
  // The next `n` exclusive creates fail with `err`.
  void fail_creates(int n, int err = EROFS);
  // The next `n` cut-backs (truncate) fail with `err`.
  void fail_truncates(int n, int err = EIO);
  // The next `n` renames (of a private or a shared file) fail with `err`, renaming nothing.
  void fail_renames(int n, int err = EIO);

  int writes() const { return writes_; }
  int syncs() const { return syncs_; }
  int directory_syncs() const { return dir_syncs_; }
  int creates() const { return creates_; }
  int renames() const { return renames_; }

  gax_base::OsResult<gax_base::File> open_private_append(const std::filesystem::path& path) override;
  gax_base::OsResult<gax_base::File> create_private_file(const std::filesystem::path& path) override;
  gax_base::OsResult<gax_base::File> create_file(const std::filesystem::path& path, unsigned mode) override;
  gax_base::OsResult<> rename_private_file(const std::filesystem::path& temp,
                                           const std::filesystem::path& destination) override;
  gax_base::OsResult<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
  gax_base::OsResult<std::size_t> write_some(int fd, std::string_view bytes) override;
  gax_base::OsResult<> sync_data(int fd) override;
  gax_base::OsResult<> sync_file(int fd) override;
  gax_base::OsResult<> truncate(int fd, std::uint64_t length) override;
  gax_base::OsResult<> sync_directory_of(const std::filesystem::path& path) override;

 private:
  struct Countdown {
    int remaining = 0;
    int err = 0;
  };
  // Takes one failure from the countdown when one is left.
  std::optional<gax_base::OsError> take(Countdown& c);

  mutable std::mutex mu_;
  std::optional<std::uint64_t> free_;
  std::atomic<std::size_t> max_write_{0};
  Countdown writes_fail_, syncs_fail_, dir_syncs_fail_, opens_fail_, creates_fail_, truncates_fail_, renames_fail_;
  std::atomic<int> writes_{0}, syncs_{0}, dir_syncs_{0}, creates_{0}, renames_{0};
};

}  // namespace gax_testing
