// The one way loggers are made: one per target (`gax_state`, `gax_roderor::engine`, ...), all
// writing to the same standard-error sink, registered with spdlog so its global level and pattern
// apply and a host can reach them by name.
#pragma once

#include <spdlog/fwd.h>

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
// The memory engine's spans.
inline constexpr LogTarget roderor_engine{"gax_roderor::engine"};
// The compaction module's completion event; its pass logs under `roderor_compaction_pass`.
inline constexpr LogTarget roderor_compaction{"gax_roderor::compaction"};
inline constexpr LogTarget roderor_compaction_pass{"roderor.compaction"};
inline constexpr LogTarget roderor_context{"roderor.context"};
// The Python-facing runtime (the module and the daemon bridge it drives).
inline constexpr LogTarget runtime{"gax_runtime"};
inline constexpr LogTarget state{"gax_state"};
inline constexpr LogTarget voice_session{"gax_voice::session"};
}  // namespace log_target

// The logger registered under `target`, created on first use. Never null.
std::shared_ptr<spdlog::logger> logger(LogTarget target);

}  // namespace gax_base
