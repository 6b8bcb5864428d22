// The model management store: small private records per installed model. Identity records that
// double as lock files (an operation lock and an activity lease per model), removal tombstones
// (read only: a tombstone means the model was removed) and last-use records. Every per-model file
// is named by the SHA-256 of the model id, lives in a private (0700, not a link) directory, is
// created exclusively with mode 0600, read without following a final link and must be a regular
// single-link file of bounded size.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/fork.hpp"
#include "gax_base/private_file.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_inference_types/errors.hpp"
#include "gax_local/readers.hpp"

namespace gax_base {
class Clock;
class FileEnv;
}  // namespace gax_base

namespace gax_local {

using gax_inference_types::ModelManagementError;

// The display texts of the store's errors.
namespace management_error {
ModelManagementError io(const std::filesystem::path& path, std::string_view error);
ModelManagementError invalid_state(const std::filesystem::path& path, std::string_view reason);
ModelManagementError identity_mismatch(const std::filesystem::path& path, std::string_view expected,
                                       std::string_view found);
ModelManagementError unsafe_path(std::string_view name, const std::filesystem::path& path, std::string_view reason);
}  // namespace management_error

// 64 lower-case hex digits of the id's SHA-256, then ".json".
std::string hashed_filename(std::string_view model_id);

// A bounded (64 KiB), regular, single-link file read without following a final link; the
// system's error text otherwise (not-found as "not found").
struct PrivateStateError {
  bool not_found = false;
  std::string text;
};
std::expected<std::string, PrivateStateError> read_private_state(const std::filesystem::path& path);

// Refuses a directory that is a link, then sets it to 0700.
std::expected<void, ModelManagementError> harden_private_directory(const std::filesystem::path& dir);

// An open file descriptor, closed when dropped.
using OpenFile = gax_base::File;

// Opens an existing record (read and write, no lock) after refusing links and hard links, and
// checks again after opening.
std::expected<OpenFile, ModelManagementError> open_existing_identity_lock(const std::filesystem::path& path);
// The one way identity records come into being: under the directory's ".initialization.lock",
// creates the record exclusively and writes {"model_id":...} durably, or opens the one there. A
// record left empty or cut short by a crash during its creation is completed, not refused.
std::expected<OpenFile, ModelManagementError> open_identity_lock(const std::filesystem::path& path,
                                                                 std::string_view model_id,
                                                                 std::chrono::milliseconds lock_limit,
                                                                 const std::function<bool()>& stop);
std::expected<void, ModelManagementError> validate_lock_identity(const OpenFile& file,
                                                                 const std::filesystem::path& path,
                                                                 std::string_view model_id);
std::expected<void, ModelManagementError> ensure_identity(const std::filesystem::path& path, std::string_view expected,
                                                          std::string_view found);

struct ManagementDirs {
  std::filesystem::path tombstone_dir;
  std::filesystem::path operation_lock_dir;
  std::filesystem::path lease_dir;
  std::filesystem::path last_used_dir;
};

// A shared lock on a model's lease record; dropping it unlocks and closes the record.
class FileModelLease final : public gax_inference::ModelLease {
 public:
  explicit FileModelLease(OpenFile file) : file_(std::move(file)) {}
  ~FileModelLease() override;
  int fd() const { return file_.fd(); }

 private:
  OpenFile file_;
};

class ManagementStore final : public gax_inference::ModelManagementStore {
 public:
  // `lock_limit` bounds every lock wait and `stop` ends one early (Ctrl-C). The use records are
  // replaced through `files` (null: the real file environment).
  ManagementStore(ManagementDirs dirs, std::shared_ptr<gax_base::Clock> clock,
                  std::chrono::milliseconds lock_limit = std::chrono::seconds(30), std::function<bool()> stop = {},
                  std::shared_ptr<gax_base::FileEnv> files = nullptr);

  // No tombstone: enabled.
  std::expected<bool, ModelManagementError> gax_enabled(std::string_view model_id) override;
  std::expected<gax_inference::ModelLeasePtr, ModelManagementError> acquire_lease(std::string_view model_id) override;

  std::expected<std::optional<RemovalTombstone>, ModelManagementError> load_tombstone(std::string_view model_id) const;
  std::filesystem::path lease_path(std::string_view model_id) const;
  // Records the use at most once per 600 s per model; a failure is logged, never returned.
  void note_used(std::string_view model_id);

 private:
  ManagementDirs dirs_;
  std::shared_ptr<gax_base::Clock> clock_;
  std::shared_ptr<gax_base::FileEnv> files_;
  std::chrono::milliseconds lock_limit_;
  std::function<bool()> stop_;
  // A store made before a fork may be used in the child; a use noted there while a thread of the
  // parent held this lock at the fork is not recorded (a use record's failure is never returned).
  gax_base::ForkAwareMutex recent_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> recent_use_;
};

}  // namespace gax_local
