#include "gax_base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "gax_base/unicode.hpp"

namespace gax_base {
namespace {

// How much one read call asks for: the step at which a stop request is seen.
constexpr std::size_t kRegularReadChunk = 64 * 1024;

std::string shown_path(const std::filesystem::path& path) { return excerpt(path.native()); }

OsError not_regular(const std::filesystem::path& path) {
  return OsError::invalid_input("not a regular file: " + shown_path(path));
}

}  // namespace

OsResult<std::optional<File>> open_regular_file(const std::filesystem::path& path, bool follow_links) {
  // Looked at before the open too, so that a device is refused without being opened at all.
  struct stat before {};
  if ((follow_links ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<File>{};
    return std::unexpected(OsError::from_errno(err));
  }
  // A link not to be followed fails as the open itself would (ELOOP).
  if (S_ISLNK(before.st_mode)) return std::unexpected(OsError::from_errno(ELOOP));
  if (!S_ISREG(before.st_mode)) return std::unexpected(not_regular(path));
  // O_NONBLOCK: a FIFO put under the name since the look above must not hang the open (the
  // check below refuses it).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<File>{};
    return std::unexpected(OsError::from_errno(err));
  }
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  return std::optional<File>(std::move(file));
}

OsResult<std::string> read_regular_bytes(const File& file, const std::filesystem::path& path,
                                         const RegularFileRead& how, std::uint64_t offset) {
  auto too_large = [&] {
    return OsError::invalid_input("too large to read: " + shown_path(path) + " holds more than " +
                                  std::to_string(how.max_bytes) + " bytes");
  };
  std::string out;
  // The size is only a hint (a file of /proc says 0, a growing log says less than it will hold):
  // the reads below run to the end of the file and count what they got.
  struct stat st {};
  if (::fstat(file.fd(), &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t rest = size > offset ? size - offset : 0;
    if (rest > how.max_bytes) return std::unexpected(too_large());
    out.reserve(static_cast<std::size_t>(rest));
  }
  std::uint64_t at = offset;
  for (;;) {
    if (how.stop.stop_requested()) return std::unexpected(OsError::other("read stopped: " + shown_path(path)));
    // One byte past the cap is asked for, so that a file that grew past it is seen.
    const std::uint64_t room = how.max_bytes - std::min<std::uint64_t>(how.max_bytes, out.size());
    const std::size_t want = room >= kRegularReadChunk ? kRegularReadChunk : static_cast<std::size_t>(room + 1);
    const std::size_t old = out.size();
    out.resize(old + want);
    const ssize_t n = ::pread(file.fd(), out.data() + old, want, static_cast<off_t>(at));
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) return out;
    if (out.size() > how.max_bytes) return std::unexpected(too_large());
    at += static_cast<std::uint64_t>(n);
  }
}

OsResult<std::size_t> read_regular_at(const File& file, const std::filesystem::path& path, const RegularFileRead& how,
                                      std::uint64_t offset, std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    if (how.stop.stop_requested()) return std::unexpected(OsError::other("read stopped: " + shown_path(path)));
    const std::size_t want = std::min(kRegularReadChunk, into.size() - got);
    const ssize_t n = ::pread(file.fd(), into.data() + got, want, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

OsResult<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, const RegularFileRead& how) {
  auto file = open_regular_file(path, how.follow_links);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::optional<std::string>{};
  auto bytes = read_regular_bytes(**file, path, how);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace gax_base
