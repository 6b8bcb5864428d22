#include "gax_local/server_pool.hpp"

#include "gax_base/log_format.hpp"

#include <cstdio>

#include "gax_async/clock_sleep.hpp"
#include "gax_async/runtime.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_local/admission.hpp"
#include "gax_local/hf_cache.hpp"
#include "gax_services/services.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_local {

namespace fs = std::filesystem;

namespace {

// A poll's pause, on the services' clock.
gax_async::Task<void> pause(const gax_base::Clock& clock, std::chrono::nanoseconds d) {
  const auto wake = clock.monotonic_now() + std::chrono::duration_cast<gax_base::Clock::Duration>(d);
  (void)co_await gax_async::sleep_until(clock, wake, gax_async::CancellationToken());
}

std::shared_ptr<spdlog::logger> vllm_log() { return gax_base::logger(gax_base::log_target::inference); }

class PoolDispatchGuard final : public gax_inference::DispatchGuard {
 public:
  PoolDispatchGuard(std::shared_ptr<gax_async::Mutex> m, gax_async::Mutex::Guard g)
      : mutex_(std::move(m)), guard_(std::move(g)) {}

 private:
  std::shared_ptr<gax_async::Mutex> mutex_;  // declared first: the guard is released before the mutex goes
  gax_async::Mutex::Guard guard_;
};

std::string trim_zeros(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  char buf[64];
  auto fmt = [&](long long whole, long long frac, int digits, const char* unit) {
    if (frac == 0) {
      std::snprintf(buf, sizeof buf, "%lld%s", whole, unit);
      return std::string(buf);
    }
    std::snprintf(buf, sizeof buf, "%lld.%0*lld", whole, digits, frac);
    return trim_zeros(buf) + unit;
  };
  if (ns >= 1'000'000'000) return fmt(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return fmt(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return fmt(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

ServerPool::ServerPool(PoolSettings settings, const gax_services::Services& services,
                       std::shared_ptr<AdmissionCoordinator> admission)
    : settings_(std::move(settings)),
      env_(services.env),
      processes_(services.processes),
      http_factory_(services.http),
      home_(services.home()),
      clock_(services.clock ? services.clock : gax_base::system_clock()),
      files_(services.files ? services.files : gax_base::FileEnv::real()),
      admission_(std::move(admission)) {}

ServerPool::~ServerPool() {
  for (auto& [model, server] : servers_) hand_off(model, std::move(server));
  servers_.clear();
}

void ServerPool::hand_off(const std::string& model, ManagedServer server) {
  if (admission_) {
    enqueue_teardown(model, std::move(server), admission_);
    return;
  }
  // Without admission the server is dropped: its leader is killed and its lifeline fires.
}

std::string ServerPool::log_hint(std::uint16_t port) const {
  auto p = log_path(home_, port, "stderr");
  return p ? " (see " + p->string() + ")" : std::string();
}

gax_async::Task<bool> ServerPool::healthy(std::string endpoint) {
  gax_http::Limits limits;
  limits.timeout = settings_.probe_timeout;
  auto http = http_factory_->make(limits);
  if (!http) co_return false;
  const bool ok = co_await health_ok(*http, std::move(endpoint), settings_.probe_timeout);
  co_return ok;
}

gax_async::Task<std::unique_ptr<gax_inference::DispatchGuard>> ServerPool::acquire_dispatch(std::string model) {
  std::shared_ptr<gax_async::Mutex> m;
  {
    std::lock_guard lk(dispatch_mu_);
    std::erase_if(dispatch_, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = dispatch_[model];
    m = slot.lock();
    if (!m) {
      m = std::make_shared<gax_async::Mutex>();
      slot = m;
    }
  }
  auto guard = co_await m->lock();
  co_return std::make_unique<PoolDispatchGuard>(m, std::move(guard));
}

gax_async::Task<std::expected<void, LocalError>> ServerPool::wait_for_teardown(std::string model,
                                                                               std::chrono::milliseconds timeout) {
  if (!admission_) co_return std::expected<void, LocalError>{};
  const auto deadline = clock_->monotonic_now() + timeout;
  while (admission_->teardown_pending(model)) {
    if (clock_->monotonic_now() >= deadline)
      co_return std::unexpected(
          LocalError::teardown("timed out waiting for supervised vllm-mlx process-group teardown for " + model));
    co_await pause(*clock_, std::chrono::milliseconds(10));
  }
  co_return std::expected<void, LocalError>{};
}

gax_async::Task<std::expected<void, std::string>> ServerPool::reap_dead(std::string model) {
  using R = std::expected<void, std::string>;
  if (admission_ && admission_->teardown_pending(model))
    co_return std::unexpected("supervised vllm-mlx process-group teardown is still pending for " + model);
  auto lock = co_await servers_mu_.lock();
  auto it = servers_.find(model);
  if (it == servers_.end()) co_return R{};
  auto alive = it->second.is_alive();
  if (!alive) {
    vllm_log()->warn("cannot inspect supervised vllm-mlx process; retaining ownership and residency model={} error={}",
                     model, gax_base::excerpt(alive.error().text));
    co_return R{};
  }
  if (*alive) {
    auto need = it->second.requires_endpoint_health_for_reuse();
    if (!need) {
      vllm_log()->warn(
          "cannot inspect supervised vllm-mlx launcher; retaining ownership and residency model={} error={}", model,
          gax_base::excerpt(need.error().text));
      co_return R{};
    }
    if (!*need) co_return R{};
    const bool ok = co_await healthy(it->second.endpoint());
    if (ok) co_return R{};
  }
  ManagedServer server = std::move(it->second);
  servers_.erase(it);
  auto gone = server.fully_exited();
  if (gone && *gone) {
    if (admission_) admission_->mark_evicted(gax_inference::vllm_process_allocation_id(model));
    co_return R{};
  }
  hand_off(model, std::move(server));
  co_return std::unexpected("supervised vllm-mlx leader exited; process-group teardown is pending for " + model);
}

gax_async::Task<std::pair<ServerPool::Wait, std::string>> ServerPool::wait_ready(ManagedServer& server,
                                                                                 const std::string& runtime_model) {
  const auto started = clock_->monotonic_now();
  const auto log = log_path(home_, server.port(), "stderr");
  const auto repo = hf_cache::repo_dir(*env_, runtime_model);
  auto last_mark = progress_mark(log, repo);
  auto last_progress = clock_->monotonic_now();
  for (;;) {
    const bool ok = co_await healthy(server.endpoint());
    if (ok) co_return std::pair(Wait::Ready, std::string());
    auto alive = server.is_alive();
    if (!alive)
      co_return std::pair(Wait::Failed, "cannot inspect vllm-mlx server during startup: " + alive.error().text);
    if (!*alive) co_return std::pair(Wait::Failed, "vllm-mlx server exited during startup" + log_hint(server.port()));
    auto mark = progress_mark(log, repo);
    if (mark && mark != last_mark) {
      last_mark = mark;
      last_progress = clock_->monotonic_now();
    }
    const auto now = clock_->monotonic_now();
    if (now - started > settings_.hard_startup_deadline)
      co_return std::pair(Wait::Stalled, "vllm-mlx server exceeded the hard startup deadline of " +
                                             duration_text(settings_.hard_startup_deadline) +
                                             " and never became healthy at " + server.endpoint());
    if (now - last_progress > settings_.no_progress_window)
      co_return std::pair(
          Wait::Stalled,
          "vllm-mlx server made no progress for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.no_progress_window).count()) +
              "s and never became healthy at " + server.endpoint() + log_hint(server.port()));
    co_await pause(*clock_, settings_.poll_interval);
  }
}

gax_async::Task<std::optional<std::string>> ServerPool::endpoint_of(std::string model) {
  auto lock = co_await servers_mu_.lock();
  auto it = servers_.find(model);
  if (it == servers_.end()) co_return std::nullopt;
  co_return it->second.endpoint();
}

gax_async::Task<std::expected<std::string, std::string>> ServerPool::ensure(
    std::string model, std::string runtime_model, std::string family,
    gax_inference::LocalLoadReservation& reservation) {
  auto lock = co_await servers_mu_.lock();

  // 1. Reuse or reconcile.
  if (auto it = servers_.find(model); it != servers_.end()) {
    auto& s = it->second;
    auto alive = s.is_alive();
    if (!alive)
      co_return std::unexpected("cannot confirm supervised vllm-mlx process state for " + model + ": " +
                                alive.error().text);
    bool reconcile = !*alive;
    if (*alive) {
      auto need = s.requires_endpoint_health_for_reuse();
      if (!need)
        co_return std::unexpected("cannot confirm supervised vllm-mlx launcher state for " + model + ": " +
                                  need.error().text);
      bool reuse = !*need;
      if (*need) {
        reuse = co_await healthy(s.endpoint());
        if (!reuse)
          vllm_log()->warn("supervised vllm-mlx launcher exited and its surviving process group is unhealthy model={}",
                           model);
      }
      if (reuse) {
        s.last_used = clock_->monotonic_now();
        co_return s.endpoint();
      }
      reconcile = true;
    }
    if (reconcile) {
      vllm_log()->warn("supervised vllm-mlx server is not reusable; reconciling its process group model={}", model);
      ManagedServer old = std::move(it->second);
      servers_.erase(it);
      auto gone = old.fully_exited();
      if (!(gone && *gone)) {
        hand_off(model, std::move(old));
        co_return std::unexpected(
            "supervised vllm-mlx leader exited but its process group teardown is still pending for " + model);
      }
      if (admission_) admission_->mark_evicted(gax_inference::vllm_process_allocation_id(model));
    }
  }
  // 2.
  if (admission_ && admission_->teardown_pending(model))
    co_return std::unexpected("supervised vllm-mlx process-group teardown is still pending for " + model);
  // 3.
  RuntimeContext ctx{env_.get(), processes_.get()};
  auto exe = co_await provision(ctx, settings_.provision);
  if (!exe) co_return std::unexpected("vllm-mlx runtime unavailable: " + exe.error().message());
  // 4.
  const std::string allocation = gax_inference::vllm_process_allocation_id(model);
  auto* mine = dynamic_cast<Reservation*>(&reservation);
  const std::uint64_t mb = reservation.estimated_weight_mb();
  const std::uint64_t estimate = mb >= (1ull << 44) ? UINT64_MAX : mb << 20;
  bool disable_xet = false;
  bool marked = false;
  for (;;) {
    // 5.1 The reservation must cover the model being started.
    const bool authorized = model == reservation.model_id() || (mine != nullptr && model == mine->allocation_id());
    if (!authorized) co_return std::unexpected("local admission reservation does not authorize " + model);
    auto port = alloc_loopback_port();
    if (!port) {
      // A retry's pending mark is not left behind to refuse the model for the rest of the process.
      if (admission_ && marked) admission_->finish_teardown_allocation(model, allocation);
      co_return std::unexpected(port.error().message());
    }
    vllm_log()->info("starting supervised vllm-mlx server model={} runtime_model={} port={} disable_xet={}", model,
                     runtime_model, *port, disable_xet);
    if (admission_ && mine) {
      mine->transfer_cold_weights_to_pending_allocation(allocation, estimate);
      marked = true;
    }
    ServerLaunch launch{*exe,        runtime_model, *port,
                        disable_xet, family,        hf_cache::hub_dir(*env_),
                        home_,       clock_,        server_environment(*env_)};
    auto child = spawn_server(launch);
    if (!child) {
      if (admission_) admission_->finish_teardown_allocation(model, allocation);
      co_return std::unexpected("failed to spawn vllm-mlx serve: " + child.error().message());
    }
    const pid_t pgid = child->pid();
    std::unique_ptr<Lifeline> lifeline;
    std::optional<fs::path> record;
    if (pgid > 0) {
      lifeline = spawn_lifeline(pgid);
      if (settings_.record_dir)
        record = record_server_process(*settings_.record_dir, model, *port, pgid, lifeline.get(), files_.get());
    }
    ManagedServer server(std::move(*child), std::move(lifeline), record, *port, clock_);
    auto [verdict, text] = co_await wait_ready(server, runtime_model);
    if (verdict == Wait::Ready) {
      if (admission_) {
        const auto start = clock_->monotonic_now();
        std::optional<std::uint64_t> rss;
        for (;;) {
          auto m = server.rss_bytes();
          auto alive = server.is_alive();
          if (m && *m > 0) {
            if (!alive) {
              hand_off(model, std::move(server));
              co_return std::unexpected("cannot confirm supervised vllm-mlx process group before RSS publication: " +
                                        alive.error().text);
            }
            if (!*alive) {
              hand_off(model, std::move(server));
              co_return std::unexpected("supervised vllm-mlx process group exited before RSS publication on port " +
                                        std::to_string(*port));
            }
            rss = *m;
            break;
          }
          if (!alive) {
            hand_off(model, std::move(server));
            co_return std::unexpected("cannot inspect supervised vllm-mlx process group for RSS publication: " +
                                      alive.error().text);
          }
          if (!*alive) {
            hand_off(model, std::move(server));
            co_return std::unexpected("supervised vllm-mlx process group exited before RSS could be measured on port " +
                                      std::to_string(*port));
          }
          if (clock_->monotonic_now() - start >= std::chrono::seconds(1)) {
            hand_off(model, std::move(server));
            co_return std::unexpected("live supervised vllm-mlx process group had no measurable RSS within " +
                                      duration_text(clock_->monotonic_now() - start) + " on port " +
                                      std::to_string(*port));
          }
          co_await pause(*clock_, std::chrono::milliseconds(25));
        }
        if (mine) mine->transfer_cold_weights_to_pending_allocation(allocation, std::max(estimate, *rss));
      }
      const auto endpoint = server.endpoint();
      vllm_log()->info("vllm-mlx server ready model={} endpoint={}", model, endpoint);
      servers_.erase(model);
      servers_.emplace(model, std::move(server));
      co_return endpoint;
    }
    if (verdict == Wait::Stalled && !disable_xet) {
      vllm_log()->warn("vllm-mlx startup stalled; retrying with HuggingFace Xet disabled model={} reason={}", model,
                       gax_base::excerpt(text));
      const bool gone = co_await server.stop();
      if (!gone) {
        hand_off(model, std::move(server));
        co_return std::unexpected("stalled vllm-mlx process-group teardown is still pending for " + model);
      }
      disable_xet = true;
      continue;
    }
    hand_off(model, std::move(server));
    co_return std::unexpected(text);
  }
}

}  // namespace gax_local

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
