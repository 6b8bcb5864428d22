// The inference engine: one object that holds the catalogue registry, the router, the outcome
// tracker, the circuit breakers, the loaded local back-ends and the neighbours it calls, and runs
// every generation through one pipeline: pin a registry snapshot, plan a fallback chain, check and
// dispatch each candidate by its source, edit the chain on failure, assemble the result and record
// the outcome.
//
// The registry a generation sees is pinned in an explicit `GenerationScope` that the caller passes
// down: a nested generation on the same engine hands its scope on and reads the outer snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gax_async/sync.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/fork.hpp"
#include "gax_inference/adaptive_router.hpp"
#include "gax_inference/catalog_identity.hpp"
#include "gax_inference/engine/internal/limits.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_inference/generate.hpp"
#include "gax_inference/internal/errors.hpp"
#include "gax_inference/internal/grounding.hpp"
#include "gax_inference/internal/outcome.hpp"
#include "gax_inference/internal/registry.hpp"
#include "gax_inference/internal/route_failure.hpp"

namespace gax_speech {
struct SpeechRuntime;
class SpeechRuntimeSlot;
}  // namespace gax_speech
namespace gax_services {
class HttpClientFactory;
}  // namespace gax_services
namespace gax_secrets {
class KeyPool;
}  // namespace gax_secrets

namespace gax_inference {

class InferenceEngine;

// ----- Records -----------------------------------------------------------------------------------

struct InferenceResult {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::vector<BoundingBox> boxes;
  std::vector<ThinkingBlock> thinking;
  std::vector<gax_json::Value> provider_output_items;
  std::optional<std::string> finish_reason;
  std::optional<TokenUsage> usage;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> ttft_ms;
  std::string model_used;
  std::optional<InferenceModelIdentity> model_identity;
  std::vector<FallbackFrom> fallbacks;
  std::optional<std::string> auth_dead_lane;
  bool local_last_resort = false;
  std::string trace_id;
};

using GenerateResult = std::expected<InferenceResult, InferenceError>;

// Lanes: per-task default models.
enum class Lane : std::uint8_t { General = 0, Code = 1, Classify = 2 };
struct LaneDefault {
  std::string model;  // an id or a name
  std::optional<std::string> scope;
  Lane lane = Lane::General;
};

struct InferenceConfig {
  std::filesystem::path state_dir;   // the outcome files lie in its "models" folder
  std::filesystem::path models_dir;  // local model folders, by the row's name
  std::optional<std::string> default_model;
  std::vector<LaneDefault> lanes;
  std::optional<DeviceSetting> device;  // none: CUDA 0 is asked for
  std::optional<std::string> embedding_model;
  std::string default_embedding_model = "Qwen3-Embedding-0.6B";
  std::uint64_t breaker_cooldown_secs = 60;
  std::uint32_t breaker_failure_threshold = 3;

  std::filesystem::path state_models_dir() const { return state_dir / "models"; }
};

// The registry pinned for one top-level generation, and the termination flag of the work it runs
// for. Passed down explicitly; a generation on another engine ignores it and pins its own.
struct GenerationScope {
  const InferenceEngine* engine = nullptr;
  std::shared_ptr<const UnifiedRegistry> registry;
  // Set when inference was stopped on purpose (controlled termination): checked before each
  // attempt.
  std::shared_ptr<const std::atomic<bool>> terminated;
};

struct GenerateObservers {
  RetryObserver retry;          // empty: notices are dropped
  ExclusionObserver exclusion;  // empty: notices are dropped
  // The caller's deadline of each remote request of the generation (null: none armed; each request
  // phase is then bounded on its own). The caller may arm it while a request is in flight.
  std::shared_ptr<const RemoteDeadlineCell> remote_deadline;
};

// What an embedding supplies to build an engine. Unset neighbours make the roads that need them
// fail their candidate with an error naming what is missing.
struct EngineParts {
  InferenceConfig config;
  std::shared_ptr<const UnifiedRegistry> registry;
  std::shared_ptr<CredentialServices> credentials;
  std::shared_ptr<RemoteBackend> remote;
  std::shared_ptr<CodexBackend> codex;
  std::shared_ptr<RegistryServices> registry_services;
  std::shared_ptr<ModelManagementStore> management;
  std::shared_ptr<LocalAdmissionCoordinator> admission;
  std::shared_ptr<VllmServerPool> vllm_pool;
  std::shared_ptr<LocalGenerationOffload> offload;
  std::shared_ptr<LocalExecution> local;
  std::shared_ptr<SpeechServices> speech;
  // The key pool the remote back-end leases its keys from and reports their outcomes to; its
  // statistics are saved after generations (none: an empty statistics document).
  std::shared_ptr<gax_secrets::KeyPool> key_pool;
  // Required, from the process-facing services: the file environment the outcome files are
  // written through; the clock of latencies, spacing, bounded waits and of the tracker's and
  // breakers' Unix seconds; the lookup of the variables the engine reads.
  std::shared_ptr<gax_base::FileEnv> files;
  std::shared_ptr<gax_base::Clock> clock;
  std::shared_ptr<const gax_home::Env> env;
  // From the process-facing services: where the engine's web tools (search, page fetch) get
  // their HTTP client. Null: those tools fail, naming the missing factory.
  std::shared_ptr<gax_services::HttpClientFactory> http;
  AdaptiveRouterSettings router;
  std::function<std::optional<std::uint64_t>()> free_memory_mb;  // null: MemAvailable
  // Route planning in place of the adaptive router (null: the router); a seam for tests that
  // script the fallback chain.
  std::function<AdaptiveRoutingDecision(const RouteContext&, const ExclusionObserver&)> route;
};

// The slot of the in-process embedding model.
struct EmbeddingSlot {
  gax_async::RwLock lock;
  std::unique_ptr<EmbeddingBackend> backend;
};

class InferenceEngine {
 public:
  explicit InferenceEngine(EngineParts parts);
  ~InferenceEngine();
  InferenceEngine(const InferenceEngine&) = delete;
  InferenceEngine& operator=(const InferenceEngine&) = delete;

  // ----- Generation ------------------------------------------------------------------------------

  // The public generate. `outer` is the scope of a generation this one runs inside (a nested
  // call): when it is this engine's, its snapshot is reused; otherwise a new one is pinned.
  Task<GenerateResult> generate_tracked(GenerateRequest request, const GenerationScope* outer = nullptr);
  Task<GenerateResult> generate_tracked_with_retry_observer(GenerateRequest request, RetryObserver retry,
                                                            const GenerationScope* outer = nullptr);
  Task<GenerateResult> generate_tracked_with_observers(GenerateRequest request, GenerateObservers observers,
                                                       const GenerationScope* outer = nullptr);
  // The body run inside the pin: termination checks, the catalogue snapshot, the pipeline, one
  // retry without thinking when the reply is empty.
  Task<GenerateResult> generate_tracked_with_observers_unpinned(const GenerationScope& scope, GenerateRequest request,
                                                                GenerateObservers observers);
  // The pipeline proper.
  Task<GenerateResult> generate_tracked_inner(const GenerationScope& scope, GenerateRequest request,
                                              const CatalogSnapshot& snapshot, const GenerateObservers& observers);
  // A new scope pinning this engine's current registry.
  GenerationScope pin(std::shared_ptr<const std::atomic<bool>> terminated = nullptr) const;

  // ----- Registry views --------------------------------------------------------------------------

  // The scope's registry when it is this engine's, else the engine's own.
  std::shared_ptr<const UnifiedRegistry> unified_registry(const GenerationScope* scope) const;
  std::shared_ptr<const UnifiedRegistry> current_registry() const;
  // Replaces the engine's registry (a refresh); pinned generations keep theirs.
  void replace_registry(std::shared_ptr<const UnifiedRegistry> registry);
  std::optional<ModelSchema> resolve_schema(const GenerationScope* scope, std::string_view id_or_name) const;
  std::expected<CatalogSnapshot, std::string> catalog_snapshot(const GenerationScope* scope) const;
  // A private copy: pruned, availability refreshed from the credential hint, disabled local rows
  // removed. The shared registry is never changed.
  UnifiedRegistry catalog_registry_snapshot_with(const GenerationScope* scope, bool flag) const;
  UnifiedRegistry catalog_registry_snapshot(const GenerationScope* scope) const {
    return catalog_registry_snapshot_with(scope, false);
  }
  void filter_disabled_local_models(std::vector<ModelSchema>& rows) const;
  // The on-device model appended to a remote-only chain, by name.
  std::optional<std::string> first_installed_local_model(const GenerationScope* scope, bool needs_tools) const;
  std::expected<std::vector<ModelSchema>, InferenceError> media_generation_candidates(
      const GenerationScope* scope, ModelCapability capability, const std::optional<std::string>& model) const;
  static bool model_is_excluded(const std::set<std::string>& excluded, const UnifiedRegistry& registry,
                                std::string_view model);
  std::optional<std::string> lane_default(const std::optional<std::string>& scope, Lane lane) const;
  std::optional<std::string> lane_pin_for(const GenerateRequest& request, const UnifiedRegistry& registry) const;
  // A private registry copy whose availability reflects one work context, and the note of a
  // credential that could not be had. Never fails.
  Task<std::pair<UnifiedRegistry, std::optional<RouteCredentialFailure>>> work_context_routing_snapshot(
      const GenerationScope* scope, const gax_context::WorkContext& context, std::optional<std::string> model) const;

  // The request's token estimate, against a row found in a fresh routing snapshot by exact id or
  // else by name ignoring ASCII case (none, or no such row: no window).
  TokenEstimate estimated_tokens(const GenerationScope* scope, const GenerateRequest& request,
                                 const std::optional<std::string>& model) const;

  // ----- Local admission, loading and servers ----------------------------------------------------

  std::expected<ReservationPtr, InferenceError> reserve_local_request(const ModelSchema& row,
                                                                      std::uint64_t prompt_tokens);
  std::expected<WorkerAdmission, InferenceError> prepare_worker_admission(const ModelSchema& row,
                                                                          LocalLoadReservation& reservation);
  // Makes sure an in-process back-end for the row is loaded (once per engine).
  Task<std::expected<void, InferenceError>> ensure_backend(ModelSchema row, LocalLoadReservation& reservation);
  // The loaded back-end of a row, if any.
  Task<LocalBackendPtr> loaded_backend(std::string id);
  // A managed server row turned into a live row served by a running server; other rows unchanged.
  // With `keep_dispatch`, the model's dispatch lock is handed over there, so the request sent to
  // the server runs under it; without, it is released on return.
  Task<std::expected<std::pair<ModelSchema, ReservationPtr>, InferenceError>> vllm_live_schema(
      const GenerationScope* scope, ModelSchema row, ReservationPtr reservation, std::uint64_t prompt_tokens,
      std::unique_ptr<DispatchGuard>* keep_dispatch = nullptr);

  // ----- Outcomes --------------------------------------------------------------------------------

  // Appends the queued ledger lines and saves changed profiles (at most once a minute), then the
  // key-pool statistics. Never fails: errors are logged at debug level.
  Task<void> auto_save_outcomes();

  // ----- Speech ----------------------------------------------------------------------------------

  // The speech rows of the registry walked in the speech order, each local one admitted against
  // memory just before it is used, the next tried when one is refused or fails (unless the request
  // names its model).
  Task<std::expected<TranscribeResult, InferenceError>> transcribe(TranscribeRequest request);
  Task<std::expected<SynthesizeResult, InferenceError>> synthesize(SynthesizeRequest request);
  // The named row (by exact id, checked for the capability), or every row of the engine's
  // registry with the capability in the speech order.
  std::expected<std::vector<ModelSchema>, InferenceError> speech_candidates(
      ModelCapability capability, const std::optional<std::string>& model) const;
  // A reservation for a row loaded on this machine (local, mlx, whisper_cpp, managed_vllm_mlx),
  // nothing to admit for the others.
  SpeechAdmission admit_speech_candidate(const ModelSchema& row, bool explicit_model);
  // The managed speech runtime, created or repaired on first use; one caller at a time.
  Task<std::expected<gax_speech::SpeechRuntime, InferenceError>> ensure_speech_runtime();

  // ----- State -----------------------------------------------------------------------------------

  const InferenceConfig& config() const { return config_; }
  AdaptiveRouter& router() { return router_; }
  gax_async::RwLock& tracker_lock() { return tracker_lock_; }
  // Read or written only under tracker_lock().
  OutcomeTracker& tracker() { return tracker_; }
  const std::shared_ptr<SharedBreakers>& breakers() const { return breakers_; }
  const std::shared_ptr<EmbeddingSlot>& embedding_slot() const { return embedding_slot_; }
  const EngineParts& parts() const { return parts_; }
  std::optional<std::string> env(std::string_view name) const;
  std::chrono::steady_clock::time_point now() const { return clock_->monotonic_now(); }
  // Whether an on-device row of the source kind can be appended as a last resort.
  static bool last_resort_source(SourceKind kind);
  // The shared counter handed to worker processes with their admission.
  std::atomic<std::uint64_t>& admission_counter() { return admission_counter_; }

 private:
  struct Attempt;
  struct CallState;
  // The candidate loop and its roads (pipeline.cpp).
  Task<std::optional<GenerateResult>> run_candidate(CallState& call, std::string candidate);
  // The delegated road: the registered runner, its events folded into one reply (runner.cpp).
  Task<std::optional<GenerateResult>> run_delegated_candidate(CallState& call, Attempt& attempt);
  Task<std::expected<GenerationOutcome, InferenceError>> dispatch(CallState& call, Attempt& attempt);
  Task<std::expected<GenerationOutcome, InferenceError>> dispatch_in_process(CallState& call, Attempt& attempt);
  Task<std::expected<GenerationOutcome, InferenceError>> dispatch_worker(CallState& call, Attempt& attempt);
  Task<std::expected<ReservationPtr, InferenceError>> reserve_local_request_with_worker_retry(const ModelSchema& row,
                                                                                              std::uint64_t tokens);
  Task<void> handle_failure(CallState& call, Attempt& attempt, InferenceError e);
  Task<GenerateResult> assemble_success(CallState& call, Attempt& attempt, GenerationOutcome outcome);
  Task<void> evict_backend(const std::string& id);
  bool record_breaker(const std::string& id, const InferenceError& e);
  std::expected<void, InferenceError> ensure_not_terminated(const GenerationScope& scope) const;

  EngineParts parts_;
  InferenceConfig config_;
  std::shared_ptr<gax_base::Clock> clock_;
  std::shared_ptr<gax_base::FileEnv> files_;

  // An engine made before a fork may be used in the child: its locks fail there at once if a
  // thread of the parent held them at the fork, and work as usual otherwise.
  mutable gax_base::ForkAwareSharedMutex registry_mutex_;
  std::shared_ptr<const UnifiedRegistry> registry_;

  std::shared_ptr<SharedBreakers> breakers_;
  AdaptiveRouter router_;

  gax_async::RwLock tracker_lock_;
  OutcomeTracker tracker_;

  gax_async::RwLock backends_lock_;
  std::unordered_map<std::string, LocalBackendPtr> backends_;

  gax_base::ForkAwareMutex last_save_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_save_;
  gax_async::Mutex ledger_lock_;
  gax_async::Mutex key_stats_write_lock_;

  std::shared_ptr<EmbeddingSlot> embedding_slot_;
  std::atomic<std::uint64_t> admission_counter_{0};

  // The speech-runtime slot (speech.cpp).
  static std::shared_ptr<gax_speech::SpeechRuntimeSlot> new_speech_runtime_slot();
  std::shared_ptr<gax_speech::SpeechRuntimeSlot> speech_runtime_slot_ = new_speech_runtime_slot();
};

}  // namespace gax_inference
