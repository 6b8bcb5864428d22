// The process's live voice sessions by id, with a sweeper that stops sessions idle for more than
// five minutes. The sweeper holds only a weak reference, so it never keeps its registry alive.
//
// A registry made before a fork may be used in the child: a lock of it that a thread of the parent
// held at the fork fails there at once (gax_base::HeldAcrossFork, thrown by list, contains, insert
// and stop), one that was free works as usual, and the child runs a sweeper of its own (the
// parent's did not come along).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_base/fork.hpp"
#include "gax_voice/error.hpp"

namespace gax_base {
class Clock;
}

namespace gax_voice {

// A voice input listener driven by a session; only stopping it is used here.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual gax_async::Task<std::expected<void, VoiceError>> stop() = 0;
};

struct VoiceSession {
  // Seconds since the Unix epoch of the last activity; whoever feeds the session sets it.
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Listener> listener;
  // Sends the session's one-shot stop signal (empty: none).
  std::function<void()> stop_signal;
  // Awaits the end of the session's own task (empty: none); how it ended does not matter.
  std::function<gax_async::Task<void>()> join;

  // Signals, stops the listener (one that is not running counts as stopped), awaits the task.
  // Another listener error is returned at once and the task is left to run on.
  gax_async::Task<std::expected<void, VoiceError>> stop();
};

class VoiceSessionRegistry : public std::enable_shared_from_this<VoiceSessionRegistry> {
 public:
  static constexpr std::uint64_t kIdleTimeoutSecs = 300;
  static constexpr std::uint64_t kSweepIntervalSecs = 60;

  explicit VoiceSessionRegistry(std::shared_ptr<gax_base::Clock> clock);

  std::vector<std::string> list() const;
  bool contains(const std::string& session_id) const;
  // Registers a session (replacing one of the same id); the live-transcription path would call it.
  void insert(std::string session_id, VoiceSession session);
  // Starts the sweeper on the shared runtime, once per process: in a forked child the first call
  // starts the child's own.
  void start_sweeper();
  // Whether this process's sweeper was started.
  bool sweeper_started() const;
  // Removes the session and stops it; NotRunning when the id is not registered.
  gax_async::Task<std::expected<void, VoiceError>> stop(std::string session_id);
  // One sweep: stops, one after another, the sessions idle for more than the time-out. In a forked
  // child, the sessions under a lock the parent held at the fork are left as they are.
  gax_async::Task<void> reap_idle();

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable gax_base::ForkAwareSharedMutex m;
    std::unordered_map<std::string, VoiceSession> sessions;
  };
  Shard& shard_of(const std::string& id) const;
  std::optional<VoiceSession> take(const std::string& id);

  std::shared_ptr<gax_base::Clock> clock_;
  mutable std::array<Shard, kShards> shards_;
  static constexpr std::uint64_t kNoSweeper = ~std::uint64_t{0};
  gax_base::ForkAwareMutex sweeper_m_;
  // The fork generation of the process whose sweeper was started (kNoSweeper: none yet).
  std::atomic<std::uint64_t> sweeper_generation_{kNoSweeper};
};

}  // namespace gax_voice
