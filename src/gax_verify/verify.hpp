// Judging a proposal before it runs: the statically known state, the one rule by which declared
// effects change it, the verification pass with its evidence, and the simulation, equivalence and
// optimisation built on that pass. Everything here is a pure function of its arguments; defects of
// the plan are issues in the result, never failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_ir/precondition.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_verify {

// Hash for text keyed containers that are looked up by string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A key/value state as callers pass and receive it.
using State = gax_ir::ValueMap;

inline namespace lib {

// ----- Static state ------------------------------------------------------------------------------

// What is known about the shared state at one point of a plan: the caller's initial state plus the
// effects earlier actions declare. Answers precondition queries as the live store does.
class StaticState final : public gax_ir::StateView {
 public:
  using Values = std::unordered_map<std::string, gax_json::Value, TextHash, std::equal_to<>>;
  using Keys = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  StaticState() = default;
  // Seeded with a copy of `initial`; the caller's map is left alone.
  explicit StaticState(const State& initial);

  // The key now holds `value`, and is no longer unknown.
  void set(std::string key, gax_json::Value value);
  bool exists(std::string_view key) const { return values_.find(key) != values_.end(); }

  std::optional<gax_json::Value> get_value(std::string_view key) const override;
  bool key_exists(std::string_view key) const override { return exists(key); }
  bool is_unknown(std::string_view key) const override { return unknown_keys_.find(key) != unknown_keys_.end(); }

  const Values& values() const { return values_; }
  const Keys& unknown_keys() const { return unknown_keys_; }
  // The known values in key order.
  State to_state() const;

 private:
  Values values_;
  Keys unknown_keys_;  // no analysis adds to it; kept so the view answers as the interface says
};

// A state_write's text "key" gets its "value" (null without one), then every expected effect is
// set; the latter wins on a shared key. Other action types change the state only by their effects.
void apply_action_effects(const gax_ir::Action& action, StaticState& state);

// The JSON Schema type test: "null", "boolean", "number", "integer" (an integer, or a float without
// fraction), "string", "array", "object"; any other name matches everything.
bool value_matches_type(const gax_json::Value& value, std::string_view type_name);

// ----- Verification ------------------------------------------------------------------------------

enum class EvidenceTier { decision_procedure, heuristic, sampled };

struct VerifyIssue {
  std::string action_id;  // "proposal" for identical-call issues
  std::string severity;   // "error" or "warning"
  std::string message;
  EvidenceTier tier = EvidenceTier::decision_procedure;
};

struct CheckRecord {
  std::string name;
  bool ran = false;
  std::string verifies;
  std::string cannot_verify;
  std::uint64_t findings = 0;
  EvidenceTier tier = EvidenceTier::decision_procedure;
};

struct VerificationEvidence {
  std::vector<CheckRecord> checks;  // always the eight checks, in fixed order
  std::vector<std::string> assumptions;
  std::vector<std::string> untested_regions;  // sorted, without repeats
  std::vector<std::string> residual_risks;
  double confidence = 1.0;
};

// Two actions writing one key with no declared ordering; written as [first, second, key].
struct WriteConflict {
  std::string first;
  std::string second;
  std::string key;
  friend bool operator==(const WriteConflict&, const WriteConflict&) = default;
};

struct VerifyResult {
  std::vector<VerifyIssue> issues;
  std::vector<std::vector<std::string>> execution_levels;
  std::vector<WriteConflict> conflicts;
  VerificationEvidence evidence;
  State simulated_state;
  bool valid = true;
};

using ToolNames = std::set<std::string>;
using ToolSchemas = std::map<std::string, gax_ir::ToolSchema>;

// The one pass. Null pointers mean "not given"; schemas, when given, decide over tool names.
// With `skip_blocked_effects` an action whose preconditions or state dependencies fail leaves the
// state unchanged (simulation); otherwise its effects are applied anyway (verification).
VerifyResult verify_inner_with_effects(const gax_ir::ActionProposal& proposal, const State* initial_state,
                                       const ToolNames* tool_names, const ToolSchemas* tool_schemas,
                                       std::uint64_t max_actions, bool skip_blocked_effects);

VerifyResult verify(const gax_ir::ActionProposal& proposal, const State* initial_state, const ToolNames* tool_names,
                    std::uint64_t max_actions);

// The verification pass without the write conflicts themselves: `result` holds neither them nor
// their warnings, `conflict_count` says how many there are. Linear where the conflicts are not.
struct VerifyTally {
  VerifyResult result;
  std::uint64_t conflict_count = 0;
};
VerifyTally verify_tally(const gax_ir::ActionProposal& proposal, const State* initial_state,
                         const ToolNames* tool_names, std::uint64_t max_actions);
VerifyResult verify_with_schemas(const gax_ir::ActionProposal& proposal, const State* initial_state,
                                 const ToolSchemas* tool_schemas, std::uint64_t max_actions);

// The "required" errors, then the type errors of the parameters that have a typed property schema.
std::vector<std::string> validate_tool_params(const gax_json::Value& schema, const gax_ir::ValueMap& parameters);

// Pairs of writers of one key of which neither lists the key among its state dependencies.
std::vector<WriteConflict> detect_conflicts(std::span<const gax_ir::Action> actions);
// How many detect_conflicts would list, without listing them.
std::uint64_t count_conflicts(std::span<const gax_ir::Action> actions);

// The report as JSON text: every object, the simulated state included, with keys in ascending order.
std::string verify_report_json(const VerifyResult& result);
// verify_report_json of the verification (with schemas when given, else tool names), its write
// conflicts and their warnings written as they are found instead of held as records: the text is
// the same, the memory is that of the text.
std::string verify_report_text(const gax_ir::ActionProposal& proposal, const State* initial_state,
                               const ToolNames* tool_names, const ToolSchemas* tool_schemas, std::uint64_t max_actions);

// ----- Simulation, equivalence, optimisation ------------------------------------------------------

// The state a proposal ends in when actions whose needs fail at their point apply nothing.
State simulate(const gax_ir::ActionProposal& proposal, const State* initial_state = nullptr);

// Whether both proposals end in the same state from every given initial state (by default the
// empty state and {"x": 1, "y": 2}). Numbers compare by kind and value.
bool equivalent(const gax_ir::ActionProposal& a, const gax_ir::ActionProposal& b,
                const std::vector<State>* initial_states = nullptr);

// A copy whose actions keep only state dependencies on keys some action of the proposal writes.
gax_ir::ActionProposal optimize(const gax_ir::ActionProposal& proposal);

}  // namespace lib
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::EvidenceTier)
GAX_JSON_DECLARE(gax_verify::VerifyIssue)
GAX_JSON_DECLARE(gax_verify::CheckRecord)
GAX_JSON_DECLARE(gax_verify::VerificationEvidence)
GAX_JSON_DECLARE(gax_verify::WriteConflict)
GAX_JSON_DECLARE(gax_verify::VerifyResult)
