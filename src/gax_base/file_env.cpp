#include "gax_base/file_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "gax_base/regular_file.hpp"

namespace gax_base {
namespace {

constexpr std::string_view kEnvFileNotPrivate = "private file must be a current-user, single-link regular file";
constexpr std::string_view kEnvFilePathChanged = "private file path changed during descriptor validation";
constexpr std::string_view kEnvNoFileName = "private file path has no file name";
constexpr std::string_view kWriteZero = "failed to write whole buffer";

// The directory an atomic write on this thread holds, while it runs: the path-taking primitives
// use its descriptor for the paths in it instead of walking from "/" again.
thread_local AtomicWriteDir* t_held_dir = nullptr;

class HeldDirScope {
 public:
  explicit HeldDirScope(AtomicWriteDir* dir) : previous_(t_held_dir) { t_held_dir = dir; }
  ~HeldDirScope() { t_held_dir = previous_; }
  HeldDirScope(const HeldDirScope&) = delete;
  HeldDirScope& operator=(const HeldDirScope&) = delete;

 private:
  AtomicWriteDir* previous_;
};

struct Tail {
  std::uint64_t size = 0;
  bool last_is_newline = true;
};

OsResult<Tail> read_tail(const File& file) {
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  Tail t{*size, true};
  if (*size == 0) return t;
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(file.fd(), &last, 1, static_cast<off_t>(*size - 1));
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(OsError::last());
    return std::unexpected(OsError::other("failed to fill whole buffer"));
  }
  t.last_is_newline = last == '\n';
  return t;
}

}  // namespace

// ---- JournalFile ----

JournalFile::JournalFile(std::shared_ptr<FileEnv> env, File file, std::filesystem::path path, std::uint64_t size,
                         bool last_is_newline, bool needs_dir_sync)
    : env_(std::move(env)),
      file_(std::move(file)),
      path_(std::move(path)),
      size_(size),
      last_is_newline_(last_is_newline),
      needs_dir_sync_(needs_dir_sync) {
  if (auto id = file_.identity()) identity_ = *id;
  owner_ = ::geteuid();
}

OsResult<> JournalFile::write_or_cut_back(std::string_view bytes) {
  if (!file_.is_open()) return std::unexpected(OsError::from_errno(EBADF));
  const std::uint64_t start = size_;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto n = env_->write_some(file_.fd(), rest);
    if (n && *n == 0) n = std::unexpected(OsError::other(std::string(kWriteZero)));
    if (!n) {
      const std::uint64_t written = bytes.size() - rest.size();
      if (written == 0) return std::unexpected(n.error());
      // Part of the row reached the file: cut it back so the next row does not follow a
      // fragment. Where the row began is read from the descriptor (its offset ends our bytes),
      // so a length this handle has not seen grow is never cut into. Should the cut fail too,
      // the real length is read again and the next row starts on a line of its own.
      std::uint64_t cut = start;
      if (const off_t end = ::lseek(file_.fd(), 0, SEEK_CUR); end >= 0 && static_cast<std::uint64_t>(end) >= written) {
        cut = static_cast<std::uint64_t>(end) - written;
      }
      if (env_->truncate(file_.fd(), cut)) {
        size_ = cut;
        if (cut != start) {
          if (auto tail = read_tail(file_)) last_is_newline_ = tail->last_is_newline;
        }
      } else if (auto tail = read_tail(file_)) {
        size_ = tail->size;
        last_is_newline_ = tail->last_is_newline;
      } else {
        size_ = start + written;
        last_is_newline_ = false;
      }
      return std::unexpected(n.error());
    }
    rest.remove_prefix(*n);
  }
  size_ = start + bytes.size();
  if (!bytes.empty()) last_is_newline_ = bytes.back() == '\n';
  return {};
}

OsResult<> JournalFile::append(std::string_view bytes) { return write_or_cut_back(bytes); }

OsResult<> JournalFile::append_line(std::string_view row) {
  const bool repair = ends_mid_line();
  std::string buf;
  buf.reserve(row.size() + 2);
  if (repair) buf.push_back('\n');
  buf.append(row);
  buf.push_back('\n');
  return write_or_cut_back(buf);
}

OsResult<> JournalFile::sync() {
  if (!file_.is_open()) return std::unexpected(OsError::from_errno(EBADF));
  return env_->sync_data(file_.fd());
}

OsResult<> JournalFile::sync_with_directory() {
  if (auto r = sync(); !r) return r;
  if (needs_dir_sync_) {
    if (auto r = env_->sync_directory_of(path_); !r) return r;
    needs_dir_sync_ = false;
  }
  return {};
}

OsResult<> JournalFile::revalidate() {
  if (!file_.is_open()) return std::unexpected(OsError::from_errno(EBADF));
  if (path_.empty()) return std::unexpected(OsError::invalid_input(std::string(kEnvNoFileName)));
  // One lookup of the whole path, the final name not followed: it must reach the very inode held,
  // and what it finds there (type, links, owner, mode) is that inode's own state.
  struct stat named {};
  if (::fstatat(AT_FDCWD, path_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(OsError::last());
  const Identity found{static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino)};
  if (!S_ISREG(named.st_mode) || found != identity_) {
    return std::unexpected(OsError::permission_denied(std::string(kEnvFilePathChanged)));
  }
  if (named.st_nlink != 1 || named.st_uid != owner_) {
    return std::unexpected(OsError::permission_denied(std::string(kEnvFileNotPrivate)));
  }
  if (static_cast<std::uint64_t>(named.st_size) != size_) {
    // Another handle wrote to the file: learn its real end before the next row.
    auto tail = read_tail(file_);
    if (!tail) return std::unexpected(tail.error());
    size_ = tail->size;
    last_is_newline_ = tail->last_is_newline;
  }
  if ((named.st_mode & 07777) != 0600) return revalidate_private_file(file_);  // resets the mode, checks again
  return {};
}

OsResult<> JournalFile::learn_end() {
  if (!file_.is_open()) return std::unexpected(OsError::from_errno(EBADF));
  auto tail = read_tail(file_);
  if (!tail) return std::unexpected(tail.error());
  size_ = tail->size;
  last_is_newline_ = tail->last_is_newline;
  return {};
}

OsResult<std::string> JournalFile::read_all() const { return file_.read_all(); }

OsResult<> JournalFile::truncate(std::uint64_t length) {
  if (!file_.is_open()) return std::unexpected(OsError::from_errno(EBADF));
  if (auto r = env_->truncate(file_.fd(), length); !r) return r;
  auto tail = read_tail(file_);
  if (!tail) return std::unexpected(tail.error());
  size_ = tail->size;
  last_is_newline_ = tail->last_is_newline;
  return {};
}

bool JournalFile::is_named_by(const std::filesystem::path& path) const {
  struct stat a {
  }, b{};
  if (!file_.is_open() || ::fstat(file_.fd(), &a) != 0) return false;
  if (::fstatat(AT_FDCWD, path.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- Replacement ----

Replacement::Replacement(std::shared_ptr<FileEnv> env, File file, std::filesystem::path temp)
    : env_(std::move(env)), file_(std::move(file)), temp_(std::move(temp)) {}

Replacement::~Replacement() { drop(); }

void Replacement::drop() {
  if (done_ || !env_) return;
  done_ = true;
  file_.close();
  env_->remove(temp_);
}

OsResult<> Replacement::write(std::string_view bytes) {
  if (done_ || !file_.is_open()) return std::unexpected(OsError::from_errno(EBADF));
  while (!bytes.empty()) {
    auto n = env_->write_some(file_.fd(), bytes);
    if (n && *n == 0) n = std::unexpected(OsError::other(std::string(kWriteZero)));
    if (!n) return std::unexpected(n.error());
    bytes.remove_prefix(*n);
  }
  return {};
}

OsResult<> Replacement::commit(const std::filesystem::path& destination) {
  if (done_ || !file_.is_open()) return std::unexpected(OsError::from_errno(EBADF));
  if (destination.parent_path() != temp_.parent_path())
    return std::unexpected(OsError::invalid_input("a replacement is renamed within its own directory"));
  auto result = [&]() -> OsResult<> {
    if (auto r = env_->sync_file(file_.fd()); !r) return r;
    return env_->rename_file(temp_, destination);
  }();
  if (!result) {
    drop();
    return result;
  }
  // Renamed: the lock is let go with the descriptor, and the name is no longer ours to remove.
  done_ = true;
  file_.close();
  return env_->sync_directory_of(destination);
}

// ---- FileEnv ----

std::shared_ptr<FileEnv> FileEnv::real() {
  static const std::shared_ptr<FileEnv>& env = *new std::shared_ptr<FileEnv>(std::make_shared<FileEnv>());
  return env;
}

OsResult<JournalFile> FileEnv::open_journal(const std::filesystem::path& path) {
  auto file = open_private_append(path);
  if (!file) return std::unexpected(file.error());
  auto tail = read_tail(*file);
  if (!tail) return std::unexpected(tail.error());
  // The open already synced the directory entry of a new file.
  return JournalFile(shared_from_this(), std::move(*file), path, tail->size, tail->last_is_newline, false);
}

void FileEnv::sweep_stale_temporaries(const std::filesystem::path& path) {
  // A temporary's times are the file system's: they are compared with the real clock.
  remove_abandoned_atomic_temps(path, std::chrono::system_clock::now());
}

OsResult<JournalFile> FileEnv::create_new(const std::filesystem::path& path) {
  auto file = create_private_file(path);
  if (!file) return std::unexpected(file.error());
  return JournalFile(shared_from_this(), std::move(*file), path, 0, true, false);
}

OsResult<> FileEnv::replace(JournalFile& file, const std::filesystem::path& destination) {
  if (auto r = rename_private_file(file.path(), destination); !r) {
    if (file.is_named_by(destination)) {
      // Renamed; only the durability of the new directory entry is in doubt.
      file.path_ = destination;
      file.needs_dir_sync_ = true;
    }
    return r;
  }
  file.path_ = destination;
  file.needs_dir_sync_ = false;
  return {};
}

OsResult<std::optional<std::string>> FileEnv::read_private_file(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(OsError::invalid_input(std::string(kEnvNoFileName)));
  std::filesystem::path parent = path.parent_path();
  // A parent of only "." names the current directory: nothing to harden there.
  bool current = true;
  for (const auto& part : parent) {
    if (part != "." && !part.empty()) current = false;
  }
  auto dir = unix_walk_directory(current ? std::filesystem::path(".") : parent, false, !current);
  if (!dir) {
    if (dir.error().is_not_found()) return std::optional<std::string>{};
    return std::unexpected(dir.error());
  }
  // O_NONBLOCK: a FIFO planted under the name must not hang the open (the check below refuses it).
  const int fd = ::openat(dir->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return std::unexpected(OsError::from_errno(err));
  }
  File file(fd);
  if (auto ok = check_private_path(path, file); !ok) return std::unexpected(ok.error());
  auto text = file.read_all();
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

OsResult<> FileEnv::replace(const std::filesystem::path& path, std::string_view bytes, const ReplaceOptions& options) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(OsError::invalid_input(std::string(kEnvNoFileName)));
  if (!options.owner_private) {
    auto pending = begin_replace(path, options);
    if (!pending) return std::unexpected(pending.error());
    if (auto r = pending->write(bytes); !r) return r;
    return pending->commit(path);
  }
  // The directory is walked once and held through every step below; the primitives that take
  // paths (the fault-injection seams) reach it through the scope.
  auto dir = AtomicWriteDir::open(path);
  if (!dir) return std::unexpected(dir.error());
  const HeldDirScope scope(&*dir);
  // Temporaries a crashed writer of this file left behind (their times are the file system's,
  // so they are compared with the real clock).
  dir->remove_abandoned_temps(std::chrono::system_clock::now());
  const std::filesystem::path temp = path.parent_path() / atomic_temp_name(name);
  auto file = create_new(temp);
  if (!file) return std::unexpected(file.error());
  auto result = [&]() -> OsResult<> {
    // Held (locked) until the file is closed after the rename: not abandoned to other writers.
    if (auto r = hold_atomic_temp(file->fd()); !r) return r;
    if (auto r = file->append(bytes); !r) return r;
    if (auto r = sync_file(file->fd()); !r) return r;
    return replace(*file, path);
  }();
  if (!result && !file->is_named_by(path)) remove(temp);
  return result;
}

OsResult<Replacement> FileEnv::begin_replace(const std::filesystem::path& path, const ReplaceOptions& options) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(OsError::invalid_input(std::string(kEnvNoFileName)));
  if (options.owner_private)
    return std::unexpected(OsError::invalid_input("a replacement filled piece by piece is for shared files"));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(OsError::from_errno(ec.value()));
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    const File held(dfd);
    remove_abandoned_atomic_temps_in(held, name, std::chrono::system_clock::now());
  }
  // 64 random bits: a name already taken is a collision with a live writer's, tried afresh.
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path temp = path.parent_path() / atomic_temp_name(name);
    auto file = create_file(temp, options.mode);
    if (!file) {
      if (file.error().is_already_exists() && attempt < 3) continue;
      return std::unexpected(file.error());
    }
    Replacement pending(shared_from_this(), std::move(*file), temp);
    if (auto r = hold_atomic_temp(pending.file_.fd()); !r) return std::unexpected(r.error());
    return pending;
  }
}

OsResult<> FileEnv::replace_with_copy(const std::filesystem::path& path, const std::filesystem::path& source,
                                      const ReplaceOptions& options) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(OsError::last());
  const File in(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::invalid_input("not a regular file: " + source.string()));
  if (options.owner_private) {
    auto bytes = in.read_all();
    if (!bytes) return std::unexpected(bytes.error());
    return replace(path, *bytes, options);
  }
  auto pending = begin_replace(path, options);
  if (!pending) return std::unexpected(pending.error());
  std::string buf(1u << 20, '\0');
  for (;;) {
    auto n = in.read(std::span<char>(buf.data(), buf.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto r = pending->write(std::string_view(buf.data(), *n)); !r) return r;
  }
  return pending->commit(path);
}

OsResult<> FileEnv::replace_symlink(const std::filesystem::path& path, const std::filesystem::path& target) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(OsError::invalid_input(std::string(kEnvNoFileName)));
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path temp = path.parent_path() / atomic_temp_name(name);
    if (auto r = create_symlink(temp, target); !r) {
      if (r.error().is_already_exists() && attempt < 3) continue;
      return r;
    }
    if (auto r = rename_file(temp, path); !r) {
      remove(temp);
      return r;
    }
    return sync_directory_of(path);
  }
}

OsResult<std::optional<std::string>> FileEnv::read_file(const std::filesystem::path& path) {
  return read_regular_file(path, RegularFileRead{.follow_links = false});
}

OsResult<std::optional<unsigned>> FileEnv::mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<unsigned>{};
    return std::unexpected(OsError::from_errno(err));
  }
  return std::optional<unsigned>(st.st_mode);
}

void FileEnv::remove(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

OsResult<> FileEnv::sync_directory_of(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return {};  // a root: no parent to sync
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::last());
  File held(fd);
  return held.sync();
}

OsResult<File> FileEnv::open_private_append(const std::filesystem::path& path) {
  return gax_base::open_private_append(path);
}

OsResult<File> FileEnv::create_private_file(const std::filesystem::path& path) {
  if (t_held_dir != nullptr && t_held_dir->holds(path)) return t_held_dir->create_temp(path);
  return gax_base::create_private_file(path);
}

OsResult<> FileEnv::rename_private_file(const std::filesystem::path& temp, const std::filesystem::path& destination) {
  if (t_held_dir != nullptr && t_held_dir->holds(temp) && t_held_dir->holds(destination)) {
    return t_held_dir->replace(temp, destination);
  }
  return atomic_replace_private_file(temp, destination);
}

OsResult<File> FileEnv::create_file(const std::filesystem::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(OsError::last());
  return File(fd);
}

OsResult<> FileEnv::create_symlink(const std::filesystem::path& path, const std::filesystem::path& target) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return std::unexpected(OsError::last());
  return {};
}

OsResult<> FileEnv::rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::last());
  return {};
}

OsResult<std::size_t> FileEnv::write_some(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
}

OsResult<> FileEnv::sync_data(int fd) {
  if (::fdatasync(fd) != 0) return std::unexpected(OsError::last());
  return {};
}

OsResult<> FileEnv::sync_file(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(OsError::last());
  return {};
}

OsResult<> FileEnv::truncate(int fd, std::uint64_t length) {
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return std::unexpected(OsError::last());
  // A descriptor without O_APPEND would otherwise write past the new end and leave a hole.
  if (::lseek(fd, 0, SEEK_END) < 0) return std::unexpected(OsError::last());
  return {};
}

}  // namespace gax_base
