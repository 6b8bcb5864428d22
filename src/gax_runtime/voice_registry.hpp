// The process-wide registry of live voice sessions: listed, queried and
// stopped by the voice functions, and swept of sessions idle for too long.
// Nothing in this module creates sessions yet; the registry is what the
// voice entry points share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"

namespace gax_runtime {

// What the registry needs of a session.
class VoiceSession {
 public:
  virtual ~VoiceSession() = default;
  // Seconds since the Unix epoch of the session's last activity.
  std::atomic<std::uint64_t> last_activity{0};
  // Stops the session: nothing, or the error's text.
  virtual gax_async::Task<std::expected<void, std::string>> stop() = 0;
};

class VoiceSessionRegistry : public std::enable_shared_from_this<VoiceSessionRegistry> {
 public:
  // Idleness is measured in whole seconds of `clock`'s wall time, as the sessions stamp activity.
  static std::shared_ptr<VoiceSessionRegistry> create(std::shared_ptr<gax_base::Clock> clock,
                                                      std::uint64_t idle_timeout_secs = 300,
                                                      std::chrono::milliseconds sweep_interval = std::chrono::seconds(60));

  void insert(const std::string& id, std::shared_ptr<VoiceSession> session);
  std::vector<std::string> list() const;
  bool contains(const std::string& id) const;
  // Removes and stops the session; "voice listener not running" for an unknown id.
  gax_async::Task<std::expected<void, std::string>> stop(std::string id);
  // One sweep: stops and removes every session idle for longer than the timeout.
  gax_async::Task<void> reap_idle();
  // Starts the periodic sweep once, on the runtime the calling thread runs
  // in; outside a runtime worker it logs a warning and starts nothing.
  void start_sweeper();
  bool sweeper_running() const;

 private:
  std::uint64_t idle_timeout_secs_ = 300;
  std::chrono::milliseconds sweep_interval_{60000};
  std::uint64_t unix_now() const;
  std::shared_ptr<gax_base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<VoiceSession>> sessions_;
  mutable std::mutex sweeper_mu_;
  bool sweeper_started_ = false;
};

// The process-wide registry, built on first use with its sweeper started
// on the shared runtime.
std::shared_ptr<VoiceSessionRegistry> voice_registry();

}  // namespace gax_runtime
