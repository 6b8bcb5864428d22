// Owner-private files: files only the effective user may read or write, created, opened,
// checked and atomically replaced without trusting any path lookup that another user of the
// machine could redirect.
//
// Every directory is opened relative to the descriptor of the one above it without following
// symbolic links; files and directories are identified by (device, inode); after each step that
// could change them the names are compared again with the descriptors held. Owner-private means:
// directories owned by the effective user with permission bits 0700, files owned by the
// effective user with one hard link and permission bits 0600. Every descriptor is close-on-exec;
// descriptors that are not returned are closed on success and on failure.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "gax_base/os_error.hpp"

namespace gax_base {

template <class T = void>
using Result = OsResult<T>;

struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// Owns one file descriptor; closes it when destroyed.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release();
  void close();
  // Closes and reports what the close said (a write error some file systems defer to it); the
  // descriptor is closed either way.
  Result<> close_checked();

  // Writes every byte (retrying short writes and EINTR).
  Result<> write_all(std::string_view bytes) const;
  // Reads up to buf.size() bytes at the current offset; 0 at end of file.
  Result<std::size_t> read(std::span<char> buf) const;
  // Reads from the start of the file to its end, whatever the current offset.
  Result<std::string> read_all() const;
  Result<> sync() const;  // fsync
  Result<std::uint64_t> size() const;
  Result<> truncate(std::uint64_t length) const;
  Result<Identity> identity() const;

 private:
  int fd_ = -1;
};

// A test hook: the next `failures` injection points (the parent-directory syncs after a new
// directory or file is created) fail with "injected private-path parent directory sync failure".
// Made by a test for the calls it hands it to, never by an object a forked child inherits, so its
// lock is a plain mutex.
class PrivatePathDurabilityFailureInjector {
 public:
  explicit PrivatePathDurabilityFailureInjector(std::size_t failures) : remaining_(failures) {}
  Result<> check();
  std::size_t remaining() const;

 private:
  mutable std::mutex mu_;
  std::size_t remaining_;
};

// Opens the directory `path` component by component from "/" or ".", never following a
// symbolic link; ".." is refused. With `create`, missing components are made with mode 0700 and
// the directory each was made in is synced (only those).
// Newly made components are set to exactly 0700; the last one, when `harden` is set and it
// already existed, must be owned by the effective user and writable by no group or other user,
// and its mode is left as it is. Returns the final directory's descriptor.
Result<File> unix_walk_directory(const std::filesystem::path& path, bool create, bool harden);
Result<File> unix_walk_directory_with_failure_injector(const std::filesystem::path& path, bool create, bool harden,
                                                       PrivatePathDurabilityFailureInjector* injector);

// Creates a new owner-private file (exclusively, write-only, 0600) after making its directory
// owner-private. An existing file fails with the system's "already exists" error. The file is the
// temporary of a replacement: its directory is not synced here, the rename that publishes it is.
Result<File> create_private_file(const std::filesystem::path& path);

// Opens an owner-private file for reading and appending, creating it (0600) when missing; the
// directory is synced when the file was made here.
Result<File> open_private_append(const std::filesystem::path& path);
Result<File> open_private_append_with_failure_injector(const std::filesystem::path& path,
                                                       PrivatePathDurabilityFailureInjector* injector);

// Checks an open file is owner-private, resetting its mode to 0600.
Result<> revalidate_private_file(const File& file);

// revalidate_private_file, then checks that `path` still names that very file.
Result<> revalidate_private_path(const std::filesystem::path& path, const File& file);

// The checks of a read, which change nothing: an open file must be a regular file of the
// effective user with one link, writable by no group or other user.
Result<> check_private_file(const File& file);
// check_private_file, then checks that `path` still names that very file.
Result<> check_private_path(const std::filesystem::path& path, const File& file);
// Whether a check failed only because the open file was renamed over or removed after it was
// opened (another writer replacing the file): reading the name again may well succeed.
bool is_replaced_while_open(const OsError& error);

// How old (by its last change) a temporary of an atomic write must be before another writer of
// the same file may take it for abandoned by a crash.
inline constexpr std::chrono::minutes kAbandonedAtomicTempAge{10};

// A fresh name for the temporary of an atomic write of `file_name`, in the same directory:
// "." + at most 100 bytes of the name + ".tmp-" + 16 random lower-case hexadecimal digits.
std::string atomic_temp_name(std::string_view file_name);

// Marks a temporary as in use: an exclusive flock its writer holds until it closes the file, after
// the rename. Without it another writer could take a slow write's temporary for abandoned.
Result<> hold_atomic_temp(int temp_fd);

// Removes the temporaries of atomic writes of `path` that a crashed writer left beside it: names
// of atomic_temp_name's pattern for this file name, regular files of the effective user last
// changed before now - kAbandonedAtomicTempAge and locked by no writer. Never follows a link;
// failures are ignored (a temporary that cannot be removed is left for a later writer).
void remove_abandoned_atomic_temps(const std::filesystem::path& path, std::chrono::system_clock::time_point now);
// The same sweep in the open directory `dir` (a shared file's, reached however its path goes).
void remove_abandoned_atomic_temps_in(const File& dir, std::string_view file_name,
                                      std::chrono::system_clock::time_point now);

// Renames `temp` over `destination` (both in one lexical directory) after checking that temp is
// an owner-private file, then syncs the directory. The temporary's bytes are its writer's to sync
// before the call. Once the rename is done it is reported done:
// another writer replacing the destination right after is its own replacement, not a failure of
// this one. The temporary file is never removed here; on failure before the rename the
// destination is untouched.
Result<> atomic_replace_private_file(const std::filesystem::path& temp, const std::filesystem::path& destination);

// Publishes a new owner-private file `name` in the open directory `dir`, never replacing one that
// is already there: a fresh temporary (atomic_temp_name) is written with `bytes` and synced, linked
// under `name` and removed, and the directory synced. False when `name` already existed (it is
// left as it was). For a file made once and then only read, whose first maker wins.
Result<bool> publish_private_file_once(const File& dir, std::string_view name, std::string_view bytes);

// The directory of one atomic write, walked once from "/" (or ".") and held open, with every
// directory above it, through the sweep of abandoned temporaries, the exclusive create, the
// rename and the directory sync. Missing directories are made 0700; the last one must be
// owner-private. A path is "held" when its lexical parent is this directory: only such paths are
// created, replaced or removed here.
class AtomicWriteDir {
 public:
  AtomicWriteDir(AtomicWriteDir&&) noexcept;
  AtomicWriteDir& operator=(AtomicWriteDir&&) noexcept;
  ~AtomicWriteDir();

  // Walks the lexical parent of `file_path`, which must have a file name.
  static Result<AtomicWriteDir> open(const std::filesystem::path& file_path);

  const std::string& file_name() const;
  bool holds(const std::filesystem::path& path) const;
  // remove_abandoned_atomic_temps through the held descriptor.
  void remove_abandoned_temps(std::chrono::system_clock::time_point now) const;
  // create_private_file of a held path, without walking again; the file made is remembered so
  // the rename can tell it from anything put under its name since.
  Result<File> create_temp(const std::filesystem::path& temp);
  // atomic_replace_private_file of two held paths: the temporary must still be the file made
  // here and owner-private; the directory is synced after the rename and then checked to still
  // be what its path names.
  Result<> replace(const std::filesystem::path& temp, const std::filesystem::path& destination);
  // Removes a held name; failures are ignored.
  void remove(const std::filesystem::path& path) const;

 private:
  struct Impl;
  explicit AtomicWriteDir(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes a whole owner-private file durably: a fresh temporary file in the same directory, held
// (hold_atomic_temp), written, synced and renamed over `path` by atomic_replace_private_file.
// Abandoned temporaries of the same file are removed first (remove_abandoned_atomic_temps). The
// temporary file is removed when any step fails; the directory is created owner-private when
// missing.
Result<> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace gax_base
