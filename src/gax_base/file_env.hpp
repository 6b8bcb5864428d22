// The durable-file seam: every journal (JSON Lines appended and synced) and every whole document
// replaced atomically goes through a `FileEnv`, so the owner-private checks, the torn-line repair,
// the cut-back of a failed write and the syncs live in one place, and tests put a fault-injecting
// environment (a full disk, short writes, failing syncs) in its stead.
//
// `FileEnv::real()` is the operating system. The virtual operations below are the only system
// calls a journal makes; `JournalFile` builds every higher step on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gax_base/os_error.hpp"
#include "gax_base/private_file.hpp"

namespace gax_base {

class FileEnv;

// How a whole-file replacement lays its file out.
struct ReplaceOptions {
  // Owner-private (the default): a 0600 file in an owner-private directory (missing ones made
  // 0700), every directory walked without following links. Otherwise a shared file: missing
  // directories are made as the process's umask allows and the file gets `mode` less the umask.
  bool owner_private = true;
  unsigned mode = 0600;  // a shared file's permission bits
};

inline constexpr ReplaceOptions kSharedFile{false, 0644};

// A shared file being replaced (FileEnv::begin_replace): a fresh temporary beside the destination,
// held (locked) by this writer, filled by write() and put in place by commit(). A replacement
// dropped uncommitted removes its temporary.
class Replacement {
 public:
  Replacement(Replacement&&) noexcept = default;
  Replacement& operator=(Replacement&&) noexcept = default;
  ~Replacement();

  const std::filesystem::path& temp_path() const { return temp_; }
  // Appends `bytes` to the temporary (every byte or an error).
  OsResult<> write(std::string_view bytes);
  // Syncs the temporary, renames it over `destination` (in the temporary's directory) and syncs
  // the directory. On a failure before the rename the destination is untouched and the temporary
  // is removed.
  OsResult<> commit(const std::filesystem::path& destination);
  // Gives the replacement up now: the temporary is removed and nothing is committed.
  void abandon() { drop(); }

 private:
  friend class FileEnv;
  Replacement(std::shared_ptr<FileEnv> env, File file, std::filesystem::path temp);
  void drop();

  std::shared_ptr<FileEnv> env_;
  File file_;
  std::filesystem::path temp_;
  bool done_ = false;
};

// One owner-private file open for appending, as a journal keeps it: opened once (the path is
// walked and checked then), its length tracked in memory, each append one write call that either
// lands whole or is cut back. One writer at a time: the length is only this handle's view.
class JournalFile {
 public:
  JournalFile() = default;
  JournalFile(JournalFile&&) noexcept = default;
  JournalFile& operator=(JournalFile&&) noexcept = default;
  ~JournalFile() = default;

  bool is_open() const { return file_.is_open(); }
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return file_.fd(); }
  // The file's length as this handle knows it.
  std::uint64_t size() const { return size_; }
  // The file is not empty and its last byte is not a line feed (a line torn by a crash or by a
  // write whose cut-back failed).
  bool ends_mid_line() const { return size_ != 0 && !last_is_newline_; }
  // The directory entry of the file is not yet known to be durable (the open created the file or
  // the file was renamed into place, and no directory sync has succeeded since).
  bool needs_directory_sync() const { return needs_dir_sync_; }

  // Appends `bytes` at the end. All or nothing: when the write fails part-way the file is cut
  // back to its old length before the error is returned.
  OsResult<> append(std::string_view bytes);
  // Appends one JSON Lines row: a line feed first when the file ends mid-line, then `row` and a
  // line feed, in one write; all or nothing as `append`.
  OsResult<> append_line(std::string_view row);
  // Makes the appended data durable (fdatasync: the data and the length, not the times).
  OsResult<> sync();
  // sync(), then the directory when its entry is not yet durable.
  OsResult<> sync_with_directory();
  // The path still names this very file, and it is still owner-private (a regular file of the
  // effective user with one link and mode 0600; the mode is reset when it drifted).
  OsResult<> revalidate();
  // Reads the file's real length and last byte again: another writer, holding a lock this one
  // now holds too, may have appended since they were learnt.
  OsResult<> learn_end();
  // The whole file, from its start.
  OsResult<std::string> read_all() const;
  // Cuts the file to `length` (no larger than its size).
  OsResult<> truncate(std::uint64_t length);
  // Whether `path` names this very file (links not followed).
  bool is_named_by(const std::filesystem::path& path) const;

 private:
  friend class FileEnv;
  JournalFile(std::shared_ptr<FileEnv> env, File file, std::filesystem::path path, std::uint64_t size,
              bool last_is_newline, bool needs_dir_sync);
  OsResult<> write_or_cut_back(std::string_view bytes);

  std::shared_ptr<FileEnv> env_;
  File file_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  bool last_is_newline_ = true;
  bool needs_dir_sync_ = false;
  Identity identity_{};  // of the open file, read once: a descriptor never changes its inode
  unsigned owner_ = 0;   // the effective user the file was checked against when opened
};

class FileEnv : public std::enable_shared_from_this<FileEnv> {
 public:
  virtual ~FileEnv() = default;

  // The operating system.
  static std::shared_ptr<FileEnv> real();

  // ---- Journals ----

  // Opens the owner-private journal at `path` for reading and appending, creating it (0600, and
  // missing directories 0700) when missing; symbolic links are never followed.
  OsResult<JournalFile> open_journal(const std::filesystem::path& path);
  // Removes the temporaries of `path` that a killed writer left beside it (the names
  // atomic_temp_name gives, unlocked and unchanged for kAbandonedAtomicTempAge); the replace below
  // does it itself, a rewrite that fills its own replacement (create_new) calls it first.
  void sweep_stale_temporaries(const std::filesystem::path& path);
  // A new owner-private file at `path` (it must not exist), open for writing: the replacement a
  // rewrite fills before `replace` puts it in place.
  OsResult<JournalFile> create_new(const std::filesystem::path& path);
  // Renames `file` (made by create_new, written and synced) over `destination` in the same
  // directory after the owner-private checks, and syncs the directory; the file then answers to
  // `destination`. When only the directory sync failed, `file.is_named_by(destination)` holds.
  OsResult<> replace(JournalFile& file, const std::filesystem::path& destination);

  // ---- Whole documents ----

  // The one durable whole-file replace: a temporary with a fresh name in the same directory
  // ("." + name + ".tmp-" + 16 hex digits, locked by its writer until the rename), created with
  // the options' mode, written, synced and renamed over `path`, then the directory synced; the
  // temporaries a killed writer of the same file left there (unlocked, unchanged for
  // kAbandonedAtomicTempAge) are removed first. Concurrent writers never share a temporary, so
  // each save either lands whole or fails, and a reader sees the old or the new file, never a
  // torn one. On any failure before the rename the old file is untouched and the temporary gone.
  OsResult<> replace(const std::filesystem::path& path, std::string_view bytes, const ReplaceOptions& options = {});
  // A shared file to be filled piece by piece (a download): the temporary is named after `path`
  // (whose stale temporaries are swept first) and may be committed under another name in the
  // same directory (a blob named by its digest).
  OsResult<Replacement> begin_replace(const std::filesystem::path& path, const ReplaceOptions& options = kSharedFile);
  // replace() with the bytes of the regular file `source`, copied in bounded pieces.
  OsResult<> replace_with_copy(const std::filesystem::path& path, const std::filesystem::path& source,
                               const ReplaceOptions& options = kSharedFile);
  // Durably puts a symbolic link to `target` at `path` in place of whatever link or file is
  // there: a fresh link beside it, renamed over it, then the directory synced.
  OsResult<> replace_symlink(const std::filesystem::path& path, const std::filesystem::path& target);

  // The whole owner-private file at `path`; nothing when it or its directory does not exist.
  // A FIFO or any other non-regular file is refused without blocking. A read changes nothing on
  // disk: a file or directory that is not private enough is refused, never re-moded.
  virtual OsResult<std::optional<std::string>> read_private_file(const std::filesystem::path& path);
  // replace() of an owner-private document.
  OsResult<> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
    return replace(path, bytes);
  }

  // ---- Reads that change nothing on disk ----

  // The whole file at `path`, read as it is: a final symbolic link is not followed, and neither
  // owner nor mode is checked or changed. Nothing when it does not exist. A FIFO or any other
  // non-regular file is refused without blocking.
  virtual OsResult<std::optional<std::string>> read_file(const std::filesystem::path& path);
  // The type and permission bits (st_mode) of what `path` names, links followed; nothing when
  // nothing is there.
  virtual OsResult<std::optional<unsigned>> mode_of(const std::filesystem::path& path);

  // Removes a file (a temporary that is no longer wanted); failures are ignored.
  virtual void remove(const std::filesystem::path& path);
  // Syncs the directory holding `path` (the current directory for a bare name).
  virtual OsResult<> sync_directory_of(const std::filesystem::path& path);

  // ---- The primitives, one system call each (fault injection overrides these) ----

  virtual OsResult<File> open_private_append(const std::filesystem::path& path);
  virtual OsResult<File> create_private_file(const std::filesystem::path& path);
  virtual OsResult<> rename_private_file(const std::filesystem::path& temp, const std::filesystem::path& destination);
  // A new shared file (exclusive, links not followed) with `mode` less the umask, open for writing.
  virtual OsResult<File> create_file(const std::filesystem::path& path, unsigned mode);
  // A new symbolic link at `path` (nothing may be there) pointing to `target`.
  virtual OsResult<> create_symlink(const std::filesystem::path& path, const std::filesystem::path& target);
  // rename(2) within one directory, for shared files and links.
  virtual OsResult<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
  // One write call: how many bytes went out (possibly fewer than asked).
  virtual OsResult<std::size_t> write_some(int fd, std::string_view bytes);
  virtual OsResult<> sync_data(int fd);
  virtual OsResult<> sync_file(int fd);
  virtual OsResult<> truncate(int fd, std::uint64_t length);
};

}  // namespace gax_base
