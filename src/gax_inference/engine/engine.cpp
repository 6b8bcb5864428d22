/*
 * Keeps the engine's model catalogue and turns it into what a generation needs: filtered registry
 * copies, default and last-resort models, admitted memory reservations, loaded back-ends or
 * running servers, and saved outcomes. Registry reads go through a scope's pinned snapshot or the
 * engine's current pointer, and changes are made on row copies. Local work passes from the
 * installed check to a lease, a reservation, a measured weight and then the load, so a refusal
 * comes before memory is filled. Registry, back-ends, tracker and files each have their own lock,
 * and the async ones are held across awaits.
 */
#include "gax_inference/engine/engine.hpp"

#include "gax_async/clock_sleep.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>

#include "gax_async/runtime.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/internal/simple_router.hpp"
#include "gax_json/record.hpp"
#include "gax_secrets/key_pool.hpp"

namespace gax_inference {

namespace {
// The logger is looked up on the first call and the reference kept; initialization of a
// function-local static is thread-safe.
const std::shared_ptr<spdlog::logger>& engine_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::inference);
  return l;
}

UnifiedRegistry with_rows(std::vector<ModelSchema> rows) { return UnifiedRegistry(std::move(rows)); }

// Saturates instead of wrapping, so a huge estimate stays huge when compared with a measured size.
// 3 gives 3,145,728; anything above 17,592,186,044,415 (2^44 - 1) gives the largest 64-bit value.
std::uint64_t mb_to_bytes(std::uint64_t mb) {
  constexpr std::uint64_t kMiB = 1ULL << 20;
  return mb > std::numeric_limits<std::uint64_t>::max() / kMiB ? std::numeric_limits<std::uint64_t>::max() : mb * kMiB;
}
}  // namespace

// ----- Neighbour helpers -------------------------------------------------------------------------

GenerationOutcome outcome_from_response(protocol::ApiResponse response) {
  GenerationOutcome o;
  o.text = std::move(response.text);
  o.tool_calls = std::move(response.tool_calls);
  o.thinking = std::move(response.thinking);
  o.provider_output_items = std::move(response.output_items);
  o.finish_reason = std::move(response.finish_reason);
  // Usage stays unset when the response carries none, which keeps "not reported" distinct from
  // zero tokens.
  if (response.usage)
    o.usage = TokenUsage{response.usage->input_tokens, response.usage->output_tokens,
                         response.usage->cache_read_input_tokens, response.usage->cache_creation_input_tokens};
  return o;
}

// The prefix separates weights held by a server process from those booked under the bare model id:
// "m1" becomes "vllm-mlx:m1". vllm_live_schema publishes its resident weights under this key.
std::string vllm_process_allocation_id(std::string_view model_id) { return "vllm-mlx:" + std::string(model_id); }
std::string worker_process_allocation_id(std::string_view model_id) { return "worker:" + std::string(model_id); }

// Gives one key for different spellings of the same folder, so "/a/b/" and "/a/x/../b" both end as
// "/a/b" when no symbolic links are involved. The path need not exist: weakly_canonical resolves
// the part that does, and if it fails the path is only normalized as text.
std::string normalized_state_root_key(const std::filesystem::path& state_root) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(state_root, ec);
  if (ec) p = state_root.lexically_normal();
  auto s = p.string();
  // The trimmed result supplies only the new length; the string itself is shortened in place.
  s.resize(gax_base::trim_trailing_slashes(s, 1).size());
  return s;
}

// Adds up the regular files below the folder, in bytes. A folder that can't be opened gives 0, and
// files whose size can't be read are left out, so the result can be too low. That is why some
// callers take the larger of this and the row's estimate.
std::uint64_t estimate_model_size(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (auto end = std::filesystem::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code per file, so that one unreadable entry is skipped without ending the
    // walk.
    std::error_code fe;
    if (it->is_regular_file(fe) && !fe) {
      const auto n = it->file_size(fe);
      if (!fe) total += n;
    }
  }
  return total;
}

// ----- Construction ------------------------------------------------------------------------------

InferenceEngine::InferenceEngine(EngineParts parts)
    : parts_(std::move(parts)),
      config_(parts_.config),
      clock_(parts_.clock),
      files_(parts_.files),
      registry_(parts_.registry ? parts_.registry : std::make_shared<const UnifiedRegistry>()),
      breakers_(std::make_shared<SharedBreakers>(
          CircuitBreakerRegistry(config_.breaker_cooldown_secs, config_.breaker_failure_threshold, clock_))),
      router_(parts_.router, breakers_, parts_.env),
      tracker_(clock_),
      embedding_slot_(std::make_shared<EmbeddingSlot>()) {}

InferenceEngine::~InferenceEngine() = default;

std::optional<std::string> InferenceEngine::env(std::string_view name) const {
  return parts_.env->get(std::string(name));
}

// ----- Registry views ----------------------------------------------------------------------------

GenerationScope InferenceEngine::pin(std::shared_ptr<const std::atomic<bool>> terminated) const {
  return GenerationScope{this, current_registry(), std::move(terminated)};
}

// The pointer is copied under the shared lock, and the copy keeps that registry alive after
// replace_registry has swapped in another.
std::shared_ptr<const UnifiedRegistry> InferenceEngine::current_registry() const {
  std::shared_lock lock(registry_mutex_);
  return registry_;
}

std::shared_ptr<const UnifiedRegistry> InferenceEngine::unified_registry(const GenerationScope* scope) const {
  if (scope && scope->engine == this && scope->registry) return scope->registry;
  return current_registry();
}

void InferenceEngine::replace_registry(std::shared_ptr<const UnifiedRegistry> registry) {
  std::unique_lock lock(registry_mutex_);
  // Null turns into an empty registry, so readers can dereference the pointer without a check.
  registry_ = registry ? std::move(registry) : std::make_shared<const UnifiedRegistry>();
}

std::optional<ModelSchema> InferenceEngine::resolve_schema(const GenerationScope* scope,
                                                           std::string_view id_or_name) const {
  // Holding the snapshot here keeps the row pointer valid until the row has been copied into the
  // result.
  const auto reg = unified_registry(scope);
  if (const auto* row = reg->resolve(id_or_name)) return *row;
  return std::nullopt;
}

std::expected<CatalogSnapshot, std::string> InferenceEngine::catalog_snapshot(const GenerationScope* scope) const {
  const auto reg = unified_registry(scope);
  return CatalogSnapshot::create(reg->list());
}

// The steps run on a private list in a fixed order: prune, refresh availability, then drop local
// rows that aren't enabled. Without registry services the first two are skipped and rows keep the
// availability they had.
UnifiedRegistry InferenceEngine::catalog_registry_snapshot_with(const GenerationScope* scope, bool flag) const {
  auto rows = unified_registry(scope)->in_order();
  if (auto* rs = parts_.registry_services.get()) {
    rs->prune_missing_on_disk_models(rows);
    // Without a credential service the hint is Unknown, and both flags passed below are then
    // false. Configured sets the first; SignedOut sets the second, unless the services report it
    // as suppressed.
    const auto hint =
        parts_.credentials ? parts_.credentials->credential_authority_hint() : CredentialAuthorityState::Unknown;
    rs->refresh_availability_with(rows, hint == CredentialAuthorityState::Configured,
                                  hint == CredentialAuthorityState::SignedOut && !rs->signed_out_suppressed(), flag);
  }
  filter_disabled_local_models(rows);
  return with_rows(std::move(rows));
}

// Touches only the four source kinds in the switch; rows of other kinds stay whatever the store
// says.
void InferenceEngine::filter_disabled_local_models(std::vector<ModelSchema>& rows) const {
  const auto removable = [&](const ModelSchema& r) {
    switch (r.source_kind()) {
      case SourceKind::Local:
      case SourceKind::Mlx:
      case SourceKind::WhisperCpp:
      case SourceKind::ManagedVllmMlx: break;
      default: return false;
    }
    if (!parts_.management) return true;  // no store: nothing is installed
    const auto enabled = parts_.management->gax_enabled(r.id);
    // A failed store read counts as not enabled, so the row is dropped rather than offered on
    // doubtful state.
    return !enabled || !*enabled;
  };
  std::erase_if(rows, removable);
}

// This set differs from the one in filter_disabled_local_models: it adds WindowsSpeech and
// AppleFoundationModels and leaves out ManagedVllmMlx, so a model that needs a managed server is
// not picked as a last resort.
bool InferenceEngine::last_resort_source(SourceKind kind) {
  switch (kind) {
    case SourceKind::Local:
    case SourceKind::Mlx:
    case SourceKind::WhisperCpp:
    case SourceKind::WindowsSpeech:
    case SourceKind::AppleFoundationModels: return true;
    default: return false;
  }
}

// Filters the registry down to enabled, ready rows that can generate, sorts them by size and
// returns the name of the smallest that fits in free memory. No match gives nullopt, as does a
// missing management store or missing registry services.
std::optional<std::string> InferenceEngine::first_installed_local_model(const GenerationScope* scope,
                                                                        bool needs_tools) const {
  const auto reg = unified_registry(scope);
  std::vector<const ModelSchema*> rows;
  for (const auto& r : reg->in_order()) {
    const auto kind = r.source_kind();
    if (!last_resort_source(kind)) continue;
    if (kind == SourceKind::AppleFoundationModels && !r.available) continue;
    if (!r.has_capability(ModelCapability::Generate)) continue;
    if (needs_tools && !r.has_capability(ModelCapability::ToolUse)) continue;
    if (!parts_.management) continue;
    const auto enabled = parts_.management->gax_enabled(r.id);
    if (!enabled || !*enabled) continue;
    // Only models usable without a download qualify, so falling back to one doesn't begin with a
    // fetch.
    if (!parts_.registry_services || !parts_.registry_services->ready_without_download(r.id)) continue;
    rows.push_back(&r);
  }
  // An unknown size counts as 0 and sorts first; the stable sort keeps registry order among
  // equals. The pointers refer to rows owned by `reg`, which must outlive this list.
  std::stable_sort(rows.begin(), rows.end(), [](const ModelSchema* a, const ModelSchema* b) {
    return a->cost.size_mb.value_or(0) < b->cost.size_mb.value_or(0);
  });
  const auto avail = parts_.free_memory_mb ? parts_.free_memory_mb() : available_ram_mb();
  for (const auto* r : rows) {
    // Leaves 2048 MB free beyond the model's own size: a 4000 MB model needs 6048 MB, so it is
    // passed over when 6000 MB are available. If free memory is unknown, the check is skipped and
    // the smallest row wins.
    if (avail && r->cost.size_mb.value_or(0) + 2048 > *avail) continue;
    return r->name;
  }
  return std::nullopt;
}

// A named model gives exactly one row or an error, and it may be remote or unavailable, since only
// the capability is checked. Without a name, the result is the local rows with the capability,
// best first.
std::expected<std::vector<ModelSchema>, InferenceError> InferenceEngine::media_generation_candidates(
    const GenerationScope* scope, ModelCapability capability, const std::optional<std::string>& model) const {
  if (model) {
    auto row = resolve_schema(scope, *model);
    if (!row) return std::unexpected(InferenceError(error::ModelNotFound{*model}));
    if (!row->has_capability(capability))
      return std::unexpected(InferenceError(
          error::InferenceFailed{"model " + row->name + " does not support " + std::string(display_name(capability))}));
    return std::vector<ModelSchema>{std::move(*row)};
  }
  const auto reg = unified_registry(scope);
  std::vector<ModelSchema> out;
  for (const auto& r : reg->in_order())
    if (r.has_capability(capability) && r.is_local()) out.push_back(r);
  // False sorts before true, so available rows come first, each group by rising size. Available
  // 900 and 300 with an unavailable 100 end up as 300, 900, 100.
  std::stable_sort(out.begin(), out.end(), [](const ModelSchema& a, const ModelSchema& b) {
    return std::pair(!a.available, a.cost.size_mb.value_or(0)) < std::pair(!b.available, b.cost.size_mb.value_or(0));
  });
  if (out.empty())
    return std::unexpected(InferenceError(
        error::InferenceFailed{"no models registered for capability " + std::string(display_name(capability))}));
  return out;
}

// The set holds row ids, so a name is resolved to its id before the lookup. A model the registry
// doesn't know is compared as written.
bool InferenceEngine::model_is_excluded(const std::set<std::string>& excluded, const UnifiedRegistry& registry,
                                        std::string_view model) {
  if (excluded.empty()) return false;
  if (const auto* row = registry.resolve(model)) return excluded.contains(row->id);
  return excluded.contains(std::string(model));
}

// The lanes are the configuration's, never changed after construction: read without a lock.
std::optional<std::string> InferenceEngine::lane_default(const std::optional<std::string>& scope, Lane lane) const {
  // A default for the given scope wins; if there is none, the search falls through to the entries
  // without a scope. Within each pass the first match in configuration order is taken.
  if (scope)
    for (const auto& e : config_.lanes)
      if (e.lane == lane && e.scope && *e.scope == *scope) return e.model;
  for (const auto& e : config_.lanes)
    if (e.lane == lane && !e.scope) return e.model;
  return std::nullopt;
}

// Turns the request's task hint into a lane and returns that lane's default model, as written in
// the configuration. No hint, no default, an unknown row or one not available now all mean no pin,
// leaving the choice to the caller.
std::optional<std::string> InferenceEngine::lane_pin_for(const GenerateRequest& request,
                                                         const UnifiedRegistry& registry) const {
  if (!request.intent || !request.intent->task) return std::nullopt;
  Lane lane = Lane::General;
  switch (*request.intent->task) {
    case TaskHint::Chat:
    case TaskHint::Reasoning: lane = Lane::General; break;
    case TaskHint::Code: lane = Lane::Code; break;
    case TaskHint::Classify: lane = Lane::Classify; break;
  }
  // Only defaults without a scope are consulted here, because no scope is passed.
  auto model = lane_default(std::nullopt, lane);
  if (!model) return std::nullopt;
  const auto* row = registry.resolve(*model);
  if (!row || !row->available_now(*parts_.env)) return std::nullopt;
  return model;
}

// With a named model, availability depends only on the context having an organization id, and
// credentials aren't asked for. Otherwise the context's credential must resolve to true as well.
Task<std::pair<UnifiedRegistry, std::optional<RouteCredentialFailure>>> InferenceEngine::work_context_routing_snapshot(
    const GenerationScope* scope, const gax_context::WorkContext& context, std::optional<std::string> model) const {
  bool available = false;
  std::optional<RouteCredentialFailure> note;
  if (model) {
    available = context.organization_id.has_value();
  } else if (parts_.credentials) {
    auto r = co_await parts_.credentials->resolve_context_credential(context);
    if (!r) {
      SaidText said = joined("Work-context credentials unavailable: ", SaidText{r.error().text, r.error().said_at});
      // The failure travels as a note beside the registry, with both the prefixed and the original
      // text. `available` stays false, so the rows are still built and returned.
      note = RouteCredentialFailure{std::move(said.text), r.error().text, said.said_at};
    } else {
      available = *r && context.organization_id.has_value();
    }
  }
  // The rows are read after the credential wait, so without a pinned scope a registry replaced
  // meanwhile is the one used.
  auto rows = unified_registry(scope)->in_order();
  if (auto* rs = parts_.registry_services.get()) {
    rs->prune_missing_on_disk_models(rows);
    rs->refresh_work_context_availability(rows, context.api_base, available);
  }
  filter_disabled_local_models(rows);
  co_return std::pair(with_rows(std::move(rows)), std::move(note));
}

TokenEstimate InferenceEngine::estimated_tokens(const GenerationScope* scope, const GenerateRequest& request,
                                                const std::optional<std::string>& model) const {
  if (!model) return gax_inference::estimated_tokens(request, nullptr);
  // Each call with a model builds a whole routing snapshot, including its pruning and store
  // lookups. It must stay alive through the next line, which passes a pointer into it.
  const auto snapshot = catalog_registry_snapshot_with(scope, false);
  return gax_inference::estimated_tokens(request, snapshot.resolve(*model));
}

// ----- Local admission ---------------------------------------------------------------------------

std::expected<ReservationPtr, InferenceError> InferenceEngine::reserve_local_request(const ModelSchema& row,
                                                                                     std::uint64_t prompt_tokens) {
  // Admits one local request in order: enabled check, lease, memory reservation. Each failure
  // returns its own error, and nothing stays held after a refusal.
  if (!parts_.management || !parts_.admission)
    return std::unexpected(InferenceError(error::InferenceFailed{"local admission is not configured for " + row.id}));
  const auto enabled = parts_.management->gax_enabled(row.id);
  if (!enabled) return std::unexpected(InferenceError(error::ModelManagement{enabled.error()}));
  if (!*enabled)
    return std::unexpected(InferenceError(
        error::InferenceFailed{"local model " + row.id + " was removed from GAX; reinstall it before use"}));
  // The lease is taken before memory is reserved and then attached to the reservation, so the
  // caller has a single object to keep for both.
  auto lease = parts_.management->acquire_lease(row.id);
  if (!lease) return std::unexpected(InferenceError(error::ModelManagement{lease.error()}));
  auto reservation = parts_.admission->reserve(row, prompt_tokens);
  if (!reservation) {
    lease->reset();  // released before the refusal is returned
    return std::unexpected(from_admission(reservation.error()));
  }
  (*reservation)->attach_activity_lease(std::move(*lease));
  return std::move(*reservation);
}

// Settles the weight against the reservation first, then gathers what a worker process is handed:
// settings, ledger key, counter value and weight in bytes.
std::expected<WorkerAdmission, InferenceError> InferenceEngine::prepare_worker_admission(
    const ModelSchema& row, LocalLoadReservation& reservation) {
  const auto measured = estimate_model_size(config_.models_dir / row.name);
  // The larger figure counts. For a folder that isn't there yet, measured is 0 and an estimate of
  // 4096 MB gives 4,294,967,296 bytes.
  const auto weight = std::max(measured, mb_to_bytes(reservation.estimated_weight_mb()));
  if (auto r = reservation.reconcile_measured_weights(weight); !r) return std::unexpected(from_admission(r.error()));
  WorkerAdmission w;
  if (parts_.admission) w.settings = parts_.admission->settings();
  w.ledger_key = normalized_state_root_key(config_.state_dir);
  w.counter = admission_counter_.load();
  w.weight_bytes = weight;
  return w;
}

// ----- Local back-end loading --------------------------------------------------------------------

Task<LocalBackendPtr> InferenceEngine::loaded_backend(std::string id) {
  auto guard = co_await backends_lock_.read();
  auto it = backends_.find(id);
  co_return it == backends_.end() ? nullptr : it->second;
}

// Looks under the read lock first, so loaded models cost little, and takes the write lock only to
// load. That lock is held through fetch and load, which makes concurrent callers wait instead of
// loading the same weights twice; loaded_backend waits too.
Task<std::expected<void, InferenceError>> InferenceEngine::ensure_backend(ModelSchema row,
                                                                          LocalLoadReservation& reservation) {
  {
    auto read = co_await backends_lock_.read();
    if (backends_.contains(row.id)) co_return std::expected<void, InferenceError>{};
  }
  auto write = co_await backends_lock_.write();
  // Checked again because another caller may have loaded the row between the release of the read
  // lock and the grant of the write lock.
  if (backends_.contains(row.id)) co_return std::expected<void, InferenceError>{};
  if (!parts_.registry_services || !parts_.local)
    co_return std::unexpected(InferenceError(error::InferenceFailed{"no local back-end is configured for " + row.id}));
  const DeviceSetting device = config_.device.value_or(DeviceSetting{});

  struct Loaded {
    LocalBackendPtr backend;
    std::uint64_t size = 0;
  };
  // One fetch, measure, reconcile and load. `dir` is set once the files are there, `load_failed`
  // when only the load itself failed (the one failure a purge can mend).
  std::optional<std::filesystem::path> dir;
  bool load_failed = false;
  auto attempt = [&]() -> Task<std::expected<Loaded, InferenceError>> {
    // Reset on each run, so a failed fetch or a refused reservation isn't mistaken for a failed
    // load.
    load_failed = false;
    auto d = co_await parts_.registry_services->ensure_model(row.name);
    if (!d) co_return std::unexpected(d.error());
    dir = *d;
    Loaded l;
    l.size = estimate_model_size(*d);
    // The measured size is settled with admission before loading, so a model too large for its
    // reservation is refused before its weights are read into memory.
    if (auto r = reservation.reconcile_measured_weights(l.size); !r)
      co_return std::unexpected(from_admission(r.error()));
    auto backend = parts_.local->load(*d, device);
    if (!backend) {
      load_failed = true;
      co_return std::unexpected(std::move(backend.error()));
    }
    l.backend = std::move(*backend);
    co_return l;
  };

  auto loaded = co_await attempt();
  if (!loaded) {
    // Fetch and admission failures go straight back to the caller; purging files would not change
    // them.
    if (!load_failed || !dir) co_return std::unexpected(std::move(loaded.error()));
    const std::size_t purged = parts_.registry_services->purge_corrupt_cache_files(*dir);
    // With nothing purged, a second attempt would meet the same files, so the first error is
    // returned. Otherwise there is exactly one more attempt, and its error is final.
    if (purged == 0) co_return std::unexpected(std::move(loaded.error()));
    engine_log()->warn("candle backend load failed; purged corrupt cache files and re-pulling once model={} error={}",
                       row.id, loaded.error().message());
    loaded = co_await attempt();
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  backends_.emplace(row.id, loaded->backend);
  // Published only once the back-end is in the map, so a failed load leaves no resident weights
  // recorded.
  reservation.publish_resident_weights(loaded->size);
  co_return std::expected<void, InferenceError>{};
}

Task<void> InferenceEngine::evict_backend(const std::string& id) {
  auto write = co_await backends_lock_.write();
  // Admission is told only if an entry was really removed, so evicting an id that isn't loaded
  // changes nothing there.
  if (backends_.erase(id) != 0 && parts_.admission) parts_.admission->mark_evicted(id);
}

// ----- Managed server rows -----------------------------------------------------------------------

Task<std::expected<std::pair<ModelSchema, ReservationPtr>, InferenceError>> InferenceEngine::vllm_live_schema(
    const GenerationScope* scope, ModelSchema row, ReservationPtr reservation, std::uint64_t prompt_tokens,
    std::unique_ptr<DispatchGuard>* keep_dispatch) {
  using Result = std::expected<std::pair<ModelSchema, ReservationPtr>, InferenceError>;
  // Rows of other kinds return at once with a null reservation, even if the caller passed one in.
  if (row.source_kind() != SourceKind::ManagedVllmMlx) co_return Result(std::pair(std::move(row), nullptr));
  auto* pool = parts_.vllm_pool.get();
  if (!pool)
    co_return std::unexpected(
        InferenceError(error::InferenceFailed{"no supervised vllm-mlx pool is configured for " + row.id}));
  // Taken first and held through teardown wait, reaping, admission and server start, so these
  // steps for one model don't interleave with another dispatch of it. An early error return
  // releases it and leaves `keep_dispatch` untouched.
  auto guard = co_await pool->acquire_dispatch(row.id);

  if (pool->connected_to_coordinator() && parts_.admission) {
    // Polls every 10 ms for at most about 5 seconds, on the monotonic clock so that wall-clock
    // changes don't matter. If no teardown is pending, the loop body doesn't run.
    const auto deadline = clock_->monotonic_now() + std::chrono::seconds(5);
    while (parts_.admission->teardown_pending(row.id)) {
      if (clock_->monotonic_now() >= deadline)
        co_return std::unexpected(InferenceError(
            error::InferenceFailed{"timed out waiting for supervised vllm-mlx process-group teardown for " + row.id}));
      const auto poll_at = clock_->monotonic_now() + std::chrono::milliseconds(10);
      co_await gax_async::sleep_until(*clock_, poll_at, gax_async::CancellationToken());
    }
  }
  if (auto r = co_await pool->reap_dead(row.id); !r)
    co_return std::unexpected(InferenceError(error::InferenceFailed{r.error()}));

  // A reservation made for another model stays held until this call returns.
  ReservationPtr other;
  // Moving the pointer out leaves `reservation` null, which makes the next block reserve afresh
  // for this row. A matching reservation skips both steps and is reused.
  if (reservation && reservation->model_id() != row.id) other = std::move(reservation);
  if (!reservation) {
    auto r = reserve_local_request(row, prompt_tokens);
    if (!r) co_return std::unexpected(std::move(r.error()));
    reservation = std::move(*r);
  }
  if (!parts_.registry_services)
    co_return std::unexpected(InferenceError(error::InferenceFailed{"no model store is configured for " + row.id}));
  if (!unified_registry(scope)->resolve(row.id))
    co_return std::unexpected(InferenceError(error::ModelNotFound{row.id}));
  auto dir = co_await parts_.registry_services->acquire_and_ensure(row.id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // The local folder path serves as the model name, both when the server is started and in the
  // live row's source.
  const std::string model_name = dir->string();
  const auto weight = std::max(estimate_model_size(*dir), mb_to_bytes(reservation->estimated_weight_mb()));
  if (auto r = reservation->reconcile_measured_weights(weight); !r)
    co_return std::unexpected(from_admission(r.error()));
  auto endpoint = co_await pool->ensure(row.id, model_name, row.family, *reservation);
  if (!endpoint) co_return std::unexpected(InferenceError(error::InferenceFailed{endpoint.error()}));
  // Booked under the process key, since the weights sit in the server process and not in this one.
  // This must come before the reservation is moved into the result.
  reservation->publish_resident_weights_as(vllm_process_allocation_id(row.id), weight);
  row.source = source::VllmMlx{*endpoint, model_name};
  Result out(std::pair(std::move(row), std::move(reservation)));
  if (keep_dispatch)
    *keep_dispatch = std::move(guard);
  else
    guard.reset();
  co_return out;
}

// ----- Outcome persistence -----------------------------------------------------------------------

Task<void> InferenceEngine::auto_save_outcomes() {
  // Only the variable's presence counts, not its value.
  if (env("GAX_INFERENCE_WORKER")) co_return;
  bool due = false;
  {
    // Held by a thread of the parent at a fork: this child saves nothing here (never a failure).
    auto lock = gax_base::lock_unless_inherited(last_save_mutex_);
    if (!lock.owns_lock()) {
      engine_log()->debug("auto-save outcomes skipped: their lock was held across the fork of this process");
      co_return;
    }
    // The first call is due at once, later ones 60 seconds after the last recorded save. The mutex
    // is released at the end of this block, before anything is awaited.
    due = !last_save_ || clock_->monotonic_now() - *last_save_ >= std::chrono::seconds(60);
  }
  const auto dir = config_.state_models_dir();
  if (due) {
    std::vector<OutcomeLedgerEntry> drained;
    {
      // Entries are taken out under the tracker lock and written after it is released, so file
      // writes for the ledger don't hold up code that records outcomes.
      auto w = co_await tracker_lock_.write();
      tracker_.sweep_pending(300);
      drained = tracker_.drain_ledger();
    }
    bool wrote = false;
    std::optional<std::string> failure;
    // With the variable set, drained entries are dropped without an error and the profiles are
    // still saved.
    if (!env("GAX_NO_OUTCOME_LEDGER") && !drained.empty()) {
      auto g = co_await ledger_lock_.lock();
      if (auto r = append_ledger_entries(*files_, dir / "outcome_ledger.jsonl", drained); !r)
        failure = r.error().message();
      else
        wrote = true;
    }
    // Drained entries are never put back: written, turned off, or lost to a failed append.
    if (!failure) {
      // Reached only if the append didn't fail. The saved value tells whether a file was written,
      // so unchanged profiles don't count as a save.
      auto w = co_await tracker_lock_.write();
      auto r = tracker_.save_if_dirty(*files_, dir / "outcome_profiles.json");
      if (!r)
        failure = r.error().message();
      else
        wrote = wrote || *r;
    }
    if (failure) engine_log()->debug("auto-save outcomes failed: {}", *failure);
    if (wrote) {
      auto lock = gax_base::lock_unless_inherited(last_save_mutex_);
      // The minute restarts only after something was written. If nothing was, or the append
      // failed, the next call is due again straight away.
      if (lock.owns_lock()) last_save_ = clock_->monotonic_now();
    }
  }
  // Whole statistics document: temporary file and rename, one writer at a time.
  const std::string doc = parts_.key_pool ? parts_.key_pool->stats_json() : std::string("{}");
  auto g = co_await key_stats_write_lock_.lock();
  if (auto r = files_->write_atomically(dir / "key_pool_stats.json", doc); !r)
    engine_log()->debug("auto-save key pool stats failed: {}", r.error().message());
}

}  // namespace gax_inference
