#include "gax_runtime/voice_registry.hpp"

#include "gax_runtime/services_root.hpp"


#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"

namespace gax_runtime {

namespace {

std::shared_ptr<spdlog::logger> voice_log() {
  static const std::shared_ptr<spdlog::logger> log = gax_base::logger(gax_base::log_target::voice_session);
  return log;
}

gax_async::Task<void> run_sweeper(std::weak_ptr<VoiceSessionRegistry> weak, std::chrono::milliseconds period) {
  for (;;) {
    co_await gax_async::sleep_for(period);
    auto reg = weak.lock();
    if (!reg) co_return;  // the registry is gone: so is its sweeper
    co_await reg->reap_idle();
  }
}

}  // namespace

std::shared_ptr<VoiceSessionRegistry> VoiceSessionRegistry::create(std::shared_ptr<gax_base::Clock> clock,
                                                                   std::uint64_t idle_timeout_secs,
                                                                   std::chrono::milliseconds sweep_interval) {
  auto r = std::make_shared<VoiceSessionRegistry>();
  r->idle_timeout_secs_ = idle_timeout_secs;
  r->sweep_interval_ = sweep_interval;
  r->clock_ = std::move(clock);
  return r;
}

std::uint64_t VoiceSessionRegistry::unix_now() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void VoiceSessionRegistry::insert(const std::string& id, std::shared_ptr<VoiceSession> session) {
  std::lock_guard lk(mu_);
  sessions_[id] = std::move(session);
}

std::vector<std::string> VoiceSessionRegistry::list() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

bool VoiceSessionRegistry::contains(const std::string& id) const {
  std::lock_guard lk(mu_);
  return sessions_.contains(id);
}

gax_async::Task<std::expected<void, std::string>> VoiceSessionRegistry::stop(std::string id) {
  std::shared_ptr<VoiceSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) co_return std::unexpected("voice listener not running");
    s = std::move(it->second);
    sessions_.erase(it);
  }
  auto r = co_await s->stop();
  co_return r;
}

gax_async::Task<void> VoiceSessionRegistry::reap_idle() {
  auto self = shared_from_this();
  const std::uint64_t now = unix_now();
  const std::uint64_t cutoff = now > idle_timeout_secs_ ? now - idle_timeout_secs_ : 0;
  std::vector<std::string> idle;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_)
      if (s->last_activity.load() < cutoff) idle.push_back(id);
  }
  for (const auto& id : idle) {
    auto r = co_await stop(id);
    if (r)
      voice_log()->info("voice session reaped (idle) session_id={}", id);
    else
      voice_log()->info("voice session reap: stop returned error session_id={} error={}", id, r.error());
  }
}

void VoiceSessionRegistry::start_sweeper() {
  std::lock_guard lk(sweeper_mu_);
  if (sweeper_started_) return;
  if (!gax_async::on_runtime_thread()) {
    voice_log()->warn(
        "voice session sweeper called outside the asynchronous runtime and not started; idle sessions will not be "
        "reaped automatically");
    return;
  }
  gax_async::spawn(run_sweeper(weak_from_this(), sweep_interval_));
  sweeper_started_ = true;
}

bool VoiceSessionRegistry::sweeper_running() const {
  std::lock_guard lk(sweeper_mu_);
  return sweeper_started_;
}

std::shared_ptr<VoiceSessionRegistry> voice_registry() {
  static std::mutex mu;
  static std::shared_ptr<VoiceSessionRegistry> reg;
  std::lock_guard lk(mu);
  if (reg) return reg;
  auto fresh = VoiceSessionRegistry::create(services().clock);
  // Started from inside the shared runtime, so the sweep runs there.
  auto start = [](std::shared_ptr<VoiceSessionRegistry> r) -> gax_async::Task<void> {
    r->start_sweeper();
    co_return;
  };
  gax_async::block_on(start(fresh));
  reg = std::move(fresh);
  return reg;
}

}  // namespace gax_runtime
