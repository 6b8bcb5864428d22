#include "gax_base/private_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_base/random.hpp"

namespace gax_base {
namespace {

constexpr std::string_view kParentTraversal = "owner-private paths cannot contain parent traversal";
constexpr std::string_view kComponentNul = "path component contains NUL";
constexpr std::string_view kRefuseRoot = "refusing to harden a filesystem root or current directory";
constexpr std::string_view kNoFileName = "private file path has no file name";
constexpr std::string_view kFileNameNul = "file name contains NUL";
constexpr std::string_view kDirNoFileName = "private directory path has no file name";
constexpr std::string_view kDirNameNul = "directory name contains NUL";
constexpr std::string_view kTwoParents = "private atomic replacement requires one lexical parent directory";
constexpr std::string_view kTempNoName = "temp has no name";
constexpr std::string_view kTempNameNul = "temp name contains NUL";
constexpr std::string_view kDestNoName = "destination has no name";
constexpr std::string_view kDestNameNul = "destination name contains NUL";
constexpr std::string_view kNotDirectory = "private path component is not a directory";
constexpr std::string_view kDirNotOwned = "private directory is not owned by the effective user";
constexpr std::string_view kDirChanged = "private directory changed while it was hardened";
constexpr std::string_view kDirNotPrivate =
    "private directory must be current-user owned and writable by no other user";
constexpr std::string_view kDirShared = "private directory is writable by other users";
constexpr std::string_view kFileShared = "private file is writable by other users";
constexpr std::string_view kDirPathChanged = "private directory path changed during descriptor validation";
constexpr std::string_view kFileNotPrivate = "private file must be a current-user, single-link regular file";
constexpr std::string_view kFileChanged = "private file changed while it was hardened";
constexpr std::string_view kFilePathChanged = "private file path changed during descriptor validation";
constexpr std::string_view kFileReplacedWhileOpen = "private file was replaced or removed while it was open";
constexpr std::string_view kChainMismatch = "private directory hierarchy does not match its component chain";
constexpr std::string_view kChainEmpty = "private directory hierarchy is empty";
constexpr std::string_view kInjected = "injected private-path parent directory sync failure";

OsError make(OsErrorKind kind, std::string_view text) { return OsError{kind, 0, std::string(text)}; }
OsError invalid(std::string_view text) { return make(OsErrorKind::invalid_input, text); }
OsError denied(std::string_view text) { return make(OsErrorKind::permission_denied, text); }
OsError last_os_error() { return OsError::last(); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<struct stat> fstat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  return st;
}

// Looks a name up in a directory without following a symbolic link.
Result<struct stat> lstat_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
  return st;
}

Result<> fsync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(last_os_error());
  return {};
}

// A lexical path: absolute or relative, with its names; "." dropped, ".." kept (and refused
// wherever a walk meets it).
struct Lexical {
  bool absolute = false;
  std::vector<std::string> names;

  bool operator==(const Lexical&) const = default;
  bool is_current_dir() const { return !absolute && names.empty(); }
  std::optional<std::string> file_name() const {
    if (names.empty() || names.back() == "..") return std::nullopt;
    return names.back();
  }
  // The parent directory; "." for a path without names.
  Lexical parent() const {
    if (names.empty()) return Lexical{};
    Lexical p{absolute, names};
    p.names.pop_back();
    return p;
  }
};

Lexical split(const std::filesystem::path& path) {
  const std::string& s = path.native();
  Lexical out;
  out.absolute = !s.empty() && s.front() == '/';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = std::min(s.find('/', i), s.size());
    std::string name = s.substr(i, j - i);
    if (!name.empty() && name != ".") out.names.push_back(std::move(name));
    i = j + 1;
  }
  return out;
}

// A directory only the effective user can change: its own, writable by no group or other user.
// (Its read and search bits are the owner's choice; the files in it are 0600.)
bool owner_private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens a directory entry as a directory, never through a symbolic link.
Result<File> open_dir_at(int dirfd, const std::string& name) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return File(fd);
  const int err = errno;
  if (err == ENOTDIR) {
    // Linux reports a symbolic link opened this way as "not a directory"; say which it was.
    auto st = lstat_at(dirfd, name);
    if (st && S_ISLNK(st->st_mode)) return std::unexpected(OsError::from_errno(ELOOP));
    if (st && !S_ISDIR(st->st_mode)) return std::unexpected(denied(kNotDirectory));
  }
  return std::unexpected(OsError::from_errno(err));
}

// How a directory met on a walk is checked.
enum class DirCheck {
  none,     // only that it is a directory
  verify,   // an existing one that must be the effective user's and writable by no one else;
            // its mode is never changed: it is not ours to change
  created,  // made by this walk: set to exactly 0700 (the umask may have taken bits away)
};

// Checks a directory met on a walk and returns its identity (a descriptor's never changes).
Result<Identity> check_dir(const File& dir, DirCheck check) {
  auto st = fstat_fd(dir.fd());
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return std::unexpected(denied(kNotDirectory));
  if (check == DirCheck::none) return identity_of(*st);
  if (st->st_uid != ::geteuid()) return std::unexpected(denied(kDirNotOwned));
  if (check == DirCheck::verify) {
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(denied(kDirShared));
    return identity_of(*st);
  }
  if (::fchmod(dir.fd(), 0700) != 0) return std::unexpected(last_os_error());
  auto again = fstat_fd(dir.fd());
  if (!again) return std::unexpected(again.error());
  if (!S_ISDIR(again->st_mode) || (again->st_mode & 0777) != 0700 || identity_of(*again) != identity_of(*st) ||
      again->st_uid != st->st_uid) {
    return std::unexpected(denied(kDirChanged));
  }
  return identity_of(*st);
}

// The name in `parent` must still be the directory whose descriptor has identity `held`.
Result<> check_dir_name(const File& parent, const std::string& name, const Identity& held) {
  if (has_nul(name)) return std::unexpected(invalid(kComponentNul));
  auto st = lstat_at(parent.fd(), name);
  if (!st || !S_ISDIR(st->st_mode) || identity_of(*st) != held) {
    return std::unexpected(denied(kDirPathChanged));
  }
  return {};
}

// A walked directory: the descriptors from the start ("/" or ".") down to it, with the names that
// led from each to the next. Holding the whole chain lets a later re-check compare every name with
// the descriptor it named, without opening the path from "/" again.
struct WalkedDir {
  std::vector<File> chain;
  std::vector<Identity> ids;  // of chain[1..]: what each name gave
  std::vector<std::string> names;
  const File& dir() const { return chain.back(); }
};

// Every name along the held chain must still name the directory it gave.
Result<> recheck_chain(const WalkedDir& walked) {
  if (walked.chain.empty()) return std::unexpected(make(OsErrorKind::other, kChainEmpty));
  if (walked.chain.size() != walked.names.size() + 1 || walked.ids.size() != walked.names.size()) {
    return std::unexpected(make(OsErrorKind::other, kChainMismatch));
  }
  for (std::size_t i = 0; i < walked.names.size(); ++i) {
    if (auto r = check_dir_name(walked.chain[i], walked.names[i], walked.ids[i]); !r) return r;
  }
  return {};
}

Result<WalkedDir> walk_chain(const Lexical& path, bool create, bool harden,
                             PrivatePathDurabilityFailureInjector* injector) {
  for (const auto& name : path.names) {
    if (name == "..") return std::unexpected(invalid(kParentTraversal));
  }
  const int base = ::open(path.absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return std::unexpected(last_os_error());
  WalkedDir out;
  out.chain.reserve(path.names.size() + 1);
  out.chain.emplace_back(base);
  out.ids.reserve(path.names.size());
  out.names.reserve(path.names.size());

  for (std::size_t i = 0; i < path.names.size(); ++i) {
    const std::string& name = path.names[i];
    if (has_nul(name)) return std::unexpected(invalid(kComponentNul));
    const File& parent = out.chain.back();
    bool created = false;
    // Made just now, here or by someone else meanwhile (whose sync of the parent may be still to
    // come): the parent is synced.
    bool new_entry = false;
    auto dir = open_dir_at(parent.fd(), name);
    if (!dir && dir.error().is_not_found() && create) {
      if (::mkdirat(parent.fd(), name.c_str(), 0700) == 0) {
        created = true;
      } else if (errno != EEXIST) {  // made by someone else meanwhile: accepted
        return std::unexpected(last_os_error());
      }
      new_entry = true;
      dir = open_dir_at(parent.fd(), name);
    }
    if (!dir) return std::unexpected(dir.error());

    const bool last = i + 1 == path.names.size();
    const DirCheck check = created ? DirCheck::created : (harden && last) ? DirCheck::verify : DirCheck::none;
    auto id = check_dir(*dir, check);
    if (!id) return std::unexpected(id.error());

    // Only a new entry needs its parent synced; a directory that was already there is as durable
    // as it will get from here.
    if (new_entry) {
      if (injector != nullptr) {
        if (auto r = injector->check(); !r) return std::unexpected(r.error());
      }
      if (auto r = fsync_fd(parent.fd()); !r) return std::unexpected(r.error());
      if (auto r = check_dir_name(parent, name, *id); !r) return std::unexpected(r.error());
    }

    out.chain.push_back(std::move(*dir));
    out.ids.push_back(*id);
    out.names.push_back(name);
  }

  if (harden && out.names.empty()) return std::unexpected(invalid(kRefuseRoot));
  // Every name, compared once the whole chain is held, must still name the descriptor it gave.
  if (auto r = recheck_chain(out); !r) return std::unexpected(r.error());
  return out;
}

Result<File> walk(const Lexical& path, bool create, bool harden, PrivatePathDurabilityFailureInjector* injector) {
  auto walked = walk_chain(path, create, harden, injector);
  if (!walked) return std::unexpected(walked.error());
  return std::move(walked->chain.back());
}

// A walked directory that is not the current directory must be owner-private and still be what
// its path names: every name along the held chain is compared with the descriptor it gave.
Result<> recheck_dir_path(const WalkedDir& walked) {
  auto st = fstat_fd(walked.dir().fd());
  if (!st) return std::unexpected(st.error());
  if (!owner_private_dir(*st)) return std::unexpected(denied(kDirNotPrivate));
  if (walked.names.empty()) return std::unexpected(invalid(kDirNoFileName));
  if (has_nul(walked.names.back())) return std::unexpected(invalid(kDirNameNul));
  if (auto r = recheck_chain(walked); !r) return std::unexpected(denied(kDirPathChanged));
  return {};
}

// The name in `dir` must be the regular file `file`. A missing name is the system's error.
Result<> check_file_name(const File& dir, const std::string& name, const File& file) {
  auto held = fstat_fd(file.fd());
  if (!held) return std::unexpected(held.error());
  auto st = lstat_at(dir.fd(), name);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || identity_of(*st) != identity_of(*held)) {
    return std::unexpected(denied(kFilePathChanged));
  }
  return {};
}

struct Named {
  Lexical parent;
  std::string name;
};

Result<Named> file_name_of(const Lexical& path, std::string_view no_name, std::string_view nul) {
  auto name = path.file_name();
  if (!name) return std::unexpected(invalid(no_name));
  if (has_nul(*name)) return std::unexpected(invalid(nul));
  return Named{path.parent(), std::move(*name)};
}

enum class OpenMode { create, append };

Result<File> open_private(const std::filesystem::path& path, OpenMode mode,
                          PrivatePathDurabilityFailureInjector* injector) {
  auto named = file_name_of(split(path), kNoFileName, kFileNameNul);
  if (!named) return std::unexpected(named.error());
  const bool cur = named->parent.is_current_dir();
  // The walk ends by comparing every name on the way with the descriptor it gave, and checks the
  // last directory (made 0700 or found owner-private): nothing to re-check before the open.
  auto walked = walk_chain(named->parent, true, !cur, injector);
  if (!walked) return std::unexpected(walked.error());
  const File& dir = walked->dir();

  const char* name = named->name.c_str();
  bool new_entry = false;
  int fd = -1;
  if (mode == OpenMode::create) {
    fd = ::openat(dir.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_os_error());
    new_entry = true;
  } else {
    constexpr int kAppend = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    fd = ::openat(dir.fd(), name, kAppend);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(dir.fd(), name, kAppend | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        new_entry = true;
      } else if (errno == EEXIST) {  // another creator won the race, and may not have synced yet
        fd = ::openat(dir.fd(), name, kAppend);
        new_entry = true;
      }
    }
    if (fd < 0) return std::unexpected(last_os_error());
  }
  File file(fd);

  if (auto r = revalidate_private_file(file); !r) return std::unexpected(r.error());
  if (auto r = check_file_name(dir, named->name, file); !r) return std::unexpected(r.error());
  if (!cur) {
    if (auto r = recheck_dir_path(*walked); !r) return std::unexpected(r.error());
  }
  // The directory is synced only for a new entry that must outlive a crash under its own name: a
  // file opened for appending that was just made. A file made exclusively is the temporary of a
  // replacement, whose rename syncs the directory; an existing file's entry is already there.
  if (!new_entry || mode == OpenMode::create) return file;
  if (injector != nullptr) {
    if (auto r = injector->check(); !r) return std::unexpected(r.error());
  }
  if (auto r = fsync_fd(dir.fd()); !r) return std::unexpected(r.error());
  if (auto r = check_file_name(dir, named->name, file); !r) return std::unexpected(r.error());
  if (!cur) {
    if (auto r = recheck_dir_path(*walked); !r) return std::unexpected(r.error());
  }
  return file;
}

// Opens a file read-only without following a link; O_NONBLOCK keeps a FIFO planted under the
// name from blocking the open (the check that follows refuses it).
Result<File> open_file_readonly_at(const File& dir, const std::string& name) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd);
}

}  // namespace

// ---- File ----

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // EINTR on Linux still closes the descriptor: never retry
    fd_ = -1;
  }
}

Result<> File::close_checked() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<> File::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> File::read(std::span<char> buf) const {
  while (true) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

Result<std::string> File::read_all() const {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

Result<> File::sync() const { return fsync_fd(fd_); }

Result<std::uint64_t> File::size() const {
  auto st = fstat_fd(fd_);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

Result<> File::truncate(std::uint64_t length) const {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return std::unexpected(last_os_error());
  return {};
}

Result<Identity> File::identity() const {
  auto st = fstat_fd(fd_);
  if (!st) return std::unexpected(st.error());
  return identity_of(*st);
}

// ---- Failure injector ----

Result<> PrivatePathDurabilityFailureInjector::check() {
  std::lock_guard lock(mu_);
  if (remaining_ == 0) return {};
  --remaining_;
  return std::unexpected(make(OsErrorKind::other, kInjected));
}

std::size_t PrivatePathDurabilityFailureInjector::remaining() const {
  std::lock_guard lock(mu_);
  return remaining_;
}

// ---- Operations ----

Result<File> unix_walk_directory(const std::filesystem::path& path, bool create, bool harden) {
  return walk(split(path), create, harden, nullptr);
}

Result<File> unix_walk_directory_with_failure_injector(const std::filesystem::path& path, bool create, bool harden,
                                                       PrivatePathDurabilityFailureInjector* injector) {
  return walk(split(path), create, harden, injector);
}

Result<File> create_private_file(const std::filesystem::path& path) {
  return open_private(path, OpenMode::create, nullptr);
}

Result<File> open_private_append(const std::filesystem::path& path) {
  return open_private(path, OpenMode::append, nullptr);
}

Result<File> open_private_append_with_failure_injector(const std::filesystem::path& path,
                                                       PrivatePathDurabilityFailureInjector* injector) {
  return open_private(path, OpenMode::append, injector);
}

Result<> revalidate_private_file(const File& file) {
  auto st = fstat_fd(file.fd());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || st->st_uid != ::geteuid()) {
    return std::unexpected(denied(kFileNotPrivate));
  }
  if (::fchmod(file.fd(), 0600) != 0) return std::unexpected(last_os_error());
  auto again = fstat_fd(file.fd());
  if (!again) return std::unexpected(again.error());
  if (!S_ISREG(again->st_mode) || (again->st_mode & 0777) != 0600 || again->st_nlink != 1 ||
      identity_of(*again) != identity_of(*st) || again->st_uid != st->st_uid) {
    return std::unexpected(denied(kFileChanged));
  }
  return {};
}

Result<> revalidate_private_path(const std::filesystem::path& path, const File& file) {
  if (auto r = revalidate_private_file(file); !r) return r;
  auto named = file_name_of(split(path), kNoFileName, kFileNameNul);
  if (!named) return std::unexpected(named.error());
  auto dir = walk(named->parent, false, false, nullptr);
  if (!dir) return std::unexpected(dir.error());
  return check_file_name(*dir, named->name, file);
}

Result<> check_private_file(const File& file) {
  auto st = fstat_fd(file.fd());
  if (!st) return std::unexpected(st.error());
  // No link left: the name was renamed over or removed since the open, which says nothing about
  // whether the file is private.
  if (S_ISREG(st->st_mode) && st->st_nlink == 0 && st->st_uid == ::geteuid()) {
    return std::unexpected(denied(kFileReplacedWhileOpen));
  }
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || st->st_uid != ::geteuid()) {
    return std::unexpected(denied(kFileNotPrivate));
  }
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(denied(kFileShared));
  return {};
}

bool is_replaced_while_open(const OsError& error) {
  return error.kind == OsErrorKind::permission_denied &&
         (error.text == kFileReplacedWhileOpen || error.text == kFilePathChanged);
}

Result<> check_private_path(const std::filesystem::path& path, const File& file) {
  if (auto r = check_private_file(file); !r) return r;
  auto named = file_name_of(split(path), kNoFileName, kFileNameNul);
  if (!named) return std::unexpected(named.error());
  auto dir = walk(named->parent, false, false, nullptr);
  if (!dir) return std::unexpected(dir.error());
  return check_file_name(*dir, named->name, file);
}

namespace {

// A temporary of an atomic write: "." + at most 100 bytes of the file's name + ".tmp-" + 16
// lower-case hexadecimal digits.
constexpr std::size_t kAtomicTempNameKept = 100;
constexpr std::string_view kAtomicTempInfix = ".tmp-";
constexpr std::size_t kAtomicTempNonceDigits = 16;

std::string atomic_temp_prefix(std::string_view file_name) {
  std::string out = ".";
  out += file_name.substr(0, kAtomicTempNameKept);
  out += kAtomicTempInfix;
  return out;
}

bool is_atomic_temp_of(std::string_view candidate, std::string_view prefix) {
  if (candidate.size() != prefix.size() + kAtomicTempNonceDigits || !candidate.starts_with(prefix)) return false;
  for (const char c : candidate.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes one left temporary through its directory's descriptor: only a regular file of the
// effective user, last changed before `older_than`, that no writer holds locked, and only while
// the name still names the very file that was checked and locked.
void remove_if_abandoned(const File& dir, const std::string& name, std::chrono::system_clock::time_point older_than) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  File file(fd);
  auto st = fstat_fd(file.fd());
  if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid()) return;
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  if (changed >= older_than) return;
  // A writer holds its temporary locked until it has renamed it: a lock taken here means the
  // writer is gone.
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return;
  auto named = lstat_at(dir.fd(), name);
  if (!named || identity_of(*named) != identity_of(*st)) return;
  (void)::unlinkat(dir.fd(), name.c_str(), 0);
}

}  // namespace

std::string atomic_temp_name(std::string_view file_name) {
  std::uint8_t nonce[kAtomicTempNonceDigits / 2];
  fill_random(nonce);
  return atomic_temp_prefix(file_name) + hex_lower(std::span<const std::uint8_t>(nonce));
}

Result<> hold_atomic_temp(int temp_fd) {
  // The file was just made by its writer alone: the lock is free.
  if (::flock(temp_fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_os_error());
  return {};
}

void remove_abandoned_atomic_temps(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  auto named = file_name_of(split(path), kNoFileName, kFileNameNul);
  if (!named) return;
  auto dir = walk(named->parent, false, false, nullptr);
  if (!dir) return;
  remove_abandoned_atomic_temps_in(*dir, named->name, now);
}

void remove_abandoned_atomic_temps_in(const File& dir_file, std::string_view file_name,
                                      std::chrono::system_clock::time_point now) {
  const File* dir = &dir_file;
  const int fd = ::openat(dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  const std::string prefix = atomic_temp_prefix(file_name);
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(listing)) {
    if (is_atomic_temp_of(e->d_name, prefix)) candidates.emplace_back(e->d_name);
  }
  ::closedir(listing);
  for (const auto& name : candidates) remove_if_abandoned(*dir, name, now - kAbandonedAtomicTempAge);
}

Result<> atomic_replace_private_file(const std::filesystem::path& temp, const std::filesystem::path& destination) {
  const Lexical temp_path = split(temp), dest_path = split(destination);
  const Lexical parent = temp_path.parent();
  if (parent != dest_path.parent()) return std::unexpected(invalid(kTwoParents));
  const bool cur = parent.is_current_dir();

  auto walked = walk_chain(parent, false, !cur, nullptr);
  if (!walked) return std::unexpected(walked.error());
  const File& dir = walked->dir();
  auto temp_named = file_name_of(temp_path, kTempNoName, kTempNameNul);
  if (!temp_named) return std::unexpected(temp_named.error());
  auto dest_named = file_name_of(dest_path, kDestNoName, kDestNameNul);
  if (!dest_named) return std::unexpected(dest_named.error());
  const std::string& temp_name = temp_named->name;
  const std::string& dest_name = dest_named->name;

  auto temp_file = open_file_readonly_at(dir, temp_name);
  if (!temp_file) return std::unexpected(temp_file.error());
  if (auto r = revalidate_private_file(*temp_file); !r) return r;
  if (auto r = check_file_name(dir, temp_name, *temp_file); !r) return r;
  if (!cur) {
    if (auto r = recheck_dir_path(*walked); !r) return r;
  }

  if (::renameat(dir.fd(), temp_name.c_str(), dir.fd(), dest_name.c_str()) != 0) {
    return std::unexpected(last_os_error());
  }

  // The file is published, checked as it was just before (a rename changes neither its mode nor
  // its owner). Its name is not looked at again: another writer may already have replaced it in
  // turn (that writer's rename, not a failure of this one). The directory is synced whatever
  // comes next.
  if (auto r = fsync_fd(dir.fd()); !r) return r;
  if (!cur) {
    if (auto r = recheck_dir_path(*walked); !r) return r;
  }
  return {};
}

Result<bool> publish_private_file_once(const File& dir, std::string_view name, std::string_view bytes) {
  const std::string target(name);
  const std::string temp = atomic_temp_name(name);
  const int fd = ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_os_error().with_prefix("creating its temporary: "));
  File file(fd);
  // The temporary goes whatever happens: once linked, the file lives on under its own name.
  struct RemoveTemp {
    const File& dir;
    const std::string& name;
    ~RemoveTemp() { (void)::unlinkat(dir.fd(), name.c_str(), 0); }
  } remove_temp{dir, temp};
  if (::fchmod(file.fd(), 0600) != 0) return std::unexpected(last_os_error().with_prefix("creating its temporary: "));
  if (auto w = file.write_all(bytes); !w) return std::unexpected(w.error().with_prefix("writing: "));
  if (auto s = file.sync(); !s) return std::unexpected(s.error().with_prefix("syncing: "));
  // A link, unlike a rename, never replaces a file that is already there.
  bool published = true;
  if (::linkat(dir.fd(), temp.c_str(), dir.fd(), target.c_str(), 0) != 0) {
    if (errno != EEXIST) return std::unexpected(last_os_error().with_prefix("linking: "));
    published = false;
  }
  (void)::unlinkat(dir.fd(), temp.c_str(), 0);
  if (auto s = fsync_fd(dir.fd()); !s) return std::unexpected(s.error().with_prefix("syncing its directory: "));
  return published;
}

// ---- AtomicWriteDir ----

struct AtomicWriteDir::Impl {
  Lexical parent;
  std::string name;
  bool cur = false;
  WalkedDir walked;
  std::optional<Identity> created;  // of the temporary made by create_temp
  std::string dir_path;             // the lexical parent as a path, for the check after the rename

  const File& dir() const { return walked.dir(); }
};

AtomicWriteDir::AtomicWriteDir(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AtomicWriteDir::AtomicWriteDir(AtomicWriteDir&&) noexcept = default;
AtomicWriteDir& AtomicWriteDir::operator=(AtomicWriteDir&&) noexcept = default;
AtomicWriteDir::~AtomicWriteDir() = default;

Result<AtomicWriteDir> AtomicWriteDir::open(const std::filesystem::path& file_path) {
  auto named = file_name_of(split(file_path), kNoFileName, kFileNameNul);
  if (!named) return std::unexpected(named.error());
  auto impl = std::make_unique<Impl>();
  impl->parent = std::move(named->parent);
  impl->name = std::move(named->name);
  impl->cur = impl->parent.is_current_dir();
  // The same walk an exclusive create makes: missing directories made 0700, the last one
  // owner-private, every name compared with the descriptor it gave once the chain is held.
  auto walked = walk_chain(impl->parent, true, !impl->cur, nullptr);
  if (!walked) return std::unexpected(walked.error());
  impl->walked = std::move(*walked);
  if (!impl->cur) {
    impl->dir_path = impl->parent.absolute ? "/" : "";
    for (std::size_t i = 0; i < impl->parent.names.size(); ++i) {
      if (i != 0) impl->dir_path += '/';
      impl->dir_path += impl->parent.names[i];
    }
  }
  return AtomicWriteDir(std::move(impl));
}

const std::string& AtomicWriteDir::file_name() const { return impl_->name; }

bool AtomicWriteDir::holds(const std::filesystem::path& path) const {
  const Lexical p = split(path);
  return p.file_name().has_value() && p.parent() == impl_->parent;
}

void AtomicWriteDir::remove_abandoned_temps(std::chrono::system_clock::time_point now) const {
  const int fd = impl_->dir().fd();
  // The held descriptor is read directly: its offset is used by nothing else.
  if (::lseek(fd, 0, SEEK_SET) != 0) return;
  const std::string prefix = atomic_temp_prefix(impl_->name);
  std::vector<std::string> candidates;
  alignas(dirent64) char buf[8192];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      if (is_atomic_temp_of(e->d_name, prefix)) candidates.emplace_back(e->d_name);
      off += e->d_reclen;
    }
  }
  for (const auto& name : candidates) remove_if_abandoned(impl_->dir(), name, now - kAbandonedAtomicTempAge);
}

Result<File> AtomicWriteDir::create_temp(const std::filesystem::path& temp) {
  if (!holds(temp)) return std::unexpected(invalid(kTwoParents));
  const std::string name = *split(temp).file_name();
  if (has_nul(name)) return std::unexpected(invalid(kFileNameNul));
  const int fd = ::openat(impl_->dir().fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  File file(fd);
  auto st = fstat_fd(file.fd());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || st->st_uid != ::geteuid()) {
    return std::unexpected(denied(kFileNotPrivate));
  }
  // The umask may have taken bits away: reset and check again.
  if ((st->st_mode & 07777) != 0600) {
    if (auto r = revalidate_private_file(file); !r) return std::unexpected(r.error());
  }
  impl_->created = identity_of(*st);
  return file;
}

Result<> AtomicWriteDir::replace(const std::filesystem::path& temp, const std::filesystem::path& destination) {
  // A temporary this directory did not make is checked the way any replacement is.
  if (!impl_->created || !holds(temp) || !holds(destination)) return atomic_replace_private_file(temp, destination);
  const std::string temp_name = *split(temp).file_name();
  const std::string dest_name = *split(destination).file_name();
  if (has_nul(temp_name)) return std::unexpected(invalid(kTempNameNul));
  if (has_nul(dest_name)) return std::unexpected(invalid(kDestNameNul));
  const File& dir = impl_->dir();

  // The name must still be the file made here: anything put in its place since, even a file of
  // the same user, is refused. Its own state (one link, the user's, 0600) is what lstat reports.
  auto st = lstat_at(dir.fd(), temp_name);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || identity_of(*st) != *impl_->created) return std::unexpected(denied(kFilePathChanged));
  if (st->st_nlink != 1 || st->st_uid != ::geteuid()) return std::unexpected(denied(kFileNotPrivate));
  if ((st->st_mode & 07777) != 0600) {
    // Someone changed its mode: reset it through a descriptor of that very file.
    auto again = open_file_readonly_at(dir, temp_name);
    if (!again) return std::unexpected(again.error());
    if (auto r = revalidate_private_file(*again); !r) return r;
    if (auto r = check_file_name(dir, temp_name, *again); !r) return r;
    auto id = again->identity();
    if (!id) return std::unexpected(id.error());
    if (*id != *impl_->created) return std::unexpected(denied(kFilePathChanged));
  }

  if (::renameat(dir.fd(), temp_name.c_str(), dir.fd(), dest_name.c_str()) != 0) {
    return std::unexpected(last_os_error());
  }
  // Published: the directory is synced whatever comes next (see atomic_replace_private_file).
  if (auto r = fsync_fd(dir.fd()); !r) return r;
  if (impl_->cur) return {};
  // One look-up of the whole directory path must still reach the held directory, still
  // owner-private (the look-up reports that very inode's owner and mode).
  struct stat named {};
  if (::fstatat(AT_FDCWD, impl_->dir_path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
      identity_of(named) != impl_->walked.ids.back()) {
    return std::unexpected(denied(kDirPathChanged));
  }
  if (!owner_private_dir(named)) return std::unexpected(denied(kDirNotPrivate));
  return {};
}

void AtomicWriteDir::remove(const std::filesystem::path& path) const {
  if (!holds(path)) return;
  const std::string name = *split(path).file_name();
  (void)::unlinkat(impl_->dir().fd(), name.c_str(), 0);
}

Result<> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  auto held = AtomicWriteDir::open(path);
  if (!held) return std::unexpected(held.error());
  // Temporaries a crashed writer of this file left behind.
  held->remove_abandoned_temps(std::chrono::system_clock::now());
  // A bounded, unpredictable name beside the destination, so the rename stays in one directory.
  const std::string temp_name = atomic_temp_name(held->file_name());
  // Built from the lexical parent the directory holds, not from parent_path(), which reads
  // "d/f/." differently.
  const Lexical parent = split(path).parent();
  std::string temp = parent.absolute ? "/" : "";
  for (const auto& name : parent.names) temp += name + "/";
  temp += temp_name;

  auto file = held->create_temp(temp);
  if (!file) return std::unexpected(file.error());
  auto result = [&]() -> Result<> {
    // Held (locked) until the rename is done, so no other writer takes it for abandoned.
    if (auto r = hold_atomic_temp(file->fd()); !r) return r;
    if (auto r = file->write_all(bytes); !r) return r;
    if (auto r = file->sync(); !r) return r;
    return held->replace(temp, path);
  }();
  file->close();
  // The temporary name is ours alone; once renamed it is gone and nothing is removed.
  if (!result) held->remove(temp);
  return result;
}

}  // namespace gax_base
