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
  // A new owner-private file at `path` (it must not exist), open for writing: the replacement a
  // rewrite fills before `replace` puts it in place.
  OsResult<JournalFile> create_new(const std::filesystem::path& path);
  // Renames `file` (made by create_new, written and synced) over `destination` in the same
  // directory after the owner-private checks, and syncs the directory; the file then answers to
  // `destination`. When only the directory sync failed, `file.is_named_by(destination)` holds.
  OsResult<> replace(JournalFile& file, const std::filesystem::path& destination);

  // ---- Whole documents ----

  // The whole owner-private file at `path`; nothing when it or its directory does not exist.
  // A FIFO or any other non-regular file is refused without blocking. A read changes nothing on
  // disk: a file or directory that is not private enough is refused, never re-moded.
  virtual OsResult<std::optional<std::string>> read_private_file(const std::filesystem::path& path);
  // Writes a whole owner-private document durably: a temporary file in the same directory,
  // written, synced and renamed over `path`, then the directory synced.
  OsResult<> write_atomically(const std::filesystem::path& path, std::string_view bytes);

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
  // One write call: how many bytes went out (possibly fewer than asked).
  virtual OsResult<std::size_t> write_some(int fd, std::string_view bytes);
  virtual OsResult<> sync_data(int fd);
  virtual OsResult<> sync_file(int fd);
  virtual OsResult<> truncate(int fd, std::uint64_t length);
};

}  // namespace gax_base
