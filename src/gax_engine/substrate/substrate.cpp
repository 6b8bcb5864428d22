#include "gax_engine/substrate/substrate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "gax_base/random.hpp"
#include "gax_engine/substrate/resolve.hpp"
#include "gax_engine/substrate/text.hpp"
#include "gax_process/process.hpp"

namespace gax_engine::substrate {
namespace {

std::string read_error(const std::filesystem::path& p, const std::string& why) {
  return "failed to read file '" + path_text(p) + "': " + why;
}
std::string write_error(const std::filesystem::path& p, int err) {
  return "failed to write file '" + path_text(p) + "': " + os_error_text(err);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void assign(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close error (a deferred write error on some file systems).
  int close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// Whole file content; errno text on failure.
Result<std::string> read_all(const std::filesystem::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  return data;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Follows symbolic links of the final component, so the rename replaces the file a link points to
// rather than the link itself.
Result<std::filesystem::path> final_target(std::filesystem::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    auto link = std::filesystem::read_symlink(p, ec);
    if (ec) return std::unexpected(ec.message());
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return std::unexpected(os_error_text(ELOOP));
}

// Writes the file the old way (truncate in place), for targets that must not be replaced:
// devices, pipes and other special files.
Result<void> write_in_place(const std::filesystem::path& shown, const std::filesystem::path& target,
                            std::string_view data) {
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(write_error(shown, errno));
  if (int err = write_all(fd.get(), data)) return std::unexpected(write_error(shown, err));
  if (int err = fd.close_checked()) return std::unexpected(write_error(shown, err));
  return {};
}

Result<void> replace_file(const std::filesystem::path& shown, std::string_view data) {
  auto target = final_target(shown);
  if (!target) return std::unexpected("failed to write file '" + path_text(shown) + "': " + target.error());
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return std::unexpected(write_error(shown, EISDIR));
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(shown, *target, data);

  const auto dir = target->parent_path();
  std::string stem = target->filename().native();
  if (stem.size() > 200) stem.resize(200);  // keep the temporary name under NAME_MAX
  Fd fd;
  std::filesystem::path temp;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    char suffix[17];
    const auto r = gax_base::random_u64();
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
    temp = dir / ("." + stem + ".tmp-" + suffix);
    fd.assign(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0 && (errno != EEXIST || attempt >= 8)) return std::unexpected(write_error(shown, errno));
  }
  auto fail = [&](int err) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(write_error(shown, err));
  };
  if (exists) {
    // Keep the replaced file's permissions and, where allowed, its owner.
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(errno);
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd.get(), st.st_uid, st.st_gid) == 0)
      (void)::fchmod(fd.get(), st.st_mode & 07777);  // chown clears set-id bits
  }
  if (int err = write_all(fd.get(), data)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int err = fd.close_checked()) {
    ::unlink(temp.c_str());
    return std::unexpected(write_error(shown, err));
  }
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(write_error(shown, err));
  }
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return {};
}

}  // namespace

Substrate::~Substrate() = default;

Task<Result<std::string>> Substrate::pty_start(std::string) { co_return std::unexpected(std::string(kPtyUnsupported)); }
Task<Result<void>> Substrate::pty_input(std::string, std::string) {
  co_return std::unexpected(std::string(kPtyUnsupported));
}
Task<Result<std::string>> Substrate::pty_read(std::string) { co_return std::unexpected(std::string(kPtyUnsupported)); }
Task<Result<void>> Substrate::pty_resize(std::string, std::uint16_t, std::uint16_t) {
  co_return std::unexpected(std::string(kPtyUnsupported));
}
Task<Result<void>> Substrate::pty_kill(std::string) { co_return std::unexpected(std::string(kPtyUnsupported)); }

std::string format_seconds(double secs) {
  std::array<char, 512> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), secs, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(secs);
  return std::string(buf.data(), end);
}

Result<std::filesystem::path> LocalSubstrate::resolve_path(std::string_view path) {
  return substrate::resolve_path(path);
}

std::string LocalSubstrate::name() const { return "local"; }
bool LocalSubstrate::is_local() const { return true; }

std::string LocalSubstrate::display_path(std::string_view path) const {
  auto resolved = resolve_path(path);
  return resolved ? path_text(*resolved) : std::string(path);
}

Result<std::string> LocalSubstrate::read_text_sync(std::string_view path) {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto data = read_all(*resolved);
  if (!data) return std::unexpected(read_error(*resolved, data.error()));
  if (!is_valid_utf8(*data)) return std::unexpected(read_error(*resolved, "stream did not contain valid UTF-8"));
  return data;
}

Result<void> LocalSubstrate::write_sync(std::string_view path, std::string_view data) {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  const auto parent = resolved->parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("failed to create parent dir '" + path_text(parent) + "': " + ec.message());
  }
  return replace_file(*resolved, data);
}

Result<PathState> LocalSubstrate::path_state_sync(std::string_view path) {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) == 0) return PathState::Exists;
  if (errno == ENOENT) return PathState::Missing;
  return std::unexpected("failed to inspect '" + path_text(*resolved) + "': " + os_error_text(errno));
}

Task<Result<std::string>> LocalSubstrate::read_text(std::string path) { co_return read_text_sync(path); }

Task<Result<void>> LocalSubstrate::write_text(std::string path, std::string content) {
  co_return write_sync(path, content);
}

Task<Result<void>> LocalSubstrate::write_bytes(std::string path, Bytes bytes) {
  co_return write_sync(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Task<Result<PathState>> LocalSubstrate::path_state(std::string path) { co_return path_state_sync(path); }

Task<Result<Bytes>> LocalSubstrate::read_bytes(std::string path, std::optional<std::uint64_t> offset,
                                               std::optional<std::uint64_t> limit) {
  auto resolved = resolve_path(path);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto data = read_all(*resolved);
  if (!data) co_return std::unexpected(read_error(*resolved, data.error()));
  const std::uint64_t n = data->size();
  const std::uint64_t s = offset.value_or(0);
  if (s >= n) co_return Bytes{};
  std::uint64_t e = n;
  if (limit && *limit <= n - s) e = s + *limit;
  co_return Bytes(data->begin() + static_cast<std::ptrdiff_t>(s), data->begin() + static_cast<std::ptrdiff_t>(e));
}

Task<Result<SubstrateCommandOutput>> LocalSubstrate::run_command(std::string command,
                                                                 std::optional<double> timeout_secs) {
  gax_process::Spec spec;
  spec.argv = {"sh", "-c", command};
  // The child gets its own process group so a timeout can end everything it started; reading the
  // host's terminal from a background group would stop it, so standard input is empty.
  spec.group = gax_process::Spec::Group::new_process_group;
  spec.in = gax_process::Spec::Stdio::null;
  spec.out = gax_process::Spec::Stdio::pipe;
  spec.err = gax_process::Spec::Stdio::pipe;

  // Zero means no limit to gax_process::run; so does a deadline too far away to represent.
  std::chrono::milliseconds limit{0};
  if (timeout_secs && *timeout_secs > 0) {
    const double ms = std::ceil(*timeout_secs * 1000.0);
    if (ms < static_cast<double>(std::chrono::milliseconds::max().count() / 4))
      limit = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  auto out = co_await gax_process::run(std::move(spec), limit, kCommandKillGrace);
  if (!out) co_return std::unexpected("failed to run command: " + out.error());
  if (out->timed_out) co_return std::unexpected("command timed out after " + format_seconds(*timeout_secs) + "s");
  SubstrateCommandOutput result;
  result.stdout_text = utf8_lossy(out->out);
  result.stderr_text = utf8_lossy(out->err);
  result.exit_code = out->status.code ? static_cast<std::int32_t>(*out->status.code) : -1;
  co_return result;
}

}  // namespace gax_engine::substrate
