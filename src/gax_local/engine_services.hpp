// The engine's local rows served by this layer: the registry services (pruning, the availability
// passes, readiness, fetch and purge) over a registry of the same rows and directories as the
// engine's. The management store and the admission coordinator serve the engine as they are
// (ManagementStore, AdmissionCoordinator).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "gax_base/fork.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_local/availability.hpp"
#include "gax_local/fetch.hpp"
#include "gax_local/gguf_list.hpp"

namespace gax_local {

class LocalRegistryServices final : public gax_inference::RegistryServices {
 public:
  // `registry` holds the rows the engine routes over (with the models and state directories, the
  // auto-discovered ids and the progress sink); `probes` answers the availability pass.
  LocalRegistryServices(UnifiedRegistry registry, std::shared_ptr<const gax_home::Env> env,
                        std::shared_ptr<AvailabilityProbes> probes, std::shared_ptr<ModelFetcher> fetcher,
                        std::shared_ptr<ModelRegistry> gguf_list = nullptr);

  void prune_missing_on_disk_models(std::vector<ModelSchema>& rows) override;
  void refresh_availability_with(std::vector<ModelSchema>& rows, bool configured, bool signed_out, bool flag) override;
  void refresh_routing_availability(std::vector<ModelSchema>& rows, const std::optional<std::string>& api_base,
                                    bool signed_out) override;
  void refresh_work_context_availability(std::vector<ModelSchema>& rows, std::string_view api_base,
                                         bool credential_available) override;
  bool signed_out_suppressed() override;
  bool ready_without_download(std::string_view model_id) override;
  gax_async::Task<std::expected<std::filesystem::path, InferenceError>> acquire_and_ensure(
      std::string model_id) override;
  // An entry of the GGUF list by name, else a GGUF catalogue row by name, fetched when absent.
  gax_async::Task<std::expected<std::filesystem::path, InferenceError>> ensure_model(std::string name) override;
  std::size_t purge_corrupt_cache_files(const std::filesystem::path& dir) override;

  // A copy of the registry the services answer from.
  UnifiedRegistry registry() const;

 private:
  // A registry of `rows` carrying this one's directories and settings.
  UnifiedRegistry with_rows(std::vector<ModelSchema>& rows, std::vector<std::string>& order) const;
  void take_back(UnifiedRegistry& reg, const std::vector<std::string>& order, std::vector<ModelSchema>& rows);
  AvailabilityContext context() const;

  // Services made before a fork may be used in the child: held there across the fork, the lock
  // fails at once.
  mutable gax_base::ForkAwareMutex mu_;
  UnifiedRegistry registry_;
  std::shared_ptr<const gax_home::Env> env_;
  std::shared_ptr<AvailabilityProbes> probes_;
  std::shared_ptr<ModelFetcher> fetcher_;
  std::shared_ptr<ModelRegistry> gguf_list_;
};

}  // namespace gax_local
