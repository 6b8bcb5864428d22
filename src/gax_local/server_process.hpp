// Supervised model-server processes: the free loopback port, the command line with its
// environment and log files, the process group of its own with a lifeline watcher that kills the
// group when this process goes away, the on-disk process record, liveness and resident memory
// read from /proc, and the process-wide teardown reaper that kills and confirms groups while their
// admission allocation stays pending.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_home/env.hpp"
#include "gax_local/errors.hpp"
#include "gax_process/process.hpp"

namespace gax_base {
class Clock;
class FileEnv;
}  // namespace gax_base

namespace gax_local {

class AdmissionCoordinator;

// The errno of a failed system call, with its text.
struct SysError {
  int code = 0;
  std::string text;
};

std::expected<std::uint16_t, LocalError> alloc_loopback_port();

// "logs"/"vllm-mlx-{port}.{stream}.log" under the product home; none without a home.
std::optional<std::filesystem::path> log_path(const std::optional<std::filesystem::path>& home, std::uint16_t port,
                                              std::string_view stream);
// The `--reasoning-parser` value for a family hint, or none.
std::optional<std::string> reasoning_parser(std::string_view family_hint);

// The watcher that kills the server's group when its input closes: a shell in the server's group,
// started through gax_process with an empty environment, reading its input pipe.
class Lifeline {
 public:
  explicit Lifeline(gax_process::Child watcher) : watcher_(std::move(watcher)) {}
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;
  // Closes the input (the watcher then kills the group, itself included); the watcher is reaped
  // in the background.
  ~Lifeline();
  pid_t pid() const { return watcher_.pid(); }
  // The watcher's state without waiting: exited (and reaped), running, or an error.
  std::expected<bool, SysError> try_reap();
  bool reaped() const { return reaped_; }

 private:
  gax_process::Child watcher_;
  bool reaped_ = false;
};
std::unique_ptr<Lifeline> spawn_lifeline(pid_t process_group_id);

struct ServerLaunch {
  std::filesystem::path executable;
  std::string runtime_model;
  std::uint16_t port = 0;
  bool disable_xet = false;
  std::string family_hint;
  std::filesystem::path hub_dir;              // HF_HUB_CACHE of the child
  std::optional<std::filesystem::path> home;  // the product home, for the log files
  std::shared_ptr<gax_base::Clock> clock;     // the retries' pauses (null: the system clock)
  // The child's whole environment (server_environment()): nothing else of this process's reaches it.
  std::map<std::string, std::string> env{};
};
// The variables a vllm-mlx server is given of `env`, and nothing else of it (API keys and tokens of
// other services stay out): the basics a Python program runs on (PATH, HOME, USER, LOGNAME,
// SHELL, TMPDIR, TZ, LANG, LANGUAGE, LC_*), the caches' places (XDG_CACHE_HOME, HF_HOME), the
// model hub's own settings (HF_TOKEN and HUGGING_FACE_HUB_TOKEN for gated models, HF_ENDPOINT for a
// mirror, HF_HUB_OFFLINE), and what reaching the hub through a proxy or a private certificate
// authority takes (HTTP(S)_PROXY, NO_PROXY, ALL_PROXY in both cases, SSL_CERT_FILE, SSL_CERT_DIR,
// REQUESTS_CA_BUNDLE).
std::map<std::string, std::string> server_environment(const gax_home::Env& env);
// The command line of a launch (program first).
std::vector<std::string> server_argv(const ServerLaunch& launch);
std::expected<gax_process::Child, LocalError> spawn_server(const ServerLaunch& launch);

// Log size plus the bytes of the repository's cache folder: any change counts as progress.
std::optional<std::uint64_t> dir_bytes(const std::filesystem::path& dir);
std::optional<std::uint64_t> progress_mark(const std::optional<std::filesystem::path>& log,
                                           const std::filesystem::path& repo_dir);

// /proc readers.
std::optional<std::string> linux_stat_field(std::string_view stat_text, std::size_t n);
std::optional<std::string> process_started(pid_t pid);
std::expected<std::vector<pid_t>, SysError> process_group_members(pid_t process_group_id);
std::optional<std::uint64_t> process_rss_bytes(pid_t pid);

class ManagedServer {
 public:
  // Its waits and its last use follow `clock` (null: the system clock).
  ManagedServer(gax_process::Child leader, std::unique_ptr<Lifeline> lifeline,
                std::optional<std::filesystem::path> record, std::uint16_t port,
                std::shared_ptr<gax_base::Clock> clock = nullptr);
  ~ManagedServer();
  ManagedServer(ManagedServer&&) noexcept;
  ManagedServer& operator=(ManagedServer&&) noexcept;

  std::string endpoint() const;
  std::uint16_t port() const { return port_; }
  std::optional<pid_t> process_group_id() const { return pgid_; }
  const Lifeline* lifeline() const { return lifeline_.get(); }
  const std::shared_ptr<gax_base::Clock>& clock() const { return clock_; }
  std::chrono::steady_clock::time_point last_used;

  std::expected<bool, SysError> is_alive();
  std::expected<bool, SysError> requires_endpoint_health_for_reuse();
  std::expected<bool, SysError> process_group_is_alive();
  std::expected<void, SysError> start_kill_all();
  // Leader reaped, no member but the watcher left, record removed, watcher reaped (a still running
  // watcher is killed and waited for up to about 100 ms).
  std::expected<bool, SysError> fully_exited();
  gax_async::Task<bool> stop();
  std::optional<std::uint64_t> rss_bytes();

 private:
  std::shared_ptr<gax_base::Clock> clock_;
  std::unique_ptr<gax_process::Child> leader_;
  std::unique_ptr<Lifeline> lifeline_;
  std::optional<std::filesystem::path> record_;
  std::optional<pid_t> pgid_;
  std::uint16_t port_ = 0;
  bool leader_exited_ = false;
};

// Writes "{pgid}.json" (a durable owner-private replace through `files`, null: the real file
// environment); none when it could not be written or the identities cannot be read.
std::optional<std::filesystem::path> record_server_process(const std::filesystem::path& dir, std::string_view model,
                                                           std::uint16_t port, pid_t process_group_id,
                                                           const Lifeline* lifeline,
                                                           gax_base::FileEnv* files = nullptr);

// Hands a server to the process-wide reaper, which kills its group, confirms it gone and then
// finishes the model's allocation (vllm_process_allocation_id). The allocation is pending from this call on.
// Where the reaper thread cannot run, the group is torn down at once and the mark cleared.
void enqueue_teardown(const std::string& model, ManagedServer server,
                      std::shared_ptr<AdmissionCoordinator> coordinator);

}  // namespace gax_local
