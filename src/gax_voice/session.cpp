#include "gax_voice/session.hpp"

#include "gax_base/log_format.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "gax_async/cancel.hpp"
#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/log.hpp"

namespace gax_voice {
namespace {

auto log() { return gax_base::logger(gax_base::log_target::voice_session); }

gax_async::Task<void> run_sweeper(std::weak_ptr<VoiceSessionRegistry> weak, std::shared_ptr<gax_base::Clock> clock,
                                  std::uint64_t interval_secs) {
  const auto period = std::chrono::seconds(interval_secs);
  auto next = clock->monotonic_now() + period;  // the first sweep comes one period after the start
  const gax_async::CancellationToken never;
  for (;;) {
    const bool reached = co_await gax_async::sleep_until(*clock, next, never);
    (void)reached;
    next += period;
    auto registry = weak.lock();
    if (!registry) co_return;
    co_await registry->reap_idle();
  }
}

}  // namespace

gax_async::Task<std::expected<void, VoiceError>> VoiceSession::stop() {
  if (auto signal = std::exchange(stop_signal, nullptr)) signal();
  if (listener) {
    auto stopped = co_await listener->stop();
    if (!stopped && stopped.error().kind != VoiceError::Kind::not_running) co_return std::unexpected(stopped.error());
  }
  if (auto j = std::exchange(join, nullptr)) {
    try {
      co_await j();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // How the session's task ended does not matter, only that it did.
    }
  }
  co_return std::expected<void, VoiceError>{};
}

VoiceSessionRegistry::VoiceSessionRegistry(std::shared_ptr<gax_base::Clock> clock) : clock_(std::move(clock)) {}

VoiceSessionRegistry::Shard& VoiceSessionRegistry::shard_of(const std::string& id) const {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

std::vector<std::string> VoiceSessionRegistry::list() const {
  std::vector<std::string> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.m);
    for (const auto& [id, session] : s.sessions) out.push_back(id);
  }
  return out;
}

bool VoiceSessionRegistry::contains(const std::string& session_id) const {
  const Shard& s = shard_of(session_id);
  std::shared_lock lock(s.m);
  return s.sessions.contains(session_id);
}

void VoiceSessionRegistry::insert(std::string session_id, VoiceSession session) {
  Shard& s = shard_of(session_id);
  std::unique_lock lock(s.m);
  s.sessions.insert_or_assign(std::move(session_id), std::move(session));
}

std::optional<VoiceSession> VoiceSessionRegistry::take(const std::string& id) {
  Shard& s = shard_of(id);
  std::unique_lock lock(s.m);
  auto it = s.sessions.find(id);
  if (it == s.sessions.end()) return std::nullopt;
  VoiceSession out = std::move(it->second);
  s.sessions.erase(it);
  return out;
}

void VoiceSessionRegistry::start_sweeper() {
  const std::uint64_t generation = gax_base::fork_generation();
  if (sweeper_generation_.load(std::memory_order_acquire) == generation) return;
  std::lock_guard lock(sweeper_m_);
  if (sweeper_generation_.load(std::memory_order_relaxed) == generation) return;
  gax_async::spawn(run_sweeper(weak_from_this(), clock_, kSweepIntervalSecs));
  sweeper_generation_.store(generation, std::memory_order_release);
}

bool VoiceSessionRegistry::sweeper_started() const {
  return sweeper_generation_.load(std::memory_order_acquire) == gax_base::fork_generation();
}

gax_async::Task<std::expected<void, VoiceError>> VoiceSessionRegistry::stop(std::string session_id) {
  auto session = take(session_id);
  if (!session) co_return std::unexpected(VoiceError::not_running());
  auto result = co_await session->stop();
  co_return result;
}

gax_async::Task<void> VoiceSessionRegistry::reap_idle() {
  const auto now = clock_->system_now().time_since_epoch();
  const auto secs = now.count() < 0
                        ? std::uint64_t{0}
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const std::uint64_t cutoff = secs > kIdleTimeoutSecs ? secs - kIdleTimeoutSecs : 0;
  std::vector<std::string> idle;
  for (const Shard& s : shards_) {
    // The sweeper must not fail: a shard a thread of the parent held at the fork is skipped. One
    // taken here is never refused after, so stopping what it holds cannot fail on its lock.
    if (!s.m.lock_shared_unless_inherited()) continue;
    std::shared_lock lock(s.m, std::adopt_lock);
    for (const auto& [id, session] : s.sessions)
      if (session.last_activity->load() < cutoff) idle.push_back(id);
  }
  for (const auto& id : idle) {
    auto stopped = co_await stop(id);
    if (stopped) {
      log()->info("voice session reaped (idle) session_id={}", id);
    } else {
      log()->info("voice session reap: stop returned error session_id={} error={}", id, stopped.error().message());
    }
  }
}

}  // namespace gax_voice
