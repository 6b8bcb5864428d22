// What the supervisor's files share: the slot each agent has and the control of its supervision
// task, and the logger and path spelling of their messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gax_async/sync.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_supervisor/supervisor.hpp"

namespace gax_supervisor {

struct Supervisor::Control {
  gax_async::Event stop;
  gax_async::Event done;
};

struct Supervisor::Slot {
  AgentSpec spec;
  AgentStatus status = AgentStatus::stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> last_exit_code;
  std::uint32_t restart_count = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int32_t> blocked_by_pid;
  std::shared_ptr<Control> control;
};

namespace detail {
inline std::shared_ptr<spdlog::logger> supervisor_log() {
  return gax_base::logger(gax_base::log_target::registry_supervisor);
}

inline std::string lossy(const std::filesystem::path& p) { return gax_base::utf8_lossy(p.native()); }
// Holds `m`, or the call's failure when a thread of the parent held it at the fork of this process.
inline std::expected<std::unique_lock<gax_base::ForkAwareMutex>, SupervisorError> hold(gax_base::ForkAwareMutex& m) {
  try {
    return std::unique_lock(m);
  } catch (const gax_base::HeldAcrossFork& e) {
    return std::unexpected(SupervisorError::plain(e.what()));
  }
}
// Sleeps `d` on the supervisor's clock; ends early when the task is cancelled.
Task<void> nap(std::shared_ptr<gax_base::Clock> clock, std::chrono::nanoseconds d);
}  // namespace detail

}  // namespace gax_supervisor
