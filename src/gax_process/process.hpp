// Child processes on the shared runtime: spawn into their own process group
// (or session), stream or collect their output, wait with a deadline without
// blocking a runtime thread, terminate the whole group (SIGTERM, then SIGKILL
// after a grace period), and always reap.
//
// Exit is observed through a pidfd registered with the runtime's reactor, so
// waiting never occupies a thread. The group is signalled only while its
// leader is not yet reaped (a zombie leader keeps the group id ours), so a
// signal can never reach an unrelated group that reused the id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"

namespace gax_base {
class Clock;
}  // namespace gax_base

namespace gax_process {

using gax_async::Task;

namespace internal {
struct RunCore;
}  // namespace internal

struct ExitStatus {
  std::optional<int> code{};    // exit status when the process exited normally
  std::optional<int> signal{};  // signal number when a signal ended it
  // Both empty: the status could not be collected (someone else reaped it).

  bool success() const { return code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "unknown status".
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Spec {
  // argv[0] is the program: a path when it holds a '/', otherwise looked up
  // in the child's PATH (env_set's PATH if given, else ours).
  std::vector<std::string> argv{};
  std::optional<std::filesystem::path> cwd{};
  std::map<std::string, std::string> env_set{};
  std::vector<std::string> env_remove{};
  bool clear_env = false;
  // join: the child enters the existing process group `join_group` (a watcher of another
  // child's group); it does not own that group, so it is signalled as a process alone.
  enum class Group { new_process_group, new_session, none, join } group = Group::new_process_group;
  pid_t join_group = 0;
  enum class Stdio { null, pipe, inherit, fd } in = Stdio::null, out = Stdio::pipe, err = Stdio::pipe;
  // With Stdio::fd: the caller's open descriptors the child's stdin / stdout / stderr become (the
  // caller keeps and closes its own copies; an append-mode log file, for example, or pipes the
  // caller reads and writes on a thread of its own).
  int in_fd = -1, out_fd = -1, err_fd = -1;
  // For run(): written to the child's stdin, which is then closed (implies a
  // stdin pipe).
  std::optional<std::string> stdin_data{};
  // Dropping a Child that was not reaped SIGKILLs its group (or the process,
  // with Group::none). When false, the child keeps running; it is still
  // reaped in the background once it exits.
  bool kill_on_drop = true;
  // Every descendant ends with the child. The child runs under a keeper process of ours, the
  // subreaper of everything below it, so a descendant that detaches (a new session, a double fork)
  // is still found: when the child exits, or is terminated, killed or dropped, each descendant is
  // killed and reaped before the Child sees the exit, which is the child's own status. Signals
  // reach the child (its group, unless Group::none) through the keeper; pid() is the keeper's.
  // The subreaper mark is the keeper's alone, so this process's other children and waiters never
  // meet an adopted orphan. The keeper is a small program of ours (gax-keeper, beside the module),
  // started by exec in a process group of its own: it holds nothing of this process, and ends
  // them all when this process ends however it ends (it watches a pidfd of this process, which a
  // forked copy of us cannot hold open), whatever kill_on_drop says. A keeper that ended the run
  // says so when it exits, and then nothing else is looked for: the end of a run costs what the run
  // made, never a walk of the machine's processes. terminate() does not count on it: a keeper that
  // does not end in time is ended here, with what is below it; and once a keeper is gone without
  // having said so (ended here, or killed: keeper_lost()), what is below the child while it lives,
  // whatever is left of its group or session, and whatever holds its pipes are killed here.
  // Descendants that refuse the signal are reported (left_behind()), never waited for: once the
  // keeper has exited, the piped outputs end with what their pipes hold then, and a write to stdin
  // ends, though such a descendant still holds the pipes open.
  bool end_descendants = false;
  // For piped stdout and stderr: the pipe buffer asked of the kernel, in bytes (it rounds up to
  // whole pages); 0 keeps the system's default, 64 KiB. A larger one lets a child that writes much
  // hand over more per wake-up of the reader. Where the system refuses the size (past
  // /proc/sys/fs/pipe-max-size, or past the user's share of pipe memory) the default stays.
  std::size_t pipe_capacity = 0;
  // For run(): the most bytes kept of each piped output stream; 0 keeps everything. Once a stream
  // passes it, the rest is not read: the pipe is closed, so a child that goes on writing gets
  // EPIPE (or dies of SIGPIPE) instead of filling our memory, and Output marks the stream cut.
  std::size_t output_limit = 0;
};

enum class Stream { out, err };

struct Output;

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Spec::end_descendants: the descendants that could not be signalled (another user's, EPERM)
  // when the run ended; they were not waited for. Known once the exit was seen.
  std::vector<pid_t> left_behind() const;
  // Spec::end_descendants: the keeper did not end the run itself; it was killed by someone (the
  // child included) or crashed. The status is then the keeper's own, the child's is not known, and
  // a descendant that had left the child's group and session and holds none of its pipes can no
  // longer be found: it may still run. Known once the exit was seen.
  // Both throw gax_base::HeldAcrossFork in a forked copy whose parent was changing what they read
  // at the fork.
  bool keeper_lost() const;

  // Waits for the process to exit and reaps it. Once reaped, the group can
  // no longer be signalled: call terminate() instead to stop leftovers.
  Task<ExitStatus> wait();
  // Reaps and returns the status when the process has exited; never waits.
  std::optional<ExitStatus> try_wait();
  // Sends `sig` to the whole group (Group::none and Group::join: to the process only).
  // No effect once the process was reaped.
  void signal_group(int sig);
  // SIGTERM (and SIGCONT) to the group; SIGKILL to the group once the leader
  // exits or `grace` passes, whichever comes first; then reaps. Returns the
  // leader's status. Safe to call on an exited or reaped child.
  Task<ExitStatus> terminate(std::chrono::milliseconds grace);

  // Output of a piped stream. One reader per stream at a time. Reads that are
  // cancelled lose nothing: data read so far stays buffered.
  // The next line without its '\n' (a last unterminated line included);
  // nullopt at end of stream.
  Task<std::optional<std::string>> read_line(Stream s);
  // Everything up to end of stream.
  Task<std::string> read_all(Stream s);
  // The next chunk as it arrives; nullopt at end of stream.
  Task<std::optional<std::string>> read_chunk(Stream s);
  // The stream's next bytes, at most dest.size() (not 0), into `dest`: first what was read but not
  // yet handed out, else straight from the pipe into `dest`. 0 at end of stream. A cancelled read
  // stores nothing.
  Task<std::size_t> read_into(Stream s, std::span<char> dest);
  // Returns and clears what was read from the stream but not yet handed out
  // (not while a read of that stream is pending).
  std::string take_buffered(Stream s);

  // Writes to the child's stdin pipe; false when the child closed its end.
  Task<bool> write_stdin(std::string data);
  void close_stdin();

  struct Impl;

 private:
  friend struct ChildTestAccess;
  friend std::expected<Child, std::string> spawn(const Spec& spec);
  friend struct internal::RunCore;
  explicit Child(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Starts the process. The error is the system's description of what failed
// (for a missing program: "No such file or directory").
std::expected<Child, std::string> spawn(const Spec& spec);

// A helper program of ours named `name` (gax-keeper, gax-keychain): the one in the directory of
// the binary this code is linked into (an installed module's directory holds its helpers), else
// `build_path` (this build's copy, which test binaries and the build tree's module find). Empty
// when neither is an executable regular file.
std::string helper_program(std::string_view name, const char* build_path);

struct Output {
  ExitStatus status{};
  std::string out{}, err{};
  bool timed_out = false;
  // The stream passed Spec::output_limit: `out` / `err` hold its first output_limit bytes.
  bool out_cut = false, err_cut = false;
  // Child::pid(), Child::left_behind() and Child::keeper_lost() at the end of the run.
  pid_t pid = -1;
  std::vector<pid_t> left_behind{};
  bool keeper_lost = false;
};

// Runs to completion, collecting stdout and stderr (when piped, each up to
// Spec::output_limit) and feeding stdin_data. `timeout` bounds the whole run from the call: the start,
// the exit and the end of output share that one deadline, so a slow start leaves the child the rest of
// it, never a limit of its own; zero, negative, or beyond what nanoseconds can hold means no limit. At
// the deadline the whole group is terminated (SIGTERM, SIGKILL after `grace`) and reaped; the output
// read so far is returned with timed_out set. The child never outlives this call, even when the call is
// cancelled. The error is spawn()'s. Under a keeper (Spec::end_descendants) the start waits for
// the keeper's report on the blocking pool, where the deadline and the call's cancellation end that
// wait: a start that passes the deadline returns timed_out, without a child or a status.
Task<std::expected<Output, std::string>> run(Spec spec, std::chrono::milliseconds timeout,
                                             std::chrono::milliseconds grace = std::chrono::seconds(2));

// The same, with the deadline a time of `clock`'s monotonic time, for a caller that keeps its
// deadlines on the clock it was handed; past the deadline already, nothing is started and the run
// times out at once. The clock must outlive the call.
Task<std::expected<Output, std::string>> run(Spec spec, const gax_base::Clock& clock,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds grace = std::chrono::seconds(2));

}  // namespace gax_process
