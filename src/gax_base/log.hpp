// The one way loggers are made: one per target (`gax_state`, `gax_roderor::engine`, ...), all
// writing to the same standard-error sink, registered with spdlog so its global level and pattern
// apply and a host can reach them by name. Loggers and the sink live for the process (threads the
// interpreter leaves running log while static objects are destroyed at exit), and no fork leaves
// their locks held in the child: every call into spdlog's registry goes through here.
#pragma once

#include <spdlog/fwd.h>

#include <atomic>
#include <memory>
#include <string_view>

namespace gax_base {

// A logger's target name. Every target the system logs under is spelled once, in `log_target`
// below; a component with a new target adds a line there.
class LogTarget {
 public:
  // Only from a string literal (tests make throwaway targets this way); code takes the list's.
  consteval explicit LogTarget(const char* name) : name_(name) {}
  constexpr std::string_view name() const noexcept { return name_; }
  constexpr bool operator==(const LogTarget&) const = default;

 private:
  std::string_view name_;
};

namespace log_target {
inline constexpr LogTarget async{"gax_async"};
inline constexpr LogTarget daemon_client_proxy{"gax_daemon_client::proxy"};
inline constexpr LogTarget engine_executor{"gax_engine::executor"};
inline constexpr LogTarget eventlog{"gax_eventlog"};
// The external coding agents driven as child processes.
inline constexpr LogTarget external_agents_runner{"gax_external_agents::runner"};
inline constexpr LogTarget inference{"gax_inference"};
// The maker's bearer as the remote back-end sees it (its coming expiry).
inline constexpr LogTarget inference_auth{"gax_inference::auth"};
inline constexpr LogTarget inference_adaptive_router{"gax_inference::adaptive_router"};
// The provider wire protocols and their stream readers.
inline constexpr LogTarget inference_protocol{"gax_inference::protocol"};
inline constexpr LogTarget inference_router{"gax_inference::router"};
inline constexpr LogTarget inference_routing_ext{"gax_inference::routing_ext"};
inline constexpr LogTarget inference_stream{"gax_inference::stream"};
// The Microsoft Graph client of the personal-data integrations (the device-code instruction).
inline constexpr LogTarget integrations_msgraph{"gax_integrations::msgraph"};
// The local decode loop and the Codex command-line back-end.
inline constexpr LogTarget inference_tasks_generate{"gax_inference::tasks::generate"};
inline constexpr LogTarget inference_backend_codex_cli{"gax_inference::backend::codex_cli"};
// The tensor library under the local models, as it reports itself.
inline constexpr LogTarget gguf_ggml{"gax_gguf::ggml"};
inline constexpr LogTarget multi{"gax_multi"};
// The agent supervisor and its registry of installed agents.
inline constexpr LogTarget registry{"gax_registry"};
inline constexpr LogTarget registry_manifest{"gax_registry::manifest"};
inline constexpr LogTarget registry_supervisor{"gax_registry::supervisor"};
// The memory engine's spans.
inline constexpr LogTarget roderor_engine{"gax_roderor::engine"};
// The compaction module's completion event; its pass logs under `roderor_compaction_pass`.
inline constexpr LogTarget roderor_compaction{"gax_roderor::compaction"};
inline constexpr LogTarget roderor_compaction_pass{"roderor.compaction"};
inline constexpr LogTarget roderor_context{"roderor.context"};
// The Python-facing runtime (the module and the daemon bridge it drives).
inline constexpr LogTarget runtime{"gax_runtime"};
inline constexpr LogTarget sched_dream{"gax_sched::dream"};
inline constexpr LogTarget sched_executor{"gax_sched::executor"};
inline constexpr LogTarget sched_os{"gax_sched::os_schedule"};
inline constexpr LogTarget sched_store{"gax_sched::store"};
inline constexpr LogTarget state{"gax_state"};
inline constexpr LogTarget voice_enrollment_store{"gax_voice::enrollment_store"};
inline constexpr LogTarget voice_session{"gax_voice::session"};
inline constexpr LogTarget whisper{"gax_whisper"};
inline constexpr LogTarget workflow_checkpoint{"gax_workflow::checkpoint"};
inline constexpr LogTarget workflow_engine{"gax_workflow::engine"};
}  // namespace log_target

// The logger registered under `target`, created on first use. Never null, never destroyed: the
// reference stays valid for the process.
const std::shared_ptr<spdlog::logger>& logger(LogTarget target);

// The host's default logger (the global level is its level), installed in spdlog and kept for
// the process. Replace spdlog's default logger through this, never directly.
void set_default_logger(std::shared_ptr<spdlog::logger> logger);

// spdlog::set_level, for every logger and the ones made later.
void set_global_level(spdlog::level::level_enum level);

// Applies a level list in SPDLOG_LEVEL's syntax ("info", "gax_engine::executor=debug,warn"),
// remembering whether it named a logger of its own: a logger made after that may log below the
// global level. The caller reads the list wherever it comes from (the environment, a setting).
void load_levels(const std::string& levels);

// A target's logger made only once something could be logged under it: while the process logs
// nothing at a level (the global level, which spdlog::set_level gives the default logger too, is
// above it, no level was set for a logger by name through load_env_levels, and no logger has been
// made through `logger` yet), `enabled` answers without making it. A run that logs nothing then
// builds no logger and takes nothing from spdlog's registry. Thread-safe; meant to be a static,
// which needs no destructor (the logger it points to lives for the process), so it is never torn
// down under a thread that still logs at exit.
class LazyLogger {
 public:
  constexpr explicit LazyLogger(LogTarget target) : target_(target) {}
  LazyLogger(const LazyLogger&) = delete;
  LazyLogger& operator=(const LazyLogger&) = delete;
  // Whether a record at `level` would be written.
  bool enabled(spdlog::level::level_enum level);
  // The logger, made on first use.
  spdlog::logger& get();

 private:
  LogTarget target_;
  std::atomic<spdlog::logger*> ready_{nullptr};  // the target's logger, once made
};

// The one standard-error sink every logger of the process writes to (the host's default logger
// too, see the module's set-up), created on first use and kept for the process.
const std::shared_ptr<spdlog::sinks::sink>& stderr_sink();

}  // namespace gax_base
