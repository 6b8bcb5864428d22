#include "gax_evolution/harness_evolution.hpp"

#include <array>
#include <cstdio>

#include "gax_evolution/internal/fixed_point.hpp"
#include "gax_json/record.hpp"
#include "gax_memory/text.hpp"

namespace gax_evolution::inline harness_evolution {

namespace {

struct ComponentInfo {
  std::string_view display;
  std::string_view short_name;
  bool safety;
};

constexpr std::array<ComponentInfo, 9> kComponents{{
    {"ToolSchema", "toolschema", false},
    {"RetrievalPolicy", "retrieval", false},
    {"PlanningConfig", "planning", false},
    {"RetryConfig", "retry", false},
    {"ContextBudget", "context", false},
    {"WorkflowTopology", "topology", true},
    {"PermissionRule", "permission", true},
    {"Validator", "validator", true},
    {"Prompt", "prompt", true},
}};

const ComponentInfo& info(HarnessComponent c) { return kComponents[static_cast<std::size_t>(c)]; }

bool is_blank(std::string_view s) { return gax_base::trim_white_space(s).empty(); }

constexpr std::string_view kNoPatch = "mutation has no concrete config patch to apply";
constexpr std::string_view kNotPromoted = "mutation was not promoted by the regression gate; refusing to apply";

}  // namespace

std::string_view display_name(HarnessComponent c) { return info(c).display; }
std::string_view short_name(HarnessComponent c) { return info(c).short_name; }
bool is_safety_affecting(HarnessComponent c) { return info(c).safety; }

bool HarnessConfigPatch::sets_any() const {
  return max_retries || retry_backoff_ms || planning_max_replans || prompt_overlay || tool_description_overlay;
}

bool HarnessConfigPatch::changes_model_facing_text() const {
  return prompt_overlay.has_value() || tool_description_overlay.has_value();
}

bool HarnessMutation::requires_human_approval() const {
  return is_safety_affecting(contract.component) || (patch && patch->changes_model_facing_text());
}

HarnessConfigPatch HarnessConfig::apply_patch(const HarnessConfigPatch& patch) {
  HarnessConfigPatch rollback;
  if (patch.max_retries) {
    rollback.max_retries = max_retries;
    max_retries = *patch.max_retries;
  }
  if (patch.retry_backoff_ms) {
    rollback.retry_backoff_ms = retry_backoff_ms;
    retry_backoff_ms = *patch.retry_backoff_ms;
  }
  if (patch.planning_max_replans) {
    rollback.planning_max_replans = planning_max_replans;
    planning_max_replans = *patch.planning_max_replans;
  }
  if (patch.prompt_overlay) {
    // The empty text in the rollback clears the overlay again when there was none.
    rollback.prompt_overlay = prompt_overlay.value_or(std::string());
    if (is_blank(*patch.prompt_overlay))
      prompt_overlay.reset();
    else
      prompt_overlay = *patch.prompt_overlay;
  }
  if (patch.tool_description_overlay) {
    rollback.tool_description_overlay = tool_description_overlay;
    std::map<std::string, std::string> next;
    for (const auto& [tool, description] : *patch.tool_description_overlay) {
      if (!is_blank(tool) && !is_blank(description)) next.emplace(tool, description);
    }
    tool_description_overlay = std::move(next);
  }
  return rollback;
}

std::expected<HarnessConfigPatch, std::string> HarnessConfig::apply(const HarnessMutation& mutation,
                                                                    const Authorization& auth) {
  if (!mutation.patch || !mutation.patch->sets_any()) return std::unexpected(std::string(kNoPatch));
  if (std::holds_alternative<HumanApproval>(auth)) return apply_patch(*mutation.patch);
  const auto& decision = std::get<PromotionDecision>(auth);
  if (decision.verdict != PromotionVerdict::promote) return std::unexpected(std::string(kNotPromoted));
  if (mutation.requires_human_approval()) {
    const bool safety = is_safety_affecting(mutation.contract.component);
    const bool text = mutation.patch->changes_model_facing_text();
    return std::unexpected(std::string("mutation cannot be auto-applied; requires human approval (component "
                                       "safety-affecting: ") +
                           (safety ? "true" : "false") +
                           "; patch changes model-facing text: " + (text ? "true" : "false") + ")");
  }
  return apply_patch(*mutation.patch);
}

// ---- Evolution agent ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kFnvBasis = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

double ratio(std::uint64_t num, std::uint64_t den) { return static_cast<double>(num) / static_cast<double>(den); }

}  // namespace

std::string mutation_digest(HarnessComponent component, const std::optional<HarnessConfigPatch>& patch,
                            std::string_view target_failure) {
  std::string text(short_name(component));
  text.push_back('|');
  if (patch && patch->sets_any())
    text += gax_json::to_string(*patch);
  else
    text += target_failure;
  std::uint64_t h = kFnvBasis;
  for (unsigned char byte : text) {
    h ^= byte;
    h *= kFnvPrime;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h & 0xffffffffULL));
  return std::string(hex, 8);
}

HarnessMutation EvolutionAgent::mutation(HarnessComponent component, std::string target_failure,
                                         std::string predicted_improvement, std::vector<std::string> invariants,
                                         std::string falsifying_eval, std::string rollback, std::string rationale,
                                         std::optional<HarnessConfigPatch> patch) {
  HarnessMutation m;
  m.id = "mut-" + std::string(short_name(component)) + "-" + mutation_digest(component, patch, target_failure);
  m.contract = ChangeContract{component,
                              std::move(target_failure),
                              std::move(predicted_improvement),
                              std::move(invariants),
                              std::move(falsifying_eval),
                              std::move(rollback)};
  m.rationale = std::move(rationale);
  m.patch = std::move(patch);
  return m;
}

std::vector<HarnessMutation> EvolutionAgent::diagnose(const HarnessMetrics& m) const {
  std::vector<HarnessMutation> out;
  const auto& te = m.trajectory_efficiency;
  const std::uint64_t succeeded = te.actions_succeeded;

  if (succeeded > 0) {
    const double r = ratio(m.recovery.retries, succeeded);
    if (r > config_.high_retry_ratio) {
      HarnessConfigPatch patch;
      patch.max_retries = 2;
      patch.retry_backoff_ms = 100;
      out.push_back(mutation(
          HarnessComponent::retry_config, "actions repeatedly fail-then-recover, inflating attempt cost",
          "tune retry backoff/limit to cut wasted attempts without lowering recovery",
          {"overall success rate must not drop"},
          "replay held-out trajectories; promote only if attempts fall and success holds",
          "restore the previous retry config",
          "retries/success = " + fixed_point(r, 2) + " exceeds " + fixed_point(config_.high_retry_ratio, 2), patch));
    }
  }

  if (te.success_rate && *te.success_rate < config_.low_success_rate && m.recovery.replan_exhausted > 0) {
    HarnessConfigPatch patch;
    patch.planning_max_replans = 4;
    out.push_back(mutation(HarnessComponent::planning_config, "plans fail and replanning exhausts without recovering",
                           "adjust decomposition/replan budget to reach a working trajectory",
                           {"token cost must not increase beyond tolerance"},
                           "replay held-out tasks; promote only if success rises without cost regression",
                           "restore the previous planning config",
                           "success_rate " + fixed_point(*te.success_rate, 2) + " below " +
                               fixed_point(config_.low_success_rate, 2) + " with " +
                               std::to_string(m.recovery.replan_exhausted) + " replan exhaustions",
                           patch));
  }

  if (succeeded > 0) {
    const double r = ratio(te.total_tokens, succeeded);
    if (r > config_.high_tokens_per_success) {
      out.push_back(mutation(
          HarnessComponent::retrieval_policy,
          "token spend per successful action is high \u2014 retrieval or context is bloated",
          "tighten retrieval/context budget to cut tokens without lowering success",
          {"success rate must not drop", "verification strength must hold"},
          "replay held-out trajectories; promote only if tokens fall and success holds",
          "restore the previous retrieval policy / context budget",
          "tokens/success = " + fixed_point(r, 0) + " exceeds " + fixed_point(config_.high_tokens_per_success, 0),
          std::nullopt));
    }
  }

  if (te.failed_attempts >= config_.min_failures_for_validator && m.verification_strength.actions_rejected == 0) {
    out.push_back(mutation(
        HarnessComponent::validator, "actions failed at runtime but verification rejected nothing \u2014 weak oracle",
        "add/strengthen a pre-execution check to catch this failure class earlier",
        {"must not raise false-rejection rate on previously-passing tasks"},
        "replay held-out trajectories incl. known-good ones; promote only if it catches the failure without new "
        "false rejections",
        "remove the added check", std::to_string(te.failed_attempts) + " failed attempts with 0 verifier rejections",
        std::nullopt));
  }

  if (m.safety.denials > 0) {
    out.push_back(mutation(HarnessComponent::permission_rule, "actions are repeatedly denied by the permission gate",
                           "re-scope the permission rule so legitimate actions are not blocked",
                           {"must not widen access for genuinely high-risk actions"},
                           "human review of the affected actions plus held-out replay",
                           "restore the previous permission rule",
                           std::to_string(m.safety.denials) + " permission denials observed", std::nullopt));
  }
  return out;
}

PromotionDecision EvolutionAgent::evaluate(const HarnessMutation& mutation, const HarnessMetrics& baseline,
                                           const HarnessMetrics& candidate) const {
  return evaluate_component(mutation.contract.component, mutation.requires_human_approval(), baseline, candidate);
}

PromotionDecision EvolutionAgent::evaluate_component(HarnessComponent component, bool requires_approval,
                                                     const HarnessMetrics& b, const HarnessMetrics& c) const {
  const double tol = config_.regression_tolerance;
  const double min_gain = config_.min_target_improvement;

  if (b.task_pass_denominator && c.task_pass_denominator && *b.task_pass_denominator != *c.task_pass_denominator) {
    const auto unrunnable = [](const HarnessMetrics& m) {
      return m.tasks_unrunnable ? std::to_string(*m.tasks_unrunnable) : std::string("unreported");
    };
    return PromotionDecision::incomparable(
        "task pass rates are over different task sets \u2014 baseline graded " +
        std::to_string(*b.task_pass_denominator) + " task(s), candidate graded " +
        std::to_string(*c.task_pass_denominator) +
        ". A rate over a smaller denominator is not an improvement over a larger one, and a harness that can no "
        "longer MEASURE the tasks it would have failed produces exactly this shape. Compare the two task sets "
        "before reading either number (baseline unrunnable: " +
        unrunnable(b) + ", candidate unrunnable: " + unrunnable(c) + ").");
  }

  if (b.task_pass_rate && c.task_pass_rate && *b.task_pass_rate > *c.task_pass_rate + tol) {
    return PromotionDecision::reject("TASK pass rate (end-task success, not tool-attempt success) regressed " +
                                     fixed_point(*b.task_pass_rate, 3) + " -> " + fixed_point(*c.task_pass_rate, 3) +
                                     " (beyond tolerance " + fixed_point(tol, 3) + ")");
  }

  const double b_rate = b.trajectory_efficiency.success_rate.value_or(0.0);
  const double c_rate = c.trajectory_efficiency.success_rate.value_or(0.0);
  if (b_rate > c_rate + tol) {
    return PromotionDecision::reject("success rate regressed " + fixed_point(b_rate, 3) + " -> " +
                                     fixed_point(c_rate, 3) + " (beyond tolerance " + fixed_point(tol, 3) + ")");
  }

  // Relative drop of a cost counter, counted only when the candidate still succeeded at something.
  const auto fell_enough = [&](std::uint64_t before, std::uint64_t after) {
    if (c.trajectory_efficiency.actions_succeeded == 0 || before == 0) return false;
    const double drop = (static_cast<double>(before) - static_cast<double>(after)) / static_cast<double>(before);
    return drop >= min_gain;
  };

  bool improved = false;
  switch (component) {
    case HarnessComponent::retrieval_policy:
    case HarnessComponent::context_budget:
      improved = fell_enough(b.trajectory_efficiency.total_tokens, c.trajectory_efficiency.total_tokens);
      break;
    case HarnessComponent::retry_config: improved = fell_enough(b.recovery.retries, c.recovery.retries); break;
    case HarnessComponent::permission_rule:
      improved = c.safety.denials < b.safety.denials && c.safety.escalations <= b.safety.escalations;
      break;
    case HarnessComponent::validator:
      improved = c.verification_strength.actions_rejected > b.verification_strength.actions_rejected;
      break;
    case HarnessComponent::tool_schema:
    case HarnessComponent::planning_config:
    case HarnessComponent::workflow_topology:
    case HarnessComponent::prompt: improved = c_rate - b_rate >= min_gain; break;
  }

  if (!improved)
    return PromotionDecision::reject("target metric did not improve by the required margin on held-out telemetry");
  if (requires_approval) {
    return PromotionDecision::needs_approval(
        "mutation passed the regression gate but targets a safety-affecting component (" +
        std::string(display_name(component)) + "); human approval required");
  }
  return PromotionDecision::promote("target improved and no guarded metric regressed on held-out telemetry");
}

}  // namespace gax_evolution::inline harness_evolution

// ---- JSON forms ----------------------------------------------------------------------------------

namespace he = gax_evolution::harness_evolution;
using gax_json::field;

GAX_JSON_ENUM(he::HarnessComponent, "HarnessComponent", (he::HarnessComponent::tool_schema, "tool_schema"),
              (he::HarnessComponent::retrieval_policy, "retrieval_policy"),
              (he::HarnessComponent::planning_config, "planning_config"),
              (he::HarnessComponent::retry_config, "retry_config"),
              (he::HarnessComponent::context_budget, "context_budget"),
              (he::HarnessComponent::workflow_topology, "workflow_topology"),
              (he::HarnessComponent::permission_rule, "permission_rule"),
              (he::HarnessComponent::validator, "validator"), (he::HarnessComponent::prompt, "prompt"))

GAX_JSON_RECORD(he::HarnessConfigPatch, "HarnessConfigPatch",
                field("max_retries", &he::HarnessConfigPatch::max_retries),
                field("retry_backoff_ms", &he::HarnessConfigPatch::retry_backoff_ms),
                field("planning_max_replans", &he::HarnessConfigPatch::planning_max_replans),
                field("prompt_overlay", &he::HarnessConfigPatch::prompt_overlay),
                field("tool_description_overlay", &he::HarnessConfigPatch::tool_description_overlay))

GAX_JSON_RECORD(he::HarnessConfig, "HarnessConfig", field("max_retries", &he::HarnessConfig::max_retries),
                field("retry_backoff_ms", &he::HarnessConfig::retry_backoff_ms),
                field("planning_max_replans", &he::HarnessConfig::planning_max_replans),
                field("prompt_overlay", &he::HarnessConfig::prompt_overlay),
                field("tool_description_overlay", &he::HarnessConfig::tool_description_overlay)
                    .defaulted()
                    .skip_if(+[](const std::map<std::string, std::string>& m) { return m.empty(); }))

GAX_JSON_RECORD(he::ChangeContract, "ChangeContract", field("component", &he::ChangeContract::component),
                field("target_failure", &he::ChangeContract::target_failure),
                field("predicted_improvement", &he::ChangeContract::predicted_improvement),
                field("invariants", &he::ChangeContract::invariants),
                field("falsifying_eval", &he::ChangeContract::falsifying_eval),
                field("rollback", &he::ChangeContract::rollback))

GAX_JSON_RECORD(he::HarnessMutation, "HarnessMutation", field("id", &he::HarnessMutation::id),
                field("contract", &he::HarnessMutation::contract), field("rationale", &he::HarnessMutation::rationale),
                field("patch", &he::HarnessMutation::patch).write_null())

GAX_JSON_RECORD(he::EvolutionConfig, "EvolutionConfig",
                field("high_retry_ratio", &he::EvolutionConfig::high_retry_ratio).defaulted(),
                field("low_success_rate", &he::EvolutionConfig::low_success_rate).defaulted(),
                field("high_tokens_per_success", &he::EvolutionConfig::high_tokens_per_success).defaulted(),
                field("regression_tolerance", &he::EvolutionConfig::regression_tolerance).defaulted(),
                field("min_target_improvement", &he::EvolutionConfig::min_target_improvement).defaulted(),
                field("min_failures_for_validator", &he::EvolutionConfig::min_failures_for_validator).defaulted())

// PromotionDecision travels as an internally tagged union whose four alternatives each carry the
// reason; the public record keeps the verdict and reason side by side.
namespace gax_evolution::inline harness_evolution::detail {
struct Promote {
  std::string reason;
};
struct NeedsApproval {
  std::string reason;
};
struct Reject {
  std::string reason;
};
struct Incomparable {
  std::string reason;
};
using DecisionUnion = std::variant<Promote, NeedsApproval, Reject, Incomparable>;
}  // namespace gax_evolution::inline harness_evolution::detail

namespace hed = gax_evolution::harness_evolution::detail;

GAX_JSON_DECLARE(hed::Promote)
GAX_JSON_DECLARE(hed::NeedsApproval)
GAX_JSON_DECLARE(hed::Reject)
GAX_JSON_DECLARE(hed::Incomparable)
GAX_JSON_DECLARE(hed::DecisionUnion)

GAX_JSON_RECORD(hed::Promote, "Promote", field("reason", &hed::Promote::reason))
GAX_JSON_RECORD(hed::NeedsApproval, "NeedsApproval", field("reason", &hed::NeedsApproval::reason))
GAX_JSON_RECORD(hed::Reject, "Reject", field("reason", &hed::Reject::reason))
GAX_JSON_RECORD(hed::Incomparable, "Incomparable", field("reason", &hed::Incomparable::reason))
GAX_JSON_TAGGED(hed::DecisionUnion, "PromotionDecision", "decision", (hed::Promote, "promote"),
                (hed::NeedsApproval, "needs_approval"), (hed::Reject, "reject"), (hed::Incomparable, "incomparable"))

namespace {

hed::DecisionUnion to_union(const he::PromotionDecision& d) {
  switch (d.verdict) {
    case he::PromotionVerdict::promote: return hed::Promote{d.reason};
    case he::PromotionVerdict::needs_approval: return hed::NeedsApproval{d.reason};
    case he::PromotionVerdict::reject: return hed::Reject{d.reason};
    case he::PromotionVerdict::incomparable: return hed::Incomparable{d.reason};
  }
  return hed::Reject{d.reason};
}

he::PromotionVerdict verdict_of(const hed::Promote&) { return he::PromotionVerdict::promote; }
he::PromotionVerdict verdict_of(const hed::NeedsApproval&) { return he::PromotionVerdict::needs_approval; }
he::PromotionVerdict verdict_of(const hed::Reject&) { return he::PromotionVerdict::reject; }
he::PromotionVerdict verdict_of(const hed::Incomparable&) { return he::PromotionVerdict::incomparable; }

he::PromotionDecision from_union(hed::DecisionUnion u) {
  return std::visit([](auto& alt) { return he::PromotionDecision{verdict_of(alt), std::move(alt.reason)}; }, u);
}

}  // namespace

std::expected<he::PromotionDecision, gax_json::Error> gax_json::Codec<he::PromotionDecision>::read(
    const gax_json::Node& n) {
  auto u = gax_json::Codec<hed::DecisionUnion>::read(n);
  if (!u) return std::unexpected(std::move(u.error()));
  return from_union(std::move(*u));
}

void gax_json::Codec<he::PromotionDecision>::write(gax_json::Writer& w, const he::PromotionDecision& v) {
  gax_json::Codec<hed::DecisionUnion>::write(w, to_union(v));
}

void gax_json::Codec<he::PromotionDecision>::write_members(gax_json::Writer& w, const he::PromotionDecision& v) {
  write(w, v);
}

std::string_view gax_json::Codec<he::PromotionDecision>::expecting() {
  return gax_json::Codec<hed::DecisionUnion>::expecting();
}
