// The event journal writer: one background thread ("gax-eventlog-journal") appends rows to an
// owner-private JSON Lines file. Plain rows are fire-and-forget and keep their order even when a
// write fails (they wait and are retried); durable rows are synced and acknowledged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "gax_async/runtime.hpp"

namespace gax_eventlog {

enum class IoErrorKind : std::uint8_t {
  other,
  would_block,
  invalid_input,
  permission_denied,
  already_exists,
  not_found,
  os,  // any other operating-system error; see os_code
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;  // the display text
  int os_code = 0;      // errno, when the error came from the operating system

  static IoError other(std::string text) { return IoError{IoErrorKind::other, std::move(text), 0}; }
  // "No such file or directory (os error 2)", with the kind that errno maps to.
  static IoError from_errno(int err);
};

using IoResult = std::expected<void, IoError>;

// The file operations of the writer, behind a seam so tests can make any step fail.
class JournalFs {
 public:
  virtual ~JournalFs() = default;
  // Opens (creating owner-private when missing) for reading and appending; returns the descriptor.
  virtual std::expected<int, IoError> open_private_append(const std::filesystem::path& path);
  // The descriptor is still the owner-private file named by path.
  virtual IoResult revalidate_private_path(const std::filesystem::path& path, int fd);
  // A file system entry exists at path (links followed).
  virtual bool exists(const std::filesystem::path& path);
  virtual std::expected<std::uint64_t, IoError> file_size(int fd);
  virtual std::expected<char, IoError> read_byte_at(int fd, std::uint64_t offset);
  virtual IoResult write_all(int fd, std::string_view bytes);
  // Cuts the file back to len and positions at its end; failures are ignored by the caller.
  virtual void truncate_to(int fd, std::uint64_t len);
  virtual IoResult sync_file(int fd);
  virtual IoResult sync_parent(const std::filesystem::path& path);
  virtual void close(int fd);

  // Used by journal compaction and recovery.
  virtual std::expected<std::string, IoError> read_all(int fd);
  // A new owner-private file (must not exist), open for writing.
  virtual std::expected<int, IoError> create_private_file(const std::filesystem::path& path);
  virtual IoResult revalidate_private_file(int fd);
  virtual IoResult atomic_replace_private_file(const std::filesystem::path& temp, const std::filesystem::path& dest);
  virtual void remove_file(const std::filesystem::path& path);
};

std::shared_ptr<JournalFs> real_journal_fs();

// Syncs the directory holding path (the current directory for a bare name; nothing for a root).
IoResult sync_journal_parent(const std::filesystem::path& path);

// How an asynchronously acknowledged durable row ended.
struct AcknowledgementOutcome {
  enum class Kind : std::uint8_t { durable, failed, timed_out, closed };
  Kind kind = Kind::closed;
  std::string error;                 // display text of the failure (failed)
  std::chrono::nanoseconds wait{0};  // the wait the entry was made with (timed_out)

  bool operator==(const AcknowledgementOutcome&) const = default;
};

using ThreadStarter = std::function<std::thread(std::string name, std::function<void()> body)>;

struct JournalWriterOptions {
  std::shared_ptr<JournalFs> fs;  // null: the real file system
  ThreadStarter start_thread;     // null: a named OS thread
  std::size_t ack_capacity = 64;  // most asynchronous acknowledgements waiting at once
};

class JournalWriter {
 public:
  using Options = JournalWriterOptions;

  // Starts the writer thread on path. Never fails: a thread that cannot start leaves an inert
  // writer that accepts nothing (has_sender() is false).
  static JournalWriter spawn(std::filesystem::path path, Options options = {});

  JournalWriter(JournalWriter&&) noexcept;
  JournalWriter& operator=(JournalWriter&&) noexcept;
  // Shuts down: completes waiting asynchronous acknowledgements as closed, then waits until every
  // row sent before has been handled and the thread has ended.
  ~JournalWriter();

  bool has_sender() const;
  const std::filesystem::path& path() const;

  // A plain row (text without line break). False when the writer is inert or has ended.
  bool send_append(std::string row);

  // A durable row acknowledged through a one-shot reply: blocks until the row is written and
  // synced, or failed. already_written: the row is known to be in the file; only sync it.
  IoResult write_durable(std::string row, bool already_written = false);

  // A durable row acknowledged through an asynchronous entry that times out after `wait`.
  gax_async::Task<AcknowledgementOutcome> write_durable_async(std::string row, std::chrono::nanoseconds wait,
                                                              bool already_written = false);
  // The same, waited for on the calling thread.
  AcknowledgementOutcome write_durable_wait(std::string row, std::chrono::nanoseconds wait,
                                            bool already_written = false);

  // Asynchronous acknowledgements currently registered.
  std::size_t waiting_acknowledgements() const;

  struct Impl;

 private:
  explicit JournalWriter(std::unique_ptr<Impl> impl);
  void shutdown();
  std::unique_ptr<Impl> impl_;
};

}  // namespace gax_eventlog
