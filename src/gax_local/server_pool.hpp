// The pool of supervised local model servers: one `vllm-mlx serve` per model on its own loopback
// port, reused while alive (or healthy when only its group survives), reconciled when not,
// started under an admission reservation with the runtime found or provisioned, waited for until
// healthy (one retry with Xet disabled after a stalled start), measured and published to
// admission. Servers that cannot be stopped at once go to the teardown reaper.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gax_async/sync.hpp"
#include "gax_base/fork.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_local/server_process.hpp"
#include "gax_local/vllm_runtime.hpp"

namespace gax_services {
struct Services;
class HttpClientFactory;
class ProcessSpawner;
}  // namespace gax_services

namespace gax_local {

class AdmissionCoordinator;

struct PoolSettings {
  std::optional<std::filesystem::path> record_dir;
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds hard_startup_deadline{std::chrono::minutes(20)};
  std::chrono::milliseconds no_progress_window{std::chrono::minutes(3)};
  std::chrono::milliseconds poll_interval{std::chrono::milliseconds(500)};
  ProvisionPolicy provision;
};

// "600s", "2.5s", "250ms": how start-up limits are shown in messages.
std::string duration_text(std::chrono::nanoseconds d);

class ServerPool final : public gax_inference::VllmServerPool {
 public:
  // `admission` may be null: no bookkeeping at all, and servers not confirmed gone are killed.
  ServerPool(PoolSettings settings, const gax_services::Services& services,
             std::shared_ptr<AdmissionCoordinator> admission);
  ~ServerPool() override;

  gax_async::Task<std::unique_ptr<gax_inference::DispatchGuard>> acquire_dispatch(std::string model) override;
  bool connected_to_coordinator() const override { return admission_ != nullptr; }
  gax_async::Task<std::expected<void, LocalError>> wait_for_teardown(std::string model,
                                                                     std::chrono::milliseconds timeout);
  gax_async::Task<std::expected<void, std::string>> reap_dead(std::string model) override;
  gax_async::Task<std::expected<std::string, std::string>> ensure(
      std::string model, std::string runtime_model, std::string family,
      gax_inference::LocalLoadReservation& reservation) override;

  // The endpoint of a published server, for diagnostics and tests.
  gax_async::Task<std::optional<std::string>> endpoint_of(std::string model);

 private:
  enum class Wait { Ready, Failed, Stalled };
  gax_async::Task<std::pair<Wait, std::string>> wait_ready(ManagedServer& server, const std::string& runtime_model);
  gax_async::Task<bool> healthy(std::string endpoint);
  std::string log_hint(std::uint16_t port) const;
  void hand_off(const std::string& model, ManagedServer server);

  PoolSettings settings_;
  std::shared_ptr<const gax_home::Env> env_;
  std::shared_ptr<gax_services::ProcessSpawner> processes_;
  std::shared_ptr<gax_services::HttpClientFactory> http_factory_;
  std::optional<std::filesystem::path> home_;
  std::shared_ptr<gax_base::Clock> clock_;
  std::shared_ptr<gax_base::FileEnv> files_;
  std::shared_ptr<AdmissionCoordinator> admission_;
  gax_async::Mutex servers_mu_;
  std::map<std::string, ManagedServer> servers_;
  // A pool made before a fork may be used in the child: held there across the fork, the lock fails
  // at once.
  gax_base::ForkAwareMutex dispatch_mu_;
  std::map<std::string, std::weak_ptr<gax_async::Mutex>> dispatch_;
};

}  // namespace gax_local
