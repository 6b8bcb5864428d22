// The per-user agent supervisor: owns the product home's agents under an exclusive lock, starts
// each agent's program in its own session with its output appended to log files, restarts it by
// its policy with back-off, refuses to run an agent another live instance runs (pid files), stops
// it with SIGTERM then SIGKILL to its process group, and persists every change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/private_file.hpp"
#include "gax_home/env.hpp"
#include "gax_manifest/manifest.hpp"
#include "gax_supervisor/errors.hpp"
#include "gax_supervisor/install.hpp"
#include "gax_supervisor/records.hpp"

namespace gax_async {
class Event;
}

namespace gax_supervisor {

using gax_async::Task;

enum class StopSignal : std::uint8_t { term, kill };

struct SupervisorOptions {
  // The clock of supervision: its sleeps (back-off, stop grace, wait polls) and the readings of
  // run length and start time. Required: a supervisor opened without one is refused.
  std::shared_ptr<gax_base::Clock> clock;
  // The environment the agents' definitions are read in (PATH for interpreters, the trusted
  // publisher keys), and the host environment whose allow-listed variables every child
  // inherits. Required too.
  std::shared_ptr<const gax_home::Env> env;
  // Where pid files live; default: run/ beside the manifest (none: no double-spawn guard).
  std::optional<std::filesystem::path> run_dir{};
  bool run_dir_set = false;
  // Entries every child receives first.
  std::map<std::string, std::string> default_env{};
  unsigned stop_grace_secs = 10;
};

// Pid files (run/<id>.supervisor.pid written here, run/<id>.pid written by an agent itself).
void write_supervisor_pid_file(const std::optional<std::filesystem::path>& run_dir, const std::string& id, pid_t pid,
                               std::int64_t started_at);
std::optional<SupervisorPidRecord> read_supervisor_pid_record(const std::filesystem::path& file);
// The record of run/<id>.supervisor.pid when the process it names runs, started when recorded
// and leads its own process group: the agent a supervisor started, whichever process that was.
std::optional<SupervisorPidRecord> surviving_agent(const std::filesystem::path& run_dir, const std::string& id);
void clear_supervisor_pid_file(const std::optional<std::filesystem::path>& run_dir, const std::string& id, pid_t pid);
// The live pid a file names; unreadable, unparseable, stale (no such process) or not a real
// process id (0, 1, negative) gives none; the file is removed then when `remove_stale`.
std::optional<pid_t> read_live_pid(const std::string& id, const std::filesystem::path& path, bool remove_stale);
std::optional<std::pair<std::filesystem::path, pid_t>> external_agent_pid(
    const std::optional<std::filesystem::path>& run_dir, const std::string& id);
void reap_empty_logs(const std::filesystem::path& logs_dir, const std::string& id);

// The checks every agent definition passes before it is stored or loaded: its id, its command,
// its work context, its method allow-list (normalised in place) and the values the stored
// manifest can hold (a back-off of at most 2^63 - 1 seconds).
std::expected<void, SupervisorError> check_agent_spec(AgentSpec& spec);

// The agents.json document at `path` (missing: no agents; the mode repaired to 0600).
std::expected<std::vector<AgentSpec>, SupervisorError> load_manifest(const std::filesystem::path& path);

// One window of a log file, newest lines counted back from the end.
struct StreamWindow {
  std::vector<std::string> lines;
  std::uint64_t total = 0;
  bool more = false;
};
inline constexpr std::uint64_t kLogScanCeiling = 8 * 1024 * 1024;
std::expected<StreamWindow, SupervisorError> read_stream_window_sync(const std::filesystem::path& path, std::uint64_t n,
                                                                     std::uint64_t offset);

// Reaches the supervisor's locks in tests (a thread that holds one when the process forks).
struct SupervisorTestAccess;

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  static std::expected<std::shared_ptr<Supervisor>, SupervisorError> with_paths(std::filesystem::path manifest_path,
                                                                                std::filesystem::path logs_dir,
                                                                                SupervisorOptions options = {});
  // The user's supervisor: agents.json under the product home `env` names, on `clock`.
  static std::expected<std::shared_ptr<Supervisor>, SupervisorError> user_default(
      std::shared_ptr<const gax_home::Env> env, std::shared_ptr<gax_base::Clock> clock);
  static std::expected<std::filesystem::path, SupervisorError> user_default_manifest_path(const gax_home::Env& env);
  // Read-only views of agents.json, for a process that holds no supervisor (an agent whose pid
  // file under run/ beside it names its running process is listed as running).
  static std::expected<std::vector<ManagedAgent>, SupervisorError> list_from_manifest(
      const std::filesystem::path& path);
  static std::expected<std::vector<AgentHealth>, SupervisorError> health_from_manifest(
      const std::filesystem::path& path);

  const std::filesystem::path& manifest_path() const { return manifest_path_; }
  const std::filesystem::path& logs_dir() const { return logs_dir_; }
  std::filesystem::path agents_dir() const;

  Task<std::expected<ManagedAgent, SupervisorError>> upsert(AgentSpec spec);
  Task<std::expected<ManagedAgent, SupervisorError>> start(std::string id);
  Task<std::expected<ManagedAgent, SupervisorError>> stop(std::string id, StopSignal signal);
  Task<std::expected<ManagedAgent, SupervisorError>> restart(std::string id);
  Task<std::expected<bool, SupervisorError>> remove(std::string id);
  std::optional<ManagedAgent> get(const std::string& id) const;
  std::vector<ManagedAgent> list() const;
  std::vector<AgentHealth> health() const;
  Task<std::expected<ManagedAgent, SupervisorError>> wait_for(std::string id, std::vector<AgentStatus> targets,
                                                              std::chrono::nanoseconds timeout,
                                                              std::chrono::nanoseconds poll);
  struct InstallResult {
    std::vector<std::pair<std::string, std::string>> missing_optional;
    std::optional<ManagedAgent> agent;
  };
  Task<std::expected<InstallResult, SupervisorError>> install_manifest(gax_manifest::AgentManifest manifest,
                                                                       HostCapabilities host);
  Task<std::expected<LogTail, SupervisorError>> read_log(std::string id, std::optional<std::uint64_t> n,
                                                         std::optional<std::string> stream,
                                                         std::optional<std::uint64_t> offset);
  // Writes agents.json and mirrors the scoped agent's spec into its manifest, which must be
  // written too (every agent's, and reaps removed agents' manifest directories, without a scope).
  std::expected<void, SupervisorError> persist_with_manifest_scope(const std::optional<std::string>& scope);
  // Ends the agent's supervision task and its process group (SIGKILL at once, or SIGTERM and
  // SIGKILL after the grace period, repeated until the group is empty or another grace period has
  // passed), then waits briefly for the task to clean up. False when the group still had running
  // processes at the end.
  // `hurry`, once set, cuts the grace period short (the caller stopped waiting).
  Task<bool> teardown_running(std::string id, StopSignal signal, std::shared_ptr<gax_async::Event> hurry = nullptr);
  // Stops every agent (tests, process exit).
  Task<void> stop_all();

  struct Slot;
  struct Control;

 private:
  friend struct SupervisorTestAccess;
  Supervisor(std::filesystem::path manifest_path, std::filesystem::path logs_dir, int lock_fd, SupervisorOptions o);
  Task<std::expected<ManagedAgent, SupervisorError>> upsert_with(AgentSpec spec,
                                                                 std::optional<gax_manifest::AgentManifest> base);
  // agents.json, then the agent's manifest: `base` (an installed manifest) or the stored one with
  // the agent's AgentSpec mirrored into it.
  std::expected<void, SupervisorError> persist_agent(const std::string& id,
                                                     const std::optional<gax_manifest::AgentManifest>& base);
  // agents.json, then the removed agent's manifest folder; no other agent's manifest is touched.
  std::expected<void, SupervisorError> persist_removal(const std::string& id);
  std::expected<void, SupervisorError> write_agents_json();
  Task<std::expected<ManagedAgent, SupervisorError>> stop_now(std::string id, StopSignal signal,
                                                              std::shared_ptr<gax_async::Event> hurry);
  // SIGKILL to the group until no process of it runs or `limit` has passed; false when some still ran.
  static Task<bool> end_group(pid_t group, std::chrono::nanoseconds limit);
  // The grace period of a stop (at least a second): how long TERM is given, and then KILL.
  std::chrono::nanoseconds kill_grace() const;
  // One poll of the grace period: 200 ms, or less once the supervision task has reaped the leader.
  static Task<void> pause_for_leader(std::shared_ptr<Control> control, std::shared_ptr<gax_base::Clock> clock);
  // Follows an agent left running by an earlier supervisor until it ends, then applies its
  // restart policy.
  static Task<void> watch_adopted(std::shared_ptr<Supervisor> self, AgentSpec spec, std::shared_ptr<Control> control,
                                  pid_t pid, std::uint64_t start_ticks);
  void adopt_survivors();
  static Task<void> supervise(std::shared_ptr<Supervisor> self, AgentSpec spec, std::shared_ptr<Control> control);
  Task<bool> sleep_or_stop(std::chrono::nanoseconds d, std::shared_ptr<Control> control);
  ManagedAgent snapshot_locked(const Slot& s) const;
  void set_status(const std::string& id, AgentStatus st, std::optional<std::uint32_t> pid,
                  std::optional<std::int64_t> started_at);
  // Records a freshly spawned child as running, unless a stop has taken this run's control in
  // the meantime (it read no pid, so it signalled nothing): then false, and the caller ends it.
  bool claim_running(const std::string& id, const std::shared_ptr<Control>& control, std::uint32_t pid,
                     std::int64_t started_at);
  void record_exit(const std::string& id, std::int32_t code);
  std::uint32_t bump_restart(const std::string& id);
  void mark_errored(const std::string& id);
  void set_blocked_by(const std::string& id, std::optional<std::int32_t> pid);
  void reset_restart_count(const std::string& id);

  std::filesystem::path manifest_path_;
  std::filesystem::path logs_dir_;
  gax_base::File lock_fd_;
  SupervisorOptions options_;
  std::optional<std::filesystem::path> run_dir_;
  // The supervisor is process-wide and a forked child may use it: there a lock that a thread of the
  // parent held at the fork fails every call that needs it at once (the calls that return an error
  // return one naming the fork), and a lock that was free works as usual.
  mutable gax_base::ForkAwareMutex mu_;
  std::map<std::string, std::unique_ptr<Slot>> slots_;
  // Manifests found on disk that failed the checks: not supervised, and their folders kept.
  std::set<std::string> refused_;
  gax_base::ForkAwareMutex persist_mu_;
};

}  // namespace gax_supervisor
