#include "gax_local/management.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "gax_base/fork.hpp"
#include "gax_base/log_format.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_base/hash.hpp"
#include "gax_base/log.hpp"
#include "gax_base/random.hpp"
#include "gax_base/unicode.hpp"

namespace gax_local {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStateLimit = 65536;
constexpr std::size_t kRecordLimit = 16384;
constexpr std::string_view kSymlink = "model-management lock sentinel must not be a symlink";
constexpr std::string_view kHardLinked = "model-management lock sentinel must not be hard-linked";
constexpr std::string_view kNotRegular = "model-management lock sentinel is not a regular file";
constexpr std::string_view kOpenedHardLinked = "opened model-management lock sentinel is hard-linked";

std::string err_text(int e) { return std::strerror(e); }

gax_base::ForkSafeMutex& state_mutation_lock() {
  static auto* const m = new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  return *m;
}

bool valid_model_id(std::string_view id) { return !id.empty() && id.size() <= 4096; }

ModelManagementError bad_id() {
  return management_error::invalid_state(fs::path(), "model id must contain 1..=4096 UTF-8 bytes");
}

std::expected<void, ModelManagementError> take_lock(const OpenFile& f, int how, const fs::path& path,
                                                    std::chrono::milliseconds limit,
                                                    const std::function<bool()>& stop) {
  auto r = gax_base::lock_file(f.fd(), how, gax_base::LockWait{limit, stop}, path.string());
  if (!r) return std::unexpected(management_error::io(path, r.error().message()));
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<std::string, int> read_bounded(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 8192> buf{};
  while (out.size() < limit) {
    const auto n = ::read(fd, buf.data(), std::min(buf.size(), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Writes the record's text into a file created (or found unfinished) under the sentinel lock.
std::expected<void, ModelManagementError> write_identity(const OpenFile& f, const fs::path& path,
                                                         std::string_view model_id, std::chrono::milliseconds limit,
                                                         const std::function<bool()>& stop) {
  if (auto l = take_lock(f, LOCK_EX, path, limit, stop); !l) return l;
  const auto text = identity_record_text(model_id);
  if (::ftruncate(f.fd(), 0) != 0 || ::lseek(f.fd(), 0, SEEK_SET) < 0 || !write_all(f.fd(), text))
    return std::unexpected(management_error::io(path, err_text(errno)));
  if (auto s = gax_base::FileEnv::real()->sync_file(f.fd()); !s)
    return std::unexpected(management_error::io(path, s.error().message()));
  if (::flock(f.fd(), LOCK_UN) != 0) return std::unexpected(management_error::io(path, err_text(errno)));
  return {};
}

}  // namespace

namespace management_error {
ModelManagementError io(const fs::path& path, std::string_view error) {
  return {"model-management I/O failed at " + path.string() + ": " + std::string(error)};
}
ModelManagementError invalid_state(const fs::path& path, std::string_view reason) {
  return {"invalid model-management state at " + path.string() + ": " + std::string(reason)};
}
ModelManagementError identity_mismatch(const fs::path& path, std::string_view expected, std::string_view found) {
  return {"model-management identity mismatch at " + path.string() + ": expected " + std::string(expected) +
          ", found " + std::string(found)};
}
ModelManagementError unsafe_path(std::string_view name, const fs::path& path, std::string_view reason) {
  return {"unsafe GAX-managed path for " + std::string(name) + ": " + path.string() + " (" + std::string(reason) + ")"};
}
}  // namespace management_error

FileModelLease::~FileModelLease() {
  if (file_.fd() >= 0) ::flock(file_.fd(), LOCK_UN);
}

std::string hashed_filename(std::string_view model_id) { return gax_base::sha256_hex(model_id) + ".json"; }

std::expected<std::string, PrivateStateError> read_private_state(const fs::path& path) {
  OpenFile f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd() < 0) return std::unexpected(PrivateStateError{errno == ENOENT, err_text(errno)});
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return std::unexpected(PrivateStateError{false, err_text(errno)});
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kStateLimit)
    return std::unexpected(PrivateStateError{false, "model-management state must be a bounded regular file"});
  if (st.st_nlink != 1)
    return std::unexpected(PrivateStateError{false, "model-management state must not be hard-linked"});
  auto bytes = read_bounded(f.fd(), kStateLimit + 1);
  if (!bytes) return std::unexpected(PrivateStateError{false, err_text(bytes.error())});
  if (bytes->size() > kStateLimit)
    return std::unexpected(PrivateStateError{false, "model-management state exceeds the size limit"});
  return std::move(*bytes);
}

std::expected<void, ModelManagementError> harden_private_directory(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(management_error::io(dir, err_text(errno)));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(management_error::unsafe_path("model-management-state", dir,
                                                         "private model-management directory must not be a symlink"));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(management_error::io(dir, err_text(errno)));
  return {};
}

std::expected<OpenFile, ModelManagementError> open_existing_identity_lock(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(management_error::io(path, err_text(errno)));
  if (S_ISLNK(st.st_mode)) return std::unexpected(management_error::invalid_state(path, kSymlink));
  if (st.st_nlink != 1) return std::unexpected(management_error::invalid_state(path, kHardLinked));
  OpenFile f(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd() < 0) return std::unexpected(management_error::io(path, err_text(errno)));
  struct stat fst {};
  if (::fstat(f.fd(), &fst) != 0) return std::unexpected(management_error::io(path, err_text(errno)));
  if (!S_ISREG(fst.st_mode)) return std::unexpected(management_error::invalid_state(path, kNotRegular));
  if (fst.st_nlink != 1) return std::unexpected(management_error::invalid_state(path, kOpenedHardLinked));
  return f;
}

std::expected<OpenFile, ModelManagementError> open_identity_lock(const fs::path& path, std::string_view model_id,
                                                                 std::chrono::milliseconds lock_limit,
                                                                 const std::function<bool()>& stop) {
  const auto parent = path.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(management_error::io(parent, ec.message()));
  if (auto h = harden_private_directory(parent); !h) return std::unexpected(h.error());
  const auto sentinel_path = parent / ".initialization.lock";
  OpenFile sentinel(::open(sentinel_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (sentinel.fd() < 0) {
    if (errno != EEXIST) return std::unexpected(management_error::io(sentinel_path, err_text(errno)));
    auto existing = open_existing_identity_lock(sentinel_path);
    if (!existing) return std::unexpected(existing.error());
    sentinel = std::move(*existing);
  }
  if (auto l = take_lock(sentinel, LOCK_EX, sentinel_path, lock_limit, stop); !l) return std::unexpected(l.error());
  // The sentinel is unlocked when `sentinel` closes, on every way out.
  OpenFile record(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (record.fd() < 0) {
    if (errno != EEXIST) return std::unexpected(management_error::io(path, err_text(errno)));
    auto existing = open_existing_identity_lock(path);
    if (!existing) return std::unexpected(existing.error());
    // Nobody writes a record without the sentinel: content that is empty or a cut-short prefix of
    // this id's record was left by a creator that died, and is finished here.
    auto content = read_bounded(existing->fd(), kRecordLimit);
    if (!content) return std::unexpected(management_error::io(path, err_text(content.error())));
    const auto full = identity_record_text(model_id);
    if (content->size() < full.size() && full.starts_with(*content)) {
      if (auto w = write_identity(*existing, path, model_id, lock_limit, stop); !w) return std::unexpected(w.error());
    }
    ::lseek(existing->fd(), 0, SEEK_SET);
    return std::move(*existing);
  }
  if (auto w = write_identity(record, path, model_id, lock_limit, stop); !w) return std::unexpected(w.error());
  return record;
}

std::expected<void, ModelManagementError> validate_lock_identity(const OpenFile& file, const fs::path& path,
                                                                 std::string_view model_id) {
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return std::unexpected(management_error::io(path, err_text(errno)));
  auto content = read_bounded(file.fd(), kRecordLimit);
  if (!content) return std::unexpected(management_error::io(path, err_text(content.error())));
  auto rec = parse_identity_record(*content);
  if (!rec) return std::unexpected(management_error::invalid_state(path, rec.error().message()));
  return ensure_identity(path, model_id, rec->model_id);
}

std::expected<void, ModelManagementError> ensure_identity(const fs::path& path, std::string_view expected,
                                                          std::string_view found) {
  if (expected != found) return std::unexpected(management_error::identity_mismatch(path, expected, found));
  return {};
}

ManagementStore::ManagementStore(ManagementDirs dirs, std::shared_ptr<gax_base::Clock> clock,
                                 std::chrono::milliseconds lock_limit, std::function<bool()> stop,
                                 std::shared_ptr<gax_base::FileEnv> files)
    : dirs_(std::move(dirs)),
      clock_(std::move(clock)),
      files_(files ? std::move(files) : gax_base::FileEnv::real()),
      lock_limit_(lock_limit),
      stop_(std::move(stop)) {}

std::expected<bool, ModelManagementError> ManagementStore::gax_enabled(std::string_view model_id) {
  auto t = load_tombstone(model_id);
  if (!t) return std::unexpected(t.error());
  return !t->has_value();
}

std::expected<std::optional<RemovalTombstone>, ModelManagementError> ManagementStore::load_tombstone(
    std::string_view model_id) const {
  if (!valid_model_id(model_id)) return std::unexpected(bad_id());
  const auto path = dirs_.tombstone_dir / hashed_filename(model_id);
  auto bytes = read_private_state(path);
  if (!bytes) {
    if (bytes.error().not_found) return std::optional<RemovalTombstone>();
    return std::unexpected(management_error::io(path, bytes.error().text));
  }
  auto t = parse_tombstone(*bytes);
  if (!t) return std::unexpected(management_error::invalid_state(path, t.error().message()));
  if (auto same = ensure_identity(path, model_id, t->model_id); !same) return std::unexpected(same.error());
  return std::optional<RemovalTombstone>(std::move(*t));
}

fs::path ManagementStore::lease_path(std::string_view model_id) const {
  return dirs_.lease_dir / hashed_filename(model_id);
}

std::expected<gax_inference::ModelLeasePtr, ModelManagementError> ManagementStore::acquire_lease(
    std::string_view model_id) {
  if (!valid_model_id(model_id)) return std::unexpected(bad_id());
  const auto op_path = dirs_.operation_lock_dir / hashed_filename(model_id);
  auto op = open_identity_lock(op_path, model_id, lock_limit_, stop_);
  if (!op) return std::unexpected(op.error());
  if (auto l = take_lock(*op, LOCK_SH, op_path, lock_limit_, stop_); !l) return std::unexpected(l.error());
  if (auto v = validate_lock_identity(*op, op_path, model_id); !v) return std::unexpected(v.error());
  const auto lease = lease_path(model_id);
  auto rec = open_identity_lock(lease, model_id, lock_limit_, stop_);
  if (!rec) return std::unexpected(rec.error());
  if (auto l = take_lock(*rec, LOCK_SH, lease, lock_limit_, stop_); !l) return std::unexpected(l.error());
  if (auto v = validate_lock_identity(*rec, lease, model_id); !v) return std::unexpected(v.error());
  op = OpenFile();  // the operation lock guards only the establishing of the lease
  note_used(model_id);
  return std::make_unique<FileModelLease>(std::move(*rec));
}

namespace {

std::expected<void, ModelManagementError> write_state_atomically(gax_base::FileEnv& files, const fs::path& target,
                                                                 std::string_view bytes) {
  const auto parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(management_error::io(parent, ec.message()));
  if (auto h = harden_private_directory(parent); !h) return h;
  if (auto r = files.replace(target, bytes); !r)
    return std::unexpected(management_error::io(target, r.error().message()));
  return {};
}

std::string json_string(std::string_view s) {
  std::string out;
  gax_json::write_to(out, std::string(s));
  return out;
}

}  // namespace

void ManagementStore::note_used(std::string_view model_id) {
  const auto now = clock_->monotonic_now();
  {
    auto lk = gax_base::lock_unless_inherited(recent_mu_);
    if (!lk.owns_lock()) {
      gax_base::logger(gax_base::log_target::inference)
          ->debug("could not record model use model={} error=its lock was held across the fork of this process",
                  gax_base::excerpt(model_id));
      return;
    }
    auto it = recent_use_.find(model_id);
    if (it != recent_use_.end()) {
      const auto elapsed = now > it->second ? now - it->second : std::chrono::steady_clock::duration::zero();
      if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 600) return;
      it->second = now;
    } else {
      recent_use_.emplace(std::string(model_id), now);
    }
  }
  const auto since = clock_->system_now().time_since_epoch();
  const std::uint64_t secs =
      since.count() < 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const std::string text =
      "{\n  \"model_id\": " + json_string(model_id) + ",\n  \"last_used\": " + std::to_string(secs) + "\n}";
  const auto target = dirs_.last_used_dir / hashed_filename(model_id);
  std::lock_guard write_lock(state_mutation_lock());
  if (auto w = write_state_atomically(*files_, target, text); !w)
    gax_base::logger(gax_base::log_target::inference)
        ->debug("could not record model use model={} error={}", gax_base::excerpt(model_id),
                gax_base::excerpt(w.error().text));
}

}  // namespace gax_local
