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

#include "gax_async/coro.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/os_error.hpp"

namespace gax_eventlog {

// Every journal error is an OS error (or one of its kinds without an errno: "cannot open journal
// file" is other, "another critical journal row is awaiting durability" would_block, and the
// refusal of a writer inherited by a forked child, whose text says the process was forked, other).
using IoError = gax_base::OsError;
using IoResult = gax_base::OsResult<>;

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
  std::shared_ptr<gax_base::FileEnv> env;  // null: the real file system
  ThreadStarter start_thread;              // null: a named OS thread
  std::size_t ack_capacity = 64;           // most asynchronous acknowledgements waiting at once
};

// A writer belongs to the process that spawned it. In a forked child, a writer inherited from the
// parent accepts nothing and waits for nothing: has_sender() is false, send_append() false, a
// durable row fails at once (an asynchronous one as failed) with a text saying the process was
// forked, and shutting it down or dropping it leaves it to the parent (its rows and threads are
// the parent's). A writer spawned in the child is the child's own.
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
  // True in a forked child for a writer spawned by a parent process.
  bool inherited() const;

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

  // What the destructor does, callable from any thread while others are still inside the write
  // calls above: waiting acknowledgements complete as closed, later rows are refused, and it
  // returns once every row sent before has been handled. The writer stays valid (inert).
  void shutdown();

  struct Impl;

 private:
  explicit JournalWriter(std::unique_ptr<Impl> impl);
  // Shuts down and frees the writer; an inherited one is left as it is.
  void drop() noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gax_eventlog
