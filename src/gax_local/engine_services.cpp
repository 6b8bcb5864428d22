#include "gax_local/engine_services.hpp"

#include "gax_async/runtime.hpp"
#include "gax_local/readiness.hpp"
#include "gax_local/safeguards.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_local {

namespace err = gax_inference_types::error;

LocalRegistryServices::LocalRegistryServices(UnifiedRegistry registry, std::shared_ptr<const gax_home::Env> env,
                                             std::shared_ptr<AvailabilityProbes> probes,
                                             std::shared_ptr<ModelFetcher> fetcher,
                                             std::shared_ptr<ModelRegistry> gguf_list)
    : registry_(std::move(registry)),
      env_(std::move(env)),
      probes_(std::move(probes)),
      fetcher_(std::move(fetcher)),
      gguf_list_(std::move(gguf_list)) {}

UnifiedRegistry LocalRegistryServices::registry() const {
  std::lock_guard lk(mu_);
  return registry_;
}

UnifiedRegistry LocalRegistryServices::with_rows(std::vector<ModelSchema>& rows,
                                                 std::vector<std::string>& order) const {
  UnifiedRegistry reg;
  {
    std::lock_guard lk(mu_);
    reg.models_dir = registry_.models_dir;
    reg.state_dir = registry_.state_dir;
    reg.auto_discovered = registry_.auto_discovered;
    reg.preserve_credential_marks = registry_.preserve_credential_marks;
    reg.progress = registry_.progress;
  }
  order.clear();
  for (auto& r : rows) {
    order.push_back(r.id);
    reg.insert(std::move(r));
  }
  rows.clear();
  return reg;
}

// Back into the engine's list in the engine's own order, less the rows the pass removed.
void LocalRegistryServices::take_back(UnifiedRegistry& reg, const std::vector<std::string>& order,
                                      std::vector<ModelSchema>& rows) {
  rows.clear();
  rows.reserve(reg.models.size());
  for (const auto& id : order) {
    auto it = reg.models.find(id);
    if (it == reg.models.end()) continue;
    rows.push_back(std::move(it->second));
    reg.models.erase(it);
  }
  std::lock_guard lk(mu_);
  registry_.unresolved_credential_envs = reg.unresolved_credential_envs;
}

AvailabilityContext LocalRegistryServices::context() const { return {env_.get(), probes_.get(), std::nullopt}; }

void LocalRegistryServices::prune_missing_on_disk_models(std::vector<ModelSchema>& rows) {
  std::vector<std::string> order;
  auto reg = with_rows(rows, order);
  reg.prune_missing_on_disk_models();
  take_back(reg, order, rows);
}

void LocalRegistryServices::refresh_availability_with(std::vector<ModelSchema>& rows, bool configured, bool signed_out,
                                                      bool flag) {
  std::vector<std::string> order;
  auto reg = with_rows(rows, order);
  gax_local::refresh_availability_with(reg, context(), configured, signed_out && !reg.preserve_credential_marks, flag);
  take_back(reg, order, rows);
}

void LocalRegistryServices::refresh_routing_availability(std::vector<ModelSchema>& rows,
                                                         const std::optional<std::string>& api_base, bool signed_out) {
  std::vector<std::string> order;
  auto reg = with_rows(rows, order);
  gax_local::refresh_routing_availability(reg, context(), api_base, signed_out);
  take_back(reg, order, rows);
}

void LocalRegistryServices::refresh_work_context_availability(std::vector<ModelSchema>& rows, std::string_view api_base,
                                                              bool credential_available) {
  std::vector<std::string> order;
  auto reg = with_rows(rows, order);
  gax_local::refresh_work_context_availability(reg, context(), api_base, credential_available);
  take_back(reg, order, rows);
}

bool LocalRegistryServices::signed_out_suppressed() {
  std::lock_guard lk(mu_);
  return registry_.preserve_credential_marks;
}

bool LocalRegistryServices::ready_without_download(std::string_view model_id) {
  const auto reg = registry();
  return gax_local::ready_without_download(reg, model_id, *env_, *probes_).value_or(false);
}

gax_async::Task<std::expected<std::filesystem::path, InferenceError>> LocalRegistryServices::acquire_and_ensure(
    std::string model_id) {
  const auto reg = registry();
  auto r = co_await fetcher_->acquire_and_ensure(reg, std::move(model_id), reg.progress, std::nullopt, false);
  co_return r;
}

gax_async::Task<std::expected<std::filesystem::path, InferenceError>> LocalRegistryServices::ensure_model(
    std::string name) {
  if (gguf_list_ && gguf_list_->find_spec(name)) {
    auto listed = co_await gguf_list_->ensure_model(std::move(name));
    co_return listed;
  }
  const auto reg = registry();
  const ModelSchema* row = reg.find_by_name(name);
  if (!row || !std::holds_alternative<gax_inference::source::Local>(row->source))
    co_return std::unexpected(InferenceError(err::ModelNotFound{name}));
  auto r = co_await fetcher_->acquire_and_ensure(reg, row->id, reg.progress, std::nullopt, false);
  co_return r;
}

std::size_t LocalRegistryServices::purge_corrupt_cache_files(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(gax_local::purge_corrupt_cache_files(dir, fetcher_->hub_dir()));
}

}  // namespace gax_local

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
