// The adaptive router: chooses the catalogue row that serves a generate request when the caller
// named no model, and orders the rows to try after it. It never fails and never waits: filtering
// by capabilities, availability, budgets, the tracker's exclusions and the circuit breakers;
// scoring by quality, latency and cost; selection by workload and task (Thompson sampling, the
// outcome-first band, the top score); a cold-start cascade when nothing survives filtering.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gax_base/fork.hpp"
#include "gax_inference/generate.hpp"
#include "gax_inference/internal/circuit_breaker.hpp"
#include "gax_inference/internal/complexity.hpp"
#include "gax_inference/internal/outcome.hpp"
#include "gax_inference/internal/quality.hpp"
#include "gax_inference/internal/registry.hpp"
#include "gax_inference/internal/thompson.hpp"

namespace gax_inference {

enum class RouterExclusionReason : std::uint8_t { ExcludedByTracker, CircuitBreakerOpen };

struct RouterExclusion {
  std::optional<std::uint64_t> blocked_until;  // Unix seconds; circuit breakers only
  std::string model_id;
  RouterExclusionReason reason = RouterExclusionReason::ExcludedByTracker;
  friend bool operator==(const RouterExclusion&, const RouterExclusion&) = default;
};
using ExclusionObserver = std::function<void(RouterExclusion)>;

struct RouteCandidate {
  std::string model_id;
  double reliability = 0;
  double score = 0;
  bool selected = false;
  bool in_band = true;
};

struct AdaptiveRoutingDecision {
  std::string model_id;  // empty: no model is eligible
  std::string model_name;
  std::string reason;
  std::vector<std::string> fallbacks;
  std::vector<RouteCandidate> candidates;
  double predicted_quality = 0;
  std::uint64_t context_window = 0;
  bool context_exceeded = false;
  TaskComplexity complexity = TaskComplexity::Simple;
  RoutingStrategy strategy = RoutingStrategy::SchemaBased;
  InferenceTask task = InferenceTask::Generate;
};

struct RouteContext {
  std::string_view prompt;
  std::uint64_t needed_tokens = 0;  // prompt tokens plus the output budget
  std::uint64_t prompt_tokens = 0;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  const IntentHint* intent = nullptr;
  const UnifiedRegistry* registry = nullptr;
  const OutcomeTracker* outcomes = nullptr;  // read-locked by the caller
  RoutingWorkload workload = RoutingWorkload::Interactive;
  bool has_tools = false;
  bool needs_vision = false;
  // The clock the code parse of the prompt is bounded on; none: by its size only.
  const gax_base::Clock* clock = nullptr;
};

// The engine's breakers, shared by the router (filtering) and the pipeline (dispatch outcomes). An
// engine made before a fork may be used in the child: there the lock fails at once if a thread of
// the parent held it at the fork.
struct SharedBreakers {
  gax_base::ForkAwareMutex mutex;
  CircuitBreakerRegistry registry;
  explicit SharedBreakers(CircuitBreakerRegistry r) : registry(std::move(r)) {}
};

struct AdaptiveRouterSettings {
  std::uint64_t local_budget_mb = 16'384;
  std::optional<std::uint64_t> max_latency_p50_ms;
  std::optional<double> max_cost_per_1k_usd;
  bool local_enabled = true;
  std::uint64_t min_profile_calls = 20;
  double prior_strength = 10.0;
  bool quality_first_bootstrap = false;
  std::uint64_t bootstrap_min_calls = 10;
  double bootstrap_quality_threshold = 0.8;
  std::string complex_default_model = "Qwen3-8B";  // the static default for Complex prompts
};

// The multi-step analysis of a tool request's prompt.
bool needs_multi_tool_call(std::string_view prompt);
// The capabilities a request needs, in order.
std::vector<ModelCapability> route_requirements(TaskComplexity complexity, InferenceTask task, const IntentHint* intent,
                                                bool needs_vision, bool has_tools, std::string_view prompt);
// The hint's task, else the complexity's.
InferenceTask route_task(TaskComplexity complexity, const IntentHint* intent);
// Texts the request excludes: each text of the hint, and the id it names (by id, then by name).
std::set<std::string> build_exclude_set(const IntentHint* intent, const UnifiedRegistry& registry);

// The decision when strict exclusions leave nothing.
AdaptiveRoutingDecision no_eligible_model_decision(TaskComplexity complexity, InferenceTask task, std::size_t excluded);

class AdaptiveRouter {
 public:
  // `env`: where the OpenRouter key variable is looked up.
  AdaptiveRouter(AdaptiveRouterSettings settings, std::shared_ptr<SharedBreakers> breakers,
                 std::shared_ptr<const gax_home::Env> env);

  AdaptiveRoutingDecision route_with_exclusion_observer(const RouteContext& ctx, const ExclusionObserver& observer);

  // The parts, exposed for the pipeline and for tests.
  struct FilterInput {
    const std::vector<ModelCapability>* required = nullptr;
    bool needs_vision = false;
    bool openrouter_credential = false;
    bool require_ready = false;
    const OutcomeTracker* outcomes = nullptr;
    const ExclusionObserver* observer = nullptr;
  };
  // The passing rows of `registry.list()`, in that order (pointers into the registry).
  std::vector<const ModelSchema*> filter_candidates(const UnifiedRegistry& registry, const FilterInput& in) const;

  struct ScoreInput {
    InferenceTask task = InferenceTask::Generate;
    RoutingWorkload workload = RoutingWorkload::Interactive;
    std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
    std::uint64_t needed_tokens = 0;
  };
  double score_model(const ModelSchema& row, const ScoreInput& in, const ProfileMap& profiles) const;

  const AdaptiveRouterSettings& settings() const { return settings_; }

 private:
  AdaptiveRoutingDecision cold_start_decision(TaskComplexity complexity, InferenceTask task,
                                              const std::vector<ModelCapability>& required,
                                              const std::set<std::string>& excluded, bool strict,
                                              bool openrouter_credential, bool needs_vision,
                                              const UnifiedRegistry& registry) const;
  std::vector<const ModelSchema*> apply_quality_first_bootstrap(std::vector<const ModelSchema*> candidates,
                                                                RoutingWorkload workload, InferenceTask task,
                                                                bool has_tools, bool needs_vision,
                                                                const ProfileMap& profiles) const;

  AdaptiveRouterSettings settings_;
  std::shared_ptr<SharedBreakers> breakers_;
  std::shared_ptr<const gax_home::Env> env_;
};

}  // namespace gax_inference
