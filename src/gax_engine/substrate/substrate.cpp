#include "gax_engine/substrate/internal/substrate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gax_base/private_file.hpp"
#include "gax_base/random.hpp"
#include "gax_engine/substrate/internal/resolve.hpp"
#include "gax_engine/substrate/internal/text.hpp"
#include "gax_process/process.hpp"
#include "gax_services/services.hpp"

namespace gax_engine::substrate {
namespace {

std::string read_error(const std::filesystem::path& p, const std::string& why) {
  return "failed to read file '" + path_text(p) + "': " + why;
}
std::string write_error(const std::filesystem::path& p, int err) {
  return "failed to write file '" + path_text(p) + "': " + os_error_text(err);
}

using gax_base::File;

// Opens without blocking (a FIFO with no peer would hold the thread in open() forever), checks
// what was opened, then clears O_NONBLOCK for ordinary blocking I/O. `accept` says which file
// types are fine; the error is an errno value or kNotRegular.
constexpr int kNotRegular = -1;

struct Opened {
  int fd;
  struct stat st;
};

std::expected<Opened, int> open_checked(const std::filesystem::path& p, int flags, bool (*accept)(mode_t)) {
  const int fd = ::open(p.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  File guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!accept(st.st_mode)) return std::unexpected(kNotRegular);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  (void)guard.release();
  return Opened{fd, st};
}

bool regular_only(mode_t m) { return S_ISREG(m); }
// Writing in place also serves devices and a pipe that has a reader (opening one without a reader
// fails with ENXIO rather than waiting for one).
bool writable_in_place(mode_t m) { return !S_ISSOCK(m); }

std::string open_error_text(int err) {
  return err == kNotRegular ? std::string("not a regular file") : os_error_text(err);
}

// Reads from `offset` until end of file, or until `limit` bytes are read. Errno on failure.
std::expected<std::string, int> read_range(int fd, const struct stat& st, std::uint64_t offset,
                                           std::optional<std::uint64_t> limit) {
  std::string data;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > offset) data.reserve(static_cast<std::size_t>(std::min(size - offset, limit.value_or(size - offset))));
  std::array<char, 65536> buf;
  std::uint64_t pos = offset;
  for (;;) {
    std::size_t want = buf.size();
    if (limit) {
      const std::uint64_t left = *limit - data.size();
      if (left == 0) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(left, want));
    }
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
    pos += static_cast<std::uint64_t>(n);
  }
  return data;
}

// A regular file's bytes from `offset`, at most `limit` of them; the error text on failure. Nothing
// but a regular file is read: a device or a pipe has no end to read to (or blocks).
Result<std::string> read_file_range(const std::filesystem::path& p, std::uint64_t offset,
                                    std::optional<std::uint64_t> limit) {
  auto opened = open_checked(p, O_RDONLY, regular_only);
  if (!opened) return std::unexpected(open_error_text(opened.error()));
  File fd(opened->fd);
  // Beyond what an offset can address there is nothing to read.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::string();
  try {
    auto data = read_range(fd.fd(), opened->st, offset, limit);
    if (!data) return std::unexpected(os_error_text(data.error()));
    return std::move(*data);
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_text(ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(os_error_text(EFBIG));
  }
}

// The errno of a failed write or close (0 when it went through).
int os_errno(const gax_base::Result<>& r) { return r ? 0 : r.error().os_errno; }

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

// Truncates and writes the existing file itself: its permissions, owner, links and the directory's
// permissions all stay as they are, and the system refuses what the caller may not write.
Result<void> write_in_place(const std::filesystem::path& shown, const std::filesystem::path& target,
                            std::string_view data) {
  auto opened = open_checked(target, O_WRONLY | O_CREAT | O_TRUNC, writable_in_place);
  if (!opened) {
    struct stat st {};
    if (opened.error() == ENXIO && ::stat(target.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      return std::unexpected("failed to write file '" + path_text(shown) + "': it is a pipe that no process reads");
    }
    return std::unexpected("failed to write file '" + path_text(shown) + "': " + open_error_text(opened.error()));
  }
  File fd(opened->fd);
  if (int err = os_errno(fd.write_all(data))) return std::unexpected(write_error(shown, err));
  if (int err = os_errno(fd.close_checked())) return std::unexpected(write_error(shown, err));
  return {};
}

ReplaceFacts replace_facts(const std::filesystem::path& target, const struct stat& st) {
  ReplaceFacts f;
  f.file_writable = ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
  f.owned = st.st_uid == ::geteuid();
  f.links = static_cast<std::uint64_t>(st.st_nlink);
  const auto dir = target.parent_path();
  f.dir_writable = ::faccessat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  return f;
}

// Writes a new file beside the target and renames it over the target. `existing` is the replaced
// file's status (nullptr for a new file). nullopt: the replacement could not keep the file's group,
// so the caller writes in place instead.
std::optional<Result<void>> write_by_rename(const std::filesystem::path& shown, const std::filesystem::path& target,
                                            const struct stat* existing, std::string_view data) {
  const auto dir = target.parent_path();
  std::string stem = target.filename().native();
  if (stem.size() > 200) stem.resize(200);  // keep the temporary name under NAME_MAX
  File fd;
  std::filesystem::path temp;
  for (int attempt = 0; !fd.is_open(); ++attempt) {
    char suffix[17];
    const auto r = gax_base::random_u64();
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
    temp = dir / ("." + stem + ".tmp-" + suffix);
    fd = File(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.is_open() && (errno != EEXIST || attempt >= 8)) return std::unexpected(write_error(shown, errno));
  }
  auto fail = [&](int err) -> Result<void> {
    fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(write_error(shown, err));
  };
  if (existing) {
    // The replaced file's group (a set-group-id directory or a chgrp) and permissions carry over;
    // a group the caller cannot give it means writing in place.
    if (existing->st_gid != ::getegid() && ::fchown(fd.fd(), static_cast<uid_t>(-1), existing->st_gid) != 0) {
      fd.close();
      ::unlink(temp.c_str());
      return std::nullopt;
    }
    if (::fchmod(fd.fd(), existing->st_mode & 07777) != 0) return fail(errno);
  }
  if (int err = os_errno(fd.write_all(data))) return fail(err);
  if (::fsync(fd.fd()) != 0) return fail(errno);
  if (int err = os_errno(fd.close_checked())) {
    ::unlink(temp.c_str());
    return std::unexpected(write_error(shown, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(write_error(shown, err));
  }
  File dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.is_open()) (void)::fsync(dfd.fd());
  return Result<void>{};
}

Result<void> replace_file(const std::filesystem::path& shown, std::string_view data) {
  auto target = final_target(shown);
  if (!target) return std::unexpected("failed to write file '" + path_text(shown) + "': " + target.error());
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(write_error(shown, errno));
    // A new file appears whole or not at all.
    if (auto done = write_by_rename(shown, *target, nullptr, data)) return *done;
    return write_in_place(shown, *target, data);
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(write_error(shown, EISDIR));
  if (S_ISREG(st.st_mode) && replace_by_rename(replace_facts(*target, st))) {
    if (auto done = write_by_rename(shown, *target, &st, data)) return *done;
  }
  return write_in_place(shown, *target, data);
}

}  // namespace

bool replace_by_rename(const ReplaceFacts& f) { return f.file_writable && f.owned && f.links == 1 && f.dir_writable; }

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

LocalSubstrate::LocalSubstrate(std::shared_ptr<gax_services::ProcessSpawner> processes)
    : processes_(std::move(processes)) {}

std::string LocalSubstrate::name() const { return "local"; }
bool LocalSubstrate::is_local() const { return true; }

std::string LocalSubstrate::display_path(std::string_view path) const {
  auto resolved = resolve_path(path);
  return resolved ? path_text(*resolved) : std::string(path);
}

Result<std::string> LocalSubstrate::read_text_sync(std::string_view path) {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto data = read_file_range(*resolved, 0, std::nullopt);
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
  // Only the asked-for range is read.
  auto data = read_file_range(*resolved, offset.value_or(0), limit);
  if (!data) co_return std::unexpected(read_error(*resolved, data.error()));
  co_return Bytes(data->begin(), data->end());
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
  spec.output_limit = kCommandOutputLimit;

  // Zero means no limit to the spawner's run; so does a deadline too far away to represent.
  std::chrono::milliseconds limit{0};
  if (timeout_secs && *timeout_secs > 0) {
    const double ms = std::ceil(*timeout_secs * 1000.0);
    if (ms < static_cast<double>(std::chrono::milliseconds::max().count() / 4))
      limit = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  if (!processes_) co_return std::unexpected(std::string("failed to run command: no process spawner"));
  auto out = co_await processes_->run(std::move(spec), limit, kCommandKillGrace);
  if (!out) co_return std::unexpected("failed to run command: " + out.error());
  if (out->timed_out) co_return std::unexpected("command timed out after " + format_seconds(*timeout_secs) + "s");
  SubstrateCommandOutput result;
  result.stdout_text = utf8_lossy(out->out);
  result.stderr_text = utf8_lossy(out->err);
  result.exit_code = out->status.code ? static_cast<std::int32_t>(*out->status.code) : -1;
  result.stdout_cut = out->out_cut;
  result.stderr_cut = out->err_cut;
  co_return result;
}

}  // namespace gax_engine::substrate
