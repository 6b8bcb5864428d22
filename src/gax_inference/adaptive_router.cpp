/*
 * Chooses one catalogue row for a generate request and orders the rows to try after it. The
 * routing entry derives complexity, task and required capabilities from the prompt and hint,
 * filters the registry with them, narrows the survivors, scores them and selects one; if filtering
 * leaves nothing, a cold-start cascade decides instead. Candidates travel as pointers into the
 * registry, so it must stay alive and unchanged during a call. The circuit breakers are shared
 * with other users and are locked row by row while filtering. Most narrowing steps keep the
 * earlier set when they would empty it, but strict exclusions end in a decision without a model
 * id.
 */
#include "gax_inference/adaptive_router.hpp"

#include <fmt/format.h>
#include "gax_base/log_format.hpp"

#include <algorithm>
#include <cmath>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"

namespace gax_inference {
namespace {

const std::shared_ptr<spdlog::logger>& router_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::inference_adaptive_router);
  return l;
}

// Built on first use and deliberately not freed, so the reference stays valid even while static
// objects are being destroyed.
const ProfileMap& no_profiles() {
  static const ProfileMap& empty = *new ProfileMap();
  return empty;
}

// A missing tracker reads as an empty profile map, so the scoring code needs no null checks.
const ProfileMap& profiles_of(const OutcomeTracker* t) { return t ? t->profiles() : no_profiles(); }

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty,
// since the search would then stay at the same position forever.
std::size_t count_occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A linear scan rather than a set, because the list keeps the order in which capabilities were
// first asked for.
void add_unique(std::vector<ModelCapability>& caps, ModelCapability c) {
  if (std::find(caps.begin(), caps.end(), c) == caps.end()) caps.push_back(c);
}

struct Weights {
  double quality, latency, cost;
};
// Each triple sums to 1, so the weighted part of a score stays within 0..1 when its three terms
// do. The code flag changes only Interactive and LocalPreferred, moving weight from latency or
// cost towards quality.
Weights weights_for(RoutingWorkload w, bool code) {
  switch (w) {
    case RoutingWorkload::Interactive: return code ? Weights{0.62, 0.28, 0.10} : Weights{0.45, 0.40, 0.15};
    case RoutingWorkload::Batch: return {0.60, 0.15, 0.25};
    case RoutingWorkload::Background: return {0.65, 0.05, 0.30};
    case RoutingWorkload::LocalPreferred: return code ? Weights{0.62, 0.28, 0.10} : Weights{0.55, 0.20, 0.25};
    case RoutingWorkload::Fastest: return {0.10, 0.85, 0.05};
    case RoutingWorkload::Quality: return {0.85, 0.05, 0.10};
  }
  // Reached only by a value outside the listed workloads, which is then weighted like a non-code
  // Interactive request.
  return {0.45, 0.40, 0.15};
}
// Added on top of the general local bonus in score_model. Interactive and Quality get nothing
// here.
double workload_local_bonus(RoutingWorkload w) {
  switch (w) {
    case RoutingWorkload::Batch: return 0.08;
    case RoutingWorkload::Background: return 0.15;
    case RoutingWorkload::LocalPreferred:
    case RoutingWorkload::Fastest: return 0.20;
    default: return 0.0;
  }
}

bool is_openrouter(const ModelSchema& row) {
  const auto* remote = std::get_if<source::RemoteApi>(&row.source);
  return remote && remote->protocol == ApiProtocol::OpenRouter;
}

// For an OpenRouter row the credential alone decides and the row's own available flag is not read;
// other rows rely on that flag.
bool usable(const ModelSchema& row, bool openrouter_credential) {
  return is_openrouter(row) ? openrouter_credential : row.available;
}

// An empty requirement list accepts any row.
bool capable(const ModelSchema& row, const std::vector<ModelCapability>& required) {
  for (auto c : required)
    if (!row.has_capability(c)) return false;
  return true;
}

}  // namespace

// Any one of three signals is enough: two different list numbers, one listed phrase, or two action
// bullets. Matching is by plain substring on lowered text, anywhere in the prompt. For example "1)
// rename a 2) rename b" has the markers for 1 and 2, so numbers is 2 and the answer is true.
bool needs_multi_tool_call(std::string_view prompt) {
  const std::string t = gax_base::ascii_lower(prompt);
  int numbers = 0;
  // Each digit counts once however often it appears, so a prompt that repeats "1. " three times
  // still has numbers at 1.
  for (char n = '1'; n <= '5'; ++n) {
    const std::string paren = std::string(1, n) + ") ", dot = std::string(1, n) + ". ";
    if (t.find(paren) != std::string::npos || t.find(dot) != std::string::npos) ++numbers;
  }
  static constexpr std::string_view kPhrases[] = {
      "multiple edits", "several changes", "three changes", "two changes",  "all of the following", "each of these",
      "do both",        "do all",          "and also",      "additionally", "as well as",           "then also"};
  bool phrase = false;
  for (auto p : kPhrases) phrase = phrase || t.find(p) != std::string::npos;
  static constexpr std::string_view kBullets[] = {"- add ", "- update ", "- change ",    "- remove ",
                                                  "- fix ", "- edit ",   "- implement ", "- create "};
  // Bullets are summed over the verbs, so one "- add " and one "- fix " reach the threshold
  // together, as do two "- add " lines.
  std::size_t bullets = 0;
  for (auto b : kBullets) bullets += count_occurrences(t, b);
  return numbers >= 2 || phrase || bullets >= 2;
}

// A task in the hint wins over the assessed complexity. Without one, Code and Complex map to Code
// and Reasoning, and the remaining levels share Generate.
InferenceTask route_task(TaskComplexity complexity, const IntentHint* intent) {
  if (intent && intent->task) {
    switch (*intent->task) {
      case TaskHint::Chat: return InferenceTask::Generate;
      case TaskHint::Classify: return InferenceTask::Classify;
      case TaskHint::Reasoning: return InferenceTask::Reasoning;
      case TaskHint::Code: return InferenceTask::Code;
    }
  }
  switch (complexity) {
    case TaskComplexity::Code: return InferenceTask::Code;
    case TaskComplexity::Complex: return InferenceTask::Reasoning;
    default: return InferenceTask::Generate;
  }
}

// Requirements accumulate: the complexity's own, then the task's, the hint's, vision and tools,
// with duplicates dropped. The prompt is inspected only when tools are present, so a numbered list
// in a plain chat adds no MultiToolCall requirement. That capability is also the one the router
// gives up when no row satisfies the full list.
std::vector<ModelCapability> route_requirements(TaskComplexity complexity, InferenceTask task, const IntentHint* intent,
                                                bool needs_vision, bool has_tools, std::string_view prompt) {
  std::vector<ModelCapability> caps = required_capabilities(complexity);
  switch (task) {
    case InferenceTask::Generate: add_unique(caps, ModelCapability::Generate); break;
    case InferenceTask::Embed: add_unique(caps, ModelCapability::Embed); break;
    case InferenceTask::Classify: add_unique(caps, ModelCapability::Classify); break;
    case InferenceTask::Code: add_unique(caps, ModelCapability::Code); break;
    case InferenceTask::Reasoning: add_unique(caps, ModelCapability::Reasoning); break;
  }
  if (intent)
    for (auto c : intent->require) add_unique(caps, c);
  if (needs_vision) add_unique(caps, ModelCapability::Vision);
  if (has_tools) {
    add_unique(caps, ModelCapability::ToolUse);
    if (needs_multi_tool_call(prompt)) add_unique(caps, ModelCapability::MultiToolCall);
  }
  return caps;
}

// The raw text is kept even when it matches no row, and a name also adds the id it resolves to.
// One hint entry can therefore put two strings in the set, and its size counts strings, not rows.
std::set<std::string> build_exclude_set(const IntentHint* intent, const UnifiedRegistry& registry) {
  std::set<std::string> out;
  if (!intent) return out;
  for (const auto& text : intent->exclude_models) {
    out.insert(text);
    if (const auto* row = registry.get(text))
      out.insert(row->id);
    else if (const auto* named = registry.find_by_name(text))
      out.insert(named->id);
  }
  return out;
}

// Fallbacks and candidates stay empty along with the model id, so the caller has nothing to
// dispatch and only the reason to report.
AdaptiveRoutingDecision no_eligible_model_decision(TaskComplexity complexity, InferenceTask task,
                                                   std::size_t excluded) {
  AdaptiveRoutingDecision d;
  d.reason = fmt::format("strict model exclusions left no eligible model ({} catalog ids excluded)", excluded);
  d.predicted_quality = 0.0;
  d.complexity = complexity;
  d.task = task;
  return d;
}

// The breakers may be null, which turns breaker filtering off. The environment must not be null,
// because routing dereferences it as soon as the catalogue holds an OpenRouter row.
AdaptiveRouter::AdaptiveRouter(AdaptiveRouterSettings settings, std::shared_ptr<SharedBreakers> breakers,
                               std::shared_ptr<const gax_home::Env> env)
    : settings_(std::move(settings)), breakers_(std::move(breakers)), env_(std::move(env)) {}

// The static checks run before the tracker and the breakers, so the observer hears only of rows
// that passed everything else. A request may filter several times while requirements are relaxed,
// so the same row can be reported more than once.
std::vector<const ModelSchema*> AdaptiveRouter::filter_candidates(const UnifiedRegistry& registry,
                                                                  const FilterInput& in) const {
  std::vector<const ModelSchema*> out;
  for (const ModelSchema& row : registry.list()) {
    if (!capable(row, *in.required)) continue;
    if (!in.needs_vision && row.has_tag("mlx-vlm-cli")) continue;
    if (!usable(row, in.openrouter_credential)) continue;
    if (in.require_ready && !row.physical_weights_ready) continue;
    // A size equal to the budget is already too large: with the default 16384, a 16383 MB row
    // passes and a 16384 MB row does not. An unknown size counts as 0.
    if (row.is_local() && row.cost.size_mb.value_or(0) >= settings_.local_budget_mb) continue;
    // A row without a measured latency passes, and a latency exactly at the limit is accepted.
    if (settings_.max_latency_p50_ms && row.performance.latency_p50_ms &&
        *row.performance.latency_p50_ms > *settings_.max_latency_p50_ms)
      continue;
    // Prices are held per million tokens and the limit per thousand, hence the division: 15 per
    // million compares as 0.015. An unknown price counts as 0.
    if (settings_.max_cost_per_1k_usd &&
        row.cost.output_per_mtok.value_or(0.0) / 1000.0 > *settings_.max_cost_per_1k_usd)
      continue;
    if (row.is_local() && !settings_.local_enabled) continue;
    if (in.outcomes && !in.outcomes->excluded_models().empty() && in.outcomes->excluded_models().contains(row.id)) {
      if (in.observer && *in.observer)
        (*in.observer)(RouterExclusion{std::nullopt, row.id, RouterExclusionReason::ExcludedByTracker});
      continue;
    }
    if (breakers_) {
      // One lock covers both breaker queries, so the refusal and its end time describe the same
      // state. It is still held while the observer runs, so an observer must not take this mutex
      // itself.
      std::lock_guard lock(breakers_->mutex);
      if (!breakers_->registry.allow_request(row.id)) {
        const auto until = breakers_->registry.blocked_until(row.id);
        router_log()->debug("skipped by circuit breaker model={} until={}", row.id,
                            until ? std::to_string(*until) : "none");
        if (in.observer && *in.observer)
          (*in.observer)(RouterExclusion{until, row.id, RouterExclusionReason::CircuitBreakerOpen});
        continue;
      }
    }
    out.push_back(&row);
  }
  return out;
}

// Weights quality, latency and cost, then adds bonuses; the sum is not clamped, so it can exceed 1
// and serves for ranking, not as a probability. Example: a remote row without history or bonuses,
// Interactive, not code, reliability 0.8, latency 2000 ms (0.8) and 10 USD per million output
// tokens with no token counts (0.9) scores 0.36 + 0.32 + 0.135 = 0.815.
double AdaptiveRouter::score_model(const ModelSchema& row, const ScoreInput& in, const ProfileMap& profiles) const {
  const double q = reliability(row, in.task, profiles);
  const bool local = row.is_local();

  double l;
  if (local) {
    // Neutral value for a local row of unknown speed; a remote row of unknown latency starts
    // lower, at 0.3.
    l = 0.5;
    if (row.performance.tokens_per_second) {
      double tps = *row.performance.tokens_per_second;
      // Without a measured latency, the listed speed of a "moe" row is discounted: halved on Mlx,
      // cut to a tenth on other sources.
      if (row.has_tag("moe") && !row.performance.latency_p50_ms)
        tps *= row.source_kind() == SourceKind::Mlx ? 0.5 : 0.1;
      // Time to produce 200 tokens, placed on a ten-second scale: 50 tokens per second take 4000
      // ms and give 0.6, while 20 or fewer give 0. Testing for zero first avoids the division.
      l = tps <= 0 ? 0.0 : std::clamp(1.0 - (200.0 / tps * 1000.0) / 10000.0, 0.0, 1.0);
    }
  } else {
    l = 0.3;
    if (row.performance.latency_p50_ms)
      l = std::clamp(1.0 - static_cast<double>(*row.performance.latency_p50_ms) / 10000.0, 0.0, 1.0);
  }
  if (auto it = profiles.find(row.id); it != profiles.end()) {
    const ModelProfile& p = it->second;
    const TaskStats* stats = p.stats_for(in.task);
    double observed;
    // Latency seen for this very task is preferred; otherwise the mean over all the model's calls
    // stands in, or 0 when there were none.
    if (stats && (stats->calls != 0 || stats->avg_latency_ms > 0))
      observed = stats->avg_latency_ms;
    else
      observed =
          p.total_calls == 0 ? 0.0 : static_cast<double>(p.total_latency_ms) / static_cast<double>(p.total_calls);
    const double observed_l = std::clamp(1.0 - observed / 10000.0, 0.0, 1.0);
    const std::uint64_t calls = p.total_calls, m = settings_.min_profile_calls;
    // Enough calls replace the catalogue estimate outright. This branch also takes a minimum of 0
    // whenever there are calls, so the division by m below cannot meet a zero.
    if (calls >= m && calls > 0) {
      l = observed_l;
    } else if (calls > 0) {
      // With fewer calls the estimate fades out in proportion. At 5 calls of 20, w is 0.25, so an
      // estimate of 0.5 and an observed 0.8 blend to 0.375 + 0.2 = 0.575.
      const double w = static_cast<double>(calls) / static_cast<double>(m);
      l = l * (1 - w) + w * observed_l;
    } else if (stats && stats->avg_latency_ms > 0) {
      l = std::clamp(1.0 - stats->avg_latency_ms / 10000.0, 0.0, 1.0);
    }
  }

  double c;
  if (local) {
    c = 1.0;
  } else {
    // Kept when the row lists no output price, whatever its input price is.
    c = 0.5;
    if (row.cost.output_per_mtok) {
      // With token counts, the price is the estimated cost of this request per thousand input and
      // output tokens; without them, the listed output price. The floor of 1 prevents a division
      // by zero when only cache tokens are given. At 0.02 USD per thousand the term is 0.8, and
      // from 0.1 upwards it is 0.
      double per_1k;
      if (in.input_tokens == 0 && in.output_tokens == 0 && in.cache_read_tokens == 0 && in.cache_write_tokens == 0)
        per_1k = *row.cost.output_per_mtok / 1000.0;
      else
        per_1k =
            row.cost.estimated_usd(in.input_tokens, in.output_tokens, in.cache_read_tokens, in.cache_write_tokens) *
            1000.0 / static_cast<double>(std::max<std::uint64_t>(in.input_tokens + in.output_tokens, 1));
      c = std::clamp(1.0 - per_1k / 0.1, 0.0, 1.0);
    }
  }

  // The general local bonus takes effect only for Batch and Background. With the workload bonus, a
  // local row gains 0.23 for Batch and 0.30 for Background, while LocalPreferred and Fastest keep
  // just their 0.20.
  double b1 = 0;
  const bool latency_sensitive = in.workload == RoutingWorkload::Interactive ||
                                 in.workload == RoutingWorkload::LocalPreferred ||
                                 in.workload == RoutingWorkload::Fastest;
  if (latency_sensitive) {
    if (settings_.local_enabled && local)
      router_log()->debug(
          "LOCAL_BONUS suppressed: no GPU backend on this host (Intel Mac or gax_skip_mlx) for a latency-sensitive "
          "workload; cloud models will rank higher model={}",
          row.id);
  } else if (settings_.local_enabled && local) {
    b1 = 0.15;
  }
  double b2 = local ? workload_local_bonus(in.workload) : 0.0;
  const SourceKind kind = row.source_kind();
  double b3 = kind == SourceKind::VllmMlx || kind == SourceKind::ManagedVllmMlx ? 0.20 : 0.0;
  double b4 = row.has_tag("low_latency") && row.has_tag("private") ? 0.12 : 0.0;
  // Rewards spare context. A window smaller than needed costs 0.15, an exact fit adds nothing, 2.5
  // times the need adds 0.05, and four times or more adds the full 0.1. If either figure is 0 the
  // term is skipped.
  double b5 = 0;
  if (in.needed_tokens != 0 && row.context_length != 0) {
    const double r = static_cast<double>(row.context_length) / static_cast<double>(in.needed_tokens);
    b5 = r < 1 ? -0.15 : (std::min(r, 4.0) - 1.0) / 3.0 * 0.1;
  }
  // Quality ranks without the bonuses for place, source or tags, so they cannot outweigh
  // reliability. The context term stays.
  if (in.workload == RoutingWorkload::Quality) b1 = b2 = b3 = b4 = 0;
  const Weights w = weights_for(in.workload, in.task == InferenceTask::Code);
  return w.quality * q + w.latency * l + w.cost * c + b1 + b2 + b3 + b4 + b5;
}

// Narrows the set to local models with a good record, or to trusted remotes while no local has
// one. Rows in neither group drop out, so later steps cannot offer them even as fallbacks.
// Workloads and tasks outside the two guards pass through unchanged.
std::vector<const ModelSchema*> AdaptiveRouter::apply_quality_first_bootstrap(
    std::vector<const ModelSchema*> candidates, RoutingWorkload workload, InferenceTask task, bool has_tools,
    bool needs_vision, const ProfileMap& profiles) const {
  if (!settings_.quality_first_bootstrap) return candidates;
  if (workload != RoutingWorkload::Interactive && workload != RoutingWorkload::LocalPreferred &&
      workload != RoutingWorkload::Fastest)
    return candidates;
  if (!has_tools && !needs_vision && task != InferenceTask::Generate && task != InferenceTask::Code &&
      task != InferenceTask::Reasoning)
    return candidates;
  std::vector<const ModelSchema*> trusted, proven;
  for (const ModelSchema* row : candidates) {
    if (is_trusted_quality_remote(*row)) trusted.push_back(row);
    if (!row->is_local()) continue;
    auto it = profiles.find(row->id);
    if (it == profiles.end()) continue;
    const ModelProfile& p = it->second;
    const TaskStats* s = p.stats_for(task);
    // A local model proves itself by its record on this task or by its overall one. With the
    // defaults, 10 calls at a quality of 0.8 are just enough; 9 calls are not, however good.
    const bool by_task =
        s && s->calls >= settings_.bootstrap_min_calls && s->ema_quality >= settings_.bootstrap_quality_threshold;
    const bool by_profile =
        p.total_calls >= settings_.bootstrap_min_calls && p.ema_quality >= settings_.bootstrap_quality_threshold;
    if (by_task || by_profile) proven.push_back(row);
  }
  // Without a trusted remote there is nothing to lean on, so the full set is kept even if some
  // locals are proven.
  if (trusted.empty()) return candidates;
  return proven.empty() ? trusted : proven;
}

// Tries vision rows, then trusted remotes if quality-first is on, then locals within budget, then
// any capable row, and finally a static default name. These scans read the registry directly and
// do not consult the breakers, the tracker, or the latency and price limits. The decision carries
// no fallbacks or scored candidates.
AdaptiveRoutingDecision AdaptiveRouter::cold_start_decision(TaskComplexity complexity, InferenceTask task,
                                                            const std::vector<ModelCapability>& required,
                                                            const std::set<std::string>& excluded, bool strict,
                                                            bool openrouter_credential, bool needs_vision,
                                                            const UnifiedRegistry& registry) const {
  AdaptiveRoutingDecision d;
  d.complexity = complexity;
  d.task = task;
  const auto name_of = to_string(complexity);
  const auto pick = [&](const ModelSchema& row, double quality, std::string_view how) {
    d.model_id = row.id;
    d.model_name = row.name;
    d.predicted_quality = quality;
    d.context_window = row.context_length;
    d.reason = fmt::format("{} task \u2192 {} ({})", name_of, row.name, how);
    return d;
  };
  // A usable trusted remote wins at once; otherwise the first vision row not excluded is taken.
  // Only the vision capability is matched here, not the rest of the required list.
  if (needs_vision) {
    const auto vision = registry.query_by_capability(ModelCapability::Vision);
    const ModelSchema* first = nullptr;
    for (const ModelSchema* row : vision) {
      if (excluded.contains(row->id)) continue;
      if (!first) first = row;
      if (usable(*row, openrouter_credential) && is_trusted_quality_remote(*row))
        return pick(*row, 0.5, "cold start, vision fallback");
    }
    if (first) return pick(*first, 0.5, "cold start, vision fallback");
  }
  // Returns the highest-keyed row that is usable, not excluded, capable and accepted, or null. The
  // pair compares its flag first, so with trusted_first a trusted row estimated at 0.4 beats
  // another at 0.9.
  const auto best_of = [&](auto&& accept, bool trusted_first) -> const ModelSchema* {
    const ModelSchema* best = nullptr;
    std::pair<bool, double> best_key{false, -1.0};
    for (const ModelSchema& row : registry.list()) {
      if (!usable(row, openrouter_credential) || excluded.contains(row.id) || !capable(row, required) || !accept(row))
        continue;
      std::pair<bool, double> key{trusted_first && is_trusted_quality_remote(row), schema_quality_estimate(row)};
      if (!best || key >= best_key) best = &row, best_key = key;  // later rows win ties
    }
    return best;
  };
  if (settings_.quality_first_bootstrap)
    if (const auto* row = best_of([](const ModelSchema& r) { return is_trusted_quality_remote(r); }, false))
      return pick(*row, schema_quality_estimate(*row), "quality-first cold start");
  if (const auto* row = best_of(
          [&](const ModelSchema& r) { return r.is_local() && r.cost.size_mb.value_or(0) < settings_.local_budget_mb; },
          false))
    return pick(*row, schema_quality_estimate(*row), "capability-satisfying local cold start");
  if (const auto* row = best_of([](const ModelSchema&) { return true; }, true))
    return pick(*row, schema_quality_estimate(*row), "capability-satisfying cold start");
  // Must come before the static default, which is chosen by name without looking at the excluded
  // set.
  if (strict && !excluded.empty()) return no_eligible_model_decision(complexity, task, excluded.size());

  std::string name;
  switch (complexity) {
    case TaskComplexity::Simple: name = "Qwen3-0.6B"; break;
    case TaskComplexity::Medium: name = "Qwen3-1.7B"; break;
    case TaskComplexity::Code: name = "Qwen3-4B"; break;
    case TaskComplexity::Complex: name = settings_.complex_default_model; break;
  }
  // The default need not be in the catalogue. Its name then serves as the id too, and a context
  // window of 0 means unknown.
  const ModelSchema* row = registry.find_by_name(name);
  d.model_id = row ? row->id : name;
  d.model_name = name;
  d.context_window = row ? row->context_length : 0;
  d.predicted_quality = 0.5;
  d.reason = fmt::format("{} task \u2192 {} (cold start, no candidates)", name_of, name);
  return d;
}

// Each step works on the candidates the previous one left, so their order matters: exclusions
// before the bootstrap, context fit before scoring. A null registry acts as an empty one and leads
// to the cold start.
AdaptiveRoutingDecision AdaptiveRouter::route_with_exclusion_observer(const RouteContext& ctx,
                                                                      const ExclusionObserver& observer) {
  static const UnifiedRegistry& kEmpty = *new UnifiedRegistry();
  const UnifiedRegistry& registry = ctx.registry ? *ctx.registry : kEmpty;
  const ProfileMap& profiles = profiles_of(ctx.outcomes);
  const RoutingWorkload workload = effective_workload(ctx.intent, ctx.workload);

  // 1-3: complexity, task, requirements, exclusions.
  const TaskComplexity complexity =
      ctx.clock ? assess_complexity(ctx.prompt, *ctx.clock) : assess_complexity(ctx.prompt);
  const InferenceTask task = route_task(complexity, ctx.intent);
  std::vector<ModelCapability> required =
      route_requirements(complexity, task, ctx.intent, ctx.needs_vision, ctx.has_tools, ctx.prompt);
  const std::set<std::string> excluded = build_exclude_set(ctx.intent, registry);
  const bool strict = ctx.intent && ctx.intent->strict_exclusions;
  const bool require_ready = ctx.intent && ctx.intent->require_ready;

  // 4: the OpenRouter credential, asked once and only when a row needs it.
  const bool openrouter_credential = registry.any_openrouter_row() && openrouter_credential_source(*env_).has_value();

  // 5: filtering with its relaxations.
  FilterInput in{&required, ctx.needs_vision, openrouter_credential, require_ready, ctx.outcomes, &observer};
  std::vector<const ModelSchema*> candidates = filter_candidates(registry, in);
  // Relaxation gives up as little as possible: readiness first, then MultiToolCall, then both.
  // That makes at most four filtering passes, each run only if the one before found nothing.
  if (candidates.empty() && require_ready) {
    in.require_ready = false;
    candidates = filter_candidates(registry, in);
  }
  if (candidates.empty() &&
      std::find(required.begin(), required.end(), ModelCapability::MultiToolCall) != required.end()) {
    // The filter input points at this vector, so the next pass sees the shorter list without being
    // rebuilt.
    std::erase(required, ModelCapability::MultiToolCall);
    // Readiness is demanded again, so a ready row without multi-tool support is found before any
    // unready one.
    in.require_ready = require_ready;
    candidates = filter_candidates(registry, in);
    if (candidates.empty() && require_ready) {
      in.require_ready = false;
      candidates = filter_candidates(registry, in);
    }
  }

  // 6: exclusions.
  if (!candidates.empty() && !excluded.empty()) {
    std::vector<const ModelSchema*> kept;
    for (const ModelSchema* row : candidates)
      if (!excluded.contains(row->id)) kept.push_back(row);
    // Exclusions are a preference unless strict: when they would remove every candidate, a
    // non-strict request keeps them all.
    if (kept.empty()) {
      if (strict) return no_eligible_model_decision(complexity, task, excluded.size());
      router_log()->debug("model exclusion left no candidates; keeping full set exclude_set={}",
                          fmt::join(excluded, ","));
    } else {
      candidates = std::move(kept);
    }
  }

  // 7: nothing at all.
  if (candidates.empty())
    return cold_start_decision(complexity, task, required, excluded, strict, openrouter_credential, ctx.needs_vision,
                               registry);

  // 8: quality-first bootstrap.
  candidates =
      apply_quality_first_bootstrap(std::move(candidates), workload, task, ctx.has_tools, ctx.needs_vision, profiles);

  // 9: context fit.
  std::vector<std::string> too_small;
  bool fit_fell_back = false;
  if (ctx.needed_tokens != 0) {
    std::vector<const ModelSchema*> fit;
    for (const ModelSchema* row : candidates) {
      // A context length of 0 means unknown and counts as fitting.
      if (row->context_length == 0 || row->context_length >= ctx.needed_tokens)
        fit.push_back(row);
      else
        too_small.push_back(row->id);
    }
    if (!fit.empty()) {
      candidates = std::move(fit);
    } else {
      router_log()->info("no model fits full prompt \u2014 compaction will be needed prompt_tokens={} candidates={}",
                         ctx.needed_tokens, candidates.size());
      fit_fell_back = true;
      // These rows all remain candidates and will be scored, so they must not be listed again as
      // fallbacks that were too small.
      too_small.clear();
    }
  }

  // 10: scores, best first, stable.
  ScoreInput si;
  si.task = task;
  si.workload = workload;
  // The comparison keeps the unsigned subtraction from wrapping. With 10000 needed and 2000
  // reserved for output, the input is 8000, and a prompt count of 9000 would raise it to 9000.
  const std::uint64_t from_needed =
      ctx.needed_tokens > ctx.max_output_tokens ? ctx.needed_tokens - ctx.max_output_tokens : 0;
  si.input_tokens = std::max(from_needed, ctx.prompt_tokens);
  si.output_tokens = ctx.max_output_tokens;
  si.cache_read_tokens = ctx.cache_read_tokens;
  si.cache_write_tokens = ctx.cache_write_tokens;
  si.needed_tokens = ctx.needed_tokens;
  std::vector<std::pair<std::string, double>> scored;
  scored.reserve(candidates.size());
  for (const ModelSchema* row : candidates) scored.emplace_back(row->id, score_model(*row, si, profiles));
  // Stability keeps equal scores in catalogue order, which makes the fallback order repeatable.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (router_log()->should_log(spdlog::level::debug))
    router_log()->debug("route scoring workload={} task={} candidates={}", display_name(workload), to_string(task),
                        candidates.size());

  // 11: selection.
  const bool code_or_reasoning = task == InferenceTask::Code || task == InferenceTask::Reasoning;
  // The reliability band applies to any Quality request, and to code or reasoning under
  // Interactive or Batch. Elsewhere the scores alone shape the choice.
  const bool use_band =
      workload == RoutingWorkload::Quality ||
      (code_or_reasoning && (workload == RoutingWorkload::Interactive || workload == RoutingWorkload::Batch));
  // Unset means no band, and in_band then accepts every id.
  std::optional<std::vector<std::string>> band;
  const auto reliability_of = [&](std::string_view id) {
    for (const ModelSchema* row : candidates)
      if (row->id == id) return reliability(*row, task, profiles);
    return 0.0;
  };
  if (use_band) {
    std::vector<std::string> members;
    if (candidates.size() == 1) {
      members.push_back(candidates.front()->id);
    } else {
      double best = -1;
      std::vector<double> rel;
      for (const ModelSchema* row : candidates)
        rel.push_back(reliability(*row, task, profiles)), best = std::max(best, rel.back());
      // Keeps rows within 0.02 of the most reliable one: with a best of 0.90, 0.88 stays and 0.87
      // does not. The tiny extra margin keeps a gap of exactly 0.02 inside despite rounding. Price
      // and speed then decide only among near equals.
      for (std::size_t i = 0; i < candidates.size(); ++i)
        if (rel[i] >= best - 0.020000001) members.push_back(candidates[i]->id);
    }
    if (!members.empty()) {
      router_log()->debug("outcome-first: selection restricted to reliability band task={} band=0.02 band_size={}",
                          to_string(task), members.size());
      band = std::move(members);
    }
  }
  const auto in_band = [&](const std::string& id) {
    return !band || std::find(band->begin(), band->end(), id) != band->end();
  };
  std::vector<std::pair<std::string, double>> pool;
  for (const auto& e : scored)
    if (in_band(e.first)) pool.push_back(e);
  // Guarantees a non-empty pool, on which the indexing below relies.
  if (pool.empty()) pool = scored;
  ThompsonChoice choice;
  if (workload == RoutingWorkload::Quality) {
    // The highest score; among equal highest the last one.
    std::size_t best = 0;
    for (std::size_t i = 1; i < pool.size(); ++i)
      if (pool[i].second >= pool[best].second) best = i;
    choice = ThompsonChoice{pool[best].first, RoutingStrategy::SchemaBased};
  } else {
    // Sampling involves chance, so the selected row need not have the top score.
    choice = select_with_thompson_sampling(settings_.min_profile_calls, pool, profiles, settings_.prior_strength);
  }

  // 12: the decision.
  AdaptiveRoutingDecision d;
  d.model_id = choice.model_id;
  d.strategy = choice.strategy;
  d.complexity = complexity;
  d.task = task;
  // Band members come first and the others after them, each group by score. If A (0.9) is outside
  // the band, B (0.8) and C (0.7) inside, and B is chosen, the fallbacks are C, then A.
  if (band) {
    for (const auto& e : scored)
      if (in_band(e.first) && e.first != d.model_id) d.fallbacks.push_back(e.first);
    for (const auto& e : scored)
      if (!in_band(e.first) && e.first != d.model_id) d.fallbacks.push_back(e.first);
  } else {
    for (const auto& e : scored)
      if (e.first != d.model_id) d.fallbacks.push_back(e.first);
  }
  // Rows with too little context go last, as a final resort, and only if other rows did fit.
  if (!fit_fell_back)
    for (const auto& id : too_small)
      if (id != d.model_id && std::find(d.fallbacks.begin(), d.fallbacks.end(), id) == d.fallbacks.end())
        d.fallbacks.push_back(id);
  d.predicted_quality = 0.5;
  // The figure reported is the whole score, bonuses included; the bare reliability is recorded per
  // row in the candidates list. The 0.5 remains only if the chosen id was not scored.
  for (const auto& e : scored)
    if (e.first == d.model_id) {
      d.predicted_quality = e.second;
      break;
    }
  const ModelSchema* chosen = registry.resolve(d.model_id);
  d.model_name = chosen ? chosen->name : d.model_id;
  d.context_window = chosen ? chosen->context_length : 0;
  // True when nothing fitted, or when the window found by resolving the chosen id is smaller than
  // the need. An unknown window of 0 does not count as exceeded by itself.
  d.context_exceeded =
      fit_fell_back || (ctx.needed_tokens != 0 && d.context_window != 0 && ctx.needed_tokens > d.context_window);
  const std::string compaction =
      d.context_exceeded ? fmt::format(" [compaction needed: {}\u2192{}tok]", ctx.needed_tokens, d.context_window) : "";
  std::string tier;
  if (chosen && chosen->has_tag("openrouter")) {
    if (chosen->has_tag("cheap")) {
      // Prices are looked up for the same input size that scoring used, so the quoted tier matches
      // the estimate.
      const TokenPrices p = chosen->cost.prices_for(si.input_tokens);
      tier = fmt::format(", low-cost tier (${:.3f}/MTok input, ${:.3f}/MTok output at {} prompt tokens)",
                         p.input_per_mtok.value_or(0.0), p.output_per_mtok.value_or(0.0), si.input_tokens);
    } else if (chosen->has_tag("frontier")) {
      tier = ", frontier quality tier";
    }
  }
  d.reason = fmt::format("{} task \u2192 {} via {} (quality: {:.2f}, {} candidates{}){}", to_string(complexity),
                         d.model_name, to_string(d.strategy), d.predicted_quality, candidates.size(), tier, compaction);
  // Lists every scored row, best first, including those outside the band. Rows dropped for too
  // little context appear only among the fallbacks.
  for (const auto& e : scored)
    d.candidates.push_back(
        RouteCandidate{e.first, reliability_of(e.first), e.second, e.first == d.model_id, in_band(e.first)});
  return d;
}

}  // namespace gax_inference
