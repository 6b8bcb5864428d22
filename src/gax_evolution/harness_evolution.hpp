// Harness evolution: the tunable harness settings, patches with rollback, the governed apply of a
// promoted mutation, and the evolution agent that proposes mutations from run telemetry and judges
// them with a regression gate.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_eventlog/harness_metrics.hpp"
#include "gax_json/json.hpp"

namespace gax_evolution::inline harness_evolution {

using gax_eventlog::harness_metrics::HarnessMetrics;

// The part of the harness a mutation targets (declaration order is the JSON order of names).
enum class HarnessComponent : std::uint8_t {
  tool_schema,
  retrieval_policy,
  planning_config,
  retry_config,
  context_budget,
  workflow_topology,
  permission_rule,
  validator,
  prompt,
};

std::string_view display_name(HarnessComponent c);  // "ToolSchema", "RetryConfig", ...
std::string_view short_name(HarnessComponent c);    // "toolschema", "retry", ... (mutation ids)
bool is_safety_affecting(HarnessComponent c);       // workflow_topology, permission_rule, validator, prompt

// A change to some of the settings; an absent field is left unchanged. Also the rollback record.
struct HarnessConfigPatch {
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> retry_backoff_ms;
  std::optional<std::uint32_t> planning_max_replans;
  std::optional<std::string> prompt_overlay;
  // Present (even empty) replaces the whole map.
  std::optional<std::map<std::string, std::string>> tool_description_overlay;

  bool sets_any() const;
  // Sets prompt_overlay or tool_description_overlay.
  bool changes_model_facing_text() const;
  bool operator==(const HarnessConfigPatch&) const = default;
};

struct ChangeContract {
  HarnessComponent component = HarnessComponent::tool_schema;
  std::string target_failure;
  std::string predicted_improvement;
  std::vector<std::string> invariants;
  std::string falsifying_eval;
  std::string rollback;
  bool operator==(const ChangeContract&) const = default;
};

struct HarnessMutation {
  std::string id;
  ChangeContract contract;
  std::string rationale;
  std::optional<HarnessConfigPatch> patch;  // absent: advice only, never applicable

  // Safety-affecting component, or a patch that changes model-facing text.
  bool requires_human_approval() const;
  bool operator==(const HarnessMutation&) const = default;
};

enum class PromotionVerdict : std::uint8_t { promote, needs_approval, reject, incomparable };

// The regression gate's verdict; JSON {"decision": "promote"|..., "reason": text}.
struct PromotionDecision {
  PromotionVerdict verdict = PromotionVerdict::reject;
  std::string reason;

  static PromotionDecision promote(std::string r) { return {PromotionVerdict::promote, std::move(r)}; }
  static PromotionDecision needs_approval(std::string r) { return {PromotionVerdict::needs_approval, std::move(r)}; }
  static PromotionDecision reject(std::string r) { return {PromotionVerdict::reject, std::move(r)}; }
  static PromotionDecision incomparable(std::string r) { return {PromotionVerdict::incomparable, std::move(r)}; }
  bool operator==(const PromotionDecision&) const = default;
};

// A person approved the change; the mutation's component and texts are then not checked.
struct HumanApproval {};
using Authorization = std::variant<HumanApproval, PromotionDecision>;

struct HarnessConfig {
  std::uint32_t max_retries = 0;
  std::uint64_t retry_backoff_ms = 0;
  std::uint32_t planning_max_replans = 0;
  std::optional<std::string> prompt_overlay;
  std::map<std::string, std::string> tool_description_overlay;

  // Sets every field the patch sets and returns the patch that restores the previous values.
  // A blank overlay text clears the overlay; map entries with a blank key or value are dropped.
  HarnessConfigPatch apply_patch(const HarnessConfigPatch& patch);

  // The governed path: applies a mutation's patch only under a human approval, or under a Promote
  // decision for a mutation that needs no approval. On refusal the config is untouched and the
  // refusal text is returned.
  std::expected<HarnessConfigPatch, std::string> apply(const HarnessMutation& mutation, const Authorization& auth);

  bool operator==(const HarnessConfig&) const = default;
};

// ---- Evolution agent ---------------------------------------------------------------------------

struct EvolutionConfig {
  double high_retry_ratio = 0.5;
  double low_success_rate = 0.7;
  double high_tokens_per_success = 5000.0;
  double regression_tolerance = 0.02;
  double min_target_improvement = 0.05;
  std::uint64_t min_failures_for_validator = 2;
  bool operator==(const EvolutionConfig&) const = default;
};

// "{8 lower-case hex digits}": FNV-1a (64-bit, this system's own basis) over
// "{short name}|{payload}", low 32 bits. The payload is the patch's compact JSON when it sets
// anything, else the target-failure text.
std::string mutation_digest(HarnessComponent component, const std::optional<HarnessConfigPatch>& patch,
                            std::string_view target_failure);

class EvolutionAgent {
 public:
  EvolutionAgent() = default;
  explicit EvolutionAgent(EvolutionConfig config) : config_(config) {}

  const EvolutionConfig& config() const { return config_; }

  // The five diagnosis rules in their fixed order; each that fires adds one mutation.
  std::vector<HarnessMutation> diagnose(const HarnessMetrics& metrics) const;

  // Regression gate over a baseline and a candidate run for this mutation.
  PromotionDecision evaluate(const HarnessMutation& mutation, const HarnessMetrics& baseline,
                             const HarnessMetrics& candidate) const;
  PromotionDecision evaluate_component(HarnessComponent component, bool requires_approval,
                                       const HarnessMetrics& baseline, const HarnessMetrics& candidate) const;

  // Assembles the contract and forms the id "mut-{short}-{digest}".
  static HarnessMutation mutation(HarnessComponent component, std::string target_failure,
                                  std::string predicted_improvement, std::vector<std::string> invariants,
                                  std::string falsifying_eval, std::string rollback, std::string rationale,
                                  std::optional<HarnessConfigPatch> patch);

 private:
  EvolutionConfig config_;
};

}  // namespace gax_evolution::inline harness_evolution

GAX_JSON_DECLARE(gax_evolution::harness_evolution::HarnessComponent)
GAX_JSON_DECLARE(gax_evolution::harness_evolution::HarnessConfigPatch)
GAX_JSON_DECLARE(gax_evolution::harness_evolution::HarnessConfig)
GAX_JSON_DECLARE(gax_evolution::harness_evolution::ChangeContract)
GAX_JSON_DECLARE(gax_evolution::harness_evolution::HarnessMutation)
GAX_JSON_DECLARE(gax_evolution::harness_evolution::PromotionDecision)
GAX_JSON_DECLARE(gax_evolution::harness_evolution::EvolutionConfig)
