// Running tasks: one occurrence of a task as an agent (named, skipped when already serviced,
// recorded on the task), and the loop that repeats it by its trigger. Time comes from the clock
// it is handed, which tests replace to drive the loop without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/time.hpp"
#include "gax_multi/runner.hpp"
#include "gax_multi/shared.hpp"
#include "gax_sched/cron.hpp"
#include "gax_sched/task.hpp"

namespace gax_sched {

// "{id}:{once|int|cron|file}:{bucket}"; none for a manual task.
std::optional<std::string> occurrence_id(const Task& task, std::optional<std::uint64_t> file_hash,
                                         gax_base::Timestamp now);
// SipHash-1-3 (zero key) of the file's length (8 bytes little-endian) followed by its bytes; none
// when it cannot be read.
std::optional<std::uint64_t> file_hash(const std::filesystem::path& path);
std::uint64_t siphash13(std::string_view message);

// A watched file's content hash, looked at again and again: while the file's size, times and
// identity stay as they were at the last hash (and that stamp is more than two seconds old), the
// last hash stands and the file is not read again. Each hash streams the file in constant memory.
class WatchedFile {
 public:
  explicit WatchedFile(std::filesystem::path path) : path_(std::move(path)) {}
  // file_hash of the file, or the last one while the file looks unchanged.
  std::optional<std::uint64_t> look();
  // How many times the file was read and hashed.
  std::uint64_t hashes() const { return hashes_; }

 private:
  struct Stamp {
    std::uint64_t dev, ino, size;
    std::int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    bool operator==(const Stamp&) const = default;
  };
  std::filesystem::path path_;
  std::optional<Stamp> stamp_;
  std::optional<std::uint64_t> hash_;
  bool trusted_ = false;
  std::uint64_t hashes_ = 0;
};

// How long the loop waits between occurrences of an interval task: checked_interval of the
// schedule text (unreadable text, and intervals below one second or above ten years, refused).
std::expected<std::chrono::nanoseconds, std::string> loop_interval(const Task& task);

class Executor {
 public:
  // `zone` gives the seconds east of UTC of the zone cron expressions are read in, at a UTC
  // instant: by default the machine's local time zone, as cron reads the crontab. The
  // occurrences' runtimes start commands through `processes`.
  Executor(std::shared_ptr<gax_multi::AgentRunner> runner, std::shared_ptr<gax_base::Clock> clock,
           std::shared_ptr<gax_services::ProcessSpawner> processes, UtcOffsetAt zone = local_utc_offset);

  // The state store, event log and policies every occurrence's action runtime shares.
  const gax_multi::SharedInfra& infra() const { return infra_; }

  // Runs one occurrence (or returns the execution that already serviced it) and records it on the task.
  gax_async::Task<TaskExecution> run_occurrence(Task& task, std::optional<std::uint64_t> file_hash);

  // Called after each occurrence the loop runs, with the task as it now stands (to persist it), on
  // the blocking pool. A failure text ends the loop, which then fails with it. `stop` is requested
  // when the loop's wait for the hook is cancelled: the loop (and the task it reads) waits for the
  // hook to return, so a hook that waits (for the store's lock) ends that wait.
  using OnOccurrence = std::function<std::optional<std::string>(const Task&, std::stop_token stop)>;

  // Runs the task by its trigger until `max_iterations` occurrences, the task's `enabled` is
  // false, or `cancel` fires. Interval tasks wait their interval between occurrences, cron tasks
  // wait for each fire time of their expression (in the executor's zone), file-watch tasks poll
  // every 2 s for a change. Fails (before running anything) on an interval or cron schedule the
  // loop cannot follow, and after an occurrence whose `on_occurrence` failed (with its text).
  gax_async::Task<std::expected<std::vector<TaskExecution>, std::string>> run_loop(
      Task& task, gax_async::CancellationToken cancel, std::optional<std::uint32_t> max_iterations,
      OnOccurrence on_occurrence = {});

 private:
  gax_async::Task<std::vector<TaskExecution>> run_timed(Task& task, gax_async::CancellationToken cancel,
                                                        std::optional<std::uint32_t> max_iterations,
                                                        const OnOccurrence& on_occurrence,
                                                        std::optional<std::string>& failure);
  gax_async::Task<std::vector<TaskExecution>> run_file_watch(Task& task, gax_async::CancellationToken cancel,
                                                             std::optional<std::uint32_t> max_iterations,
                                                             const OnOccurrence& on_occurrence,
                                                             std::optional<std::string>& failure);
  // Sleeps `d` unless cancelled first; true when cancelled.
  gax_async::Task<bool> wait(std::chrono::nanoseconds d, gax_async::CancellationToken cancel);

  std::shared_ptr<gax_multi::AgentRunner> runner_;
  std::shared_ptr<gax_base::Clock> clock_;
  UtcOffsetAt zone_;
  gax_multi::SharedInfra infra_;
};

}  // namespace gax_sched
