// The shared records of the action layer: actions, proposals, results, lineage, tool schemas and
// state mutations, with their JSON forms.
//
// Reading: gax_json::from_str<T>(text) / gax_json::from_value<T>(value). Writing:
// gax_json::to_string(v) (keys in field order) / gax_json::to_value(v) (keys sorted). A
// ProposalResult and a ProposalLineageEntry must be written with write_json()/to_json_value()
// below, which refuse an invalid lineage entry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_ir/reversibility.hpp"
#include "gax_ir/tool_stream.hpp"
#include "gax_ir/value_map.hpp"
#include "gax_json/value.hpp"

namespace gax_ir {
inline namespace actions {

// ----- Preconditions and assumptions -------------------------------------------------------------

// "eq": the operator of a precondition read without one.
std::string default_operator();

// A test on one state key, judged by check_precondition (gax_ir/precondition.hpp). The operator is
// not checked on reading: an unknown one is reported when the precondition is evaluated.
struct Precondition {
  std::string key;
  std::string op = "eq";  // JSON "operator"
  gax_json::Value value;  // the operand; null when absent
  std::string description;
  bool operator==(const Precondition&) const = default;
};

// What the planner believed about one key when it planned the action.
struct StateAssumption {
  std::string key;
  std::optional<gax_json::Value> expected_value;  // JSON null reads as absent
  std::optional<std::uint64_t> read_version;
  bool operator==(const StateAssumption&) const = default;
};

// ----- Actions -----------------------------------------------------------------------------------

enum class ActionType { tool_call, state_write, state_read, assertion };
enum class FailureBehavior { abort, retry, skip };

// JSON names ("tool_call") and diagnostic names ("ToolCall").
std::string_view to_string(ActionType t);
std::string_view debug_name(ActionType t);
std::string_view to_string(FailureBehavior b);

struct Action {
  std::string id;  // a fresh short_id() when read without one
  ActionType type = ActionType::tool_call;
  std::optional<std::string> tool;
  ValueMap parameters;
  std::vector<Precondition> preconditions;
  ValueMap expected_effects;                    // its keys count as written
  std::vector<std::string> state_dependencies;  // keys read; the dependency graph waits on their writers
  std::vector<std::string> read_set;
  std::vector<std::string> write_set;
  std::vector<StateAssumption> assumptions;
  ToolInvocationMode invocation_mode = ToolInvocationMode::one_shot;
  Reversibility reversibility = Reversibility::irreversible;
  std::optional<Compensation> compensation;
  bool idempotent = false;
  std::uint32_t max_retries = 3;
  FailureBehavior failure_behavior = FailureBehavior::abort;
  std::optional<std::uint64_t> timeout_ms;
  ValueMap metadata;

  // The keys the action reads: read_set as it is, then state_dependencies, assumption keys and
  // (state_read only) the text "key" parameter, each unless already listed.
  std::vector<std::string> effective_read_set() const;
  // The keys the action writes: write_set as it is, then expected_effects keys and (state_write
  // only) the text "key" parameter, each unless already listed.
  std::vector<std::string> effective_write_set() const;

  // Member for member (JSON values as Boost.JSON compares them).
  bool operator==(const Action&) const = default;
};

inline std::vector<std::string> effective_read_set(const Action& a) { return a.effective_read_set(); }
inline std::vector<std::string> effective_write_set(const Action& a) { return a.effective_write_set(); }

// ----- Proposals ---------------------------------------------------------------------------------

// The first 12 of the 32 lower-case hexadecimal digits of a fresh version-4 UUID.
std::string short_id();
// "unknown".
std::string default_source();

struct ActionProposal {
  std::string id;  // short_id() when read without one
  std::string source = "unknown";
  std::vector<Action> actions;
  gax_base::Timestamp timestamp{};  // the time of reading when absent
  ValueMap context;
  bool operator==(const ActionProposal&) const = default;
};

// ----- Results -----------------------------------------------------------------------------------

enum class ActionStatus { proposed, validated, rejected, executing, succeeded, failed, skipped };

// JSON names ("succeeded") and diagnostic names ("Succeeded").
std::string_view to_string(ActionStatus s);
std::string_view debug_name(ActionStatus s);

struct ActionResult {
  std::string action_id;
  ActionStatus status = ActionStatus::proposed;
  std::optional<gax_json::Value> output;  // JSON null reads as absent
  std::optional<std::string> error;
  bool terminal = false;     // omitted when false
  bool rolled_back = false;  // omitted when false
  ValueMap state_changes;    // key -> StateMutation::encode(...)
  std::optional<double> duration_ms;
  gax_base::Timestamp timestamp{};  // the time of reading when absent
};

struct CostSummary {
  std::uint32_t tool_calls = 0;
  std::uint32_t actions_executed = 0;
  std::uint32_t actions_rejected = 0;
  std::uint32_t actions_skipped = 0;
  double total_duration_ms = 0.0;
  std::uint32_t retries = 0;
};

// ----- Lineage -----------------------------------------------------------------------------------

enum class ProposalLineageStatus { accepted, rejected };
std::string_view to_string(ProposalLineageStatus s);

// One generation of a proposal, named by the SHA-256 of its canonical JSON.
struct ProposalLineageEntry {
  std::uint32_t generation = 0;
  std::string proposal_id;
  std::optional<std::string> proposal_digest;
  ProposalLineageStatus status = ProposalLineageStatus::accepted;
  std::optional<std::string> rejection_reason;

  // An accepted entry needs a lower-case 64-digit hex digest and no reason; a rejected one needs a
  // non-blank reason, and without a digest a reason naming a canonical-JSON or serialisation failure.
  std::expected<void, std::string> validate() const;
};

// The exact proposal behind an accepted lineage entry; not validated.
struct AcceptedProposalPreimage {
  std::uint32_t generation = 0;
  std::string proposal_digest;
  ActionProposal proposal;
};

struct ProposalResult {
  std::string proposal_id;
  std::string original_proposal_id;  // a copy of proposal_id when read without one
  std::optional<ActionProposal> final_proposal;
  std::vector<ProposalLineageEntry> replan_lineage;                   // omitted when empty
  std::vector<AcceptedProposalPreimage> accepted_proposal_preimages;  // omitted when empty
  std::vector<ActionResult> results;
  CostSummary cost;

  // Both ids from the proposal, a copy of it as final_proposal, no lineage.
  static ProposalResult for_proposal(const ActionProposal& proposal, std::vector<ActionResult> results,
                                     CostSummary cost);
  // True when every result succeeded (also when there are none).
  bool all_succeeded() const;
};

// Writing that validates every lineage entry first; fails with the entry's message.
std::expected<std::string, std::string> write_json(const ProposalResult& r);
std::expected<gax_json::Value, std::string> to_json_value(const ProposalResult& r);
std::expected<std::string, std::string> write_json(const ProposalLineageEntry& e);
std::expected<gax_json::Value, std::string> to_json_value(const ProposalLineageEntry& e);

// ----- Tool schemas ------------------------------------------------------------------------------

enum class ToolSourceKind { builtin, user_defined, subprocess, mcp };
std::string_view to_string(ToolSourceKind k);

struct ToolRateLimit {
  std::uint32_t max_calls = 0;
  double interval_secs = 0.0;
};

struct ToolSchema {
  std::string name;
  ToolSourceKind source = ToolSourceKind::user_defined;
  std::string description;
  gax_json::Value parameters = gax_json::Object{};  // a JSON Schema by convention; null stays null
  std::optional<gax_json::Value> returns;
  bool idempotent = false;
  std::optional<std::uint64_t> cache_ttl_secs;
  std::optional<ToolRateLimit> rate_limit;

  // The schema registered for a tool known by name alone.
  static ToolSchema with_name(std::string name);
};

// The failure of one tool call; a terminal one is not retried.
struct ToolFailure {
  std::string message;
  bool terminal = false;

  static ToolFailure from_text(std::string_view message) { return ToolFailure{std::string(message), false}; }
};

// ----- State mutations ---------------------------------------------------------------------------

// What happened to one state key: {"op": "set", "value": v} or {"op": "delete"}.
struct StateMutation {
  struct Set {
    gax_json::Value value;  // null is a value like any other
  };
  struct Delete {};
  std::variant<Set, Delete> change;

  static StateMutation set(gax_json::Value value) { return StateMutation{Set{std::move(value)}}; }
  static StateMutation remove() { return StateMutation{Delete{}}; }
  bool is_set() const { return change.index() == 0; }
  bool is_delete() const { return change.index() == 1; }
  // The value of a set; nullptr for a delete.
  const gax_json::Value* value() const { return is_set() ? &std::get<Set>(change).value : nullptr; }

  static gax_json::Value encode(StateMutation mutation);
  static std::expected<StateMutation, gax_json::Error> decode(gax_json::Value value);

  friend bool operator==(const StateMutation& a, const StateMutation& b);
};

}  // namespace actions
}  // namespace gax_ir

GAX_JSON_DECLARE(gax_ir::Precondition)
GAX_JSON_DECLARE(gax_ir::StateAssumption)
GAX_JSON_DECLARE(gax_ir::ActionType)
GAX_JSON_DECLARE(gax_ir::FailureBehavior)
GAX_JSON_DECLARE(gax_ir::Action)
GAX_JSON_DECLARE(gax_ir::ActionProposal)
GAX_JSON_DECLARE(gax_ir::ActionStatus)
GAX_JSON_DECLARE(gax_ir::ActionResult)
GAX_JSON_DECLARE(gax_ir::CostSummary)
GAX_JSON_DECLARE(gax_ir::ProposalLineageStatus)
GAX_JSON_DECLARE(gax_ir::ProposalLineageEntry)
GAX_JSON_DECLARE(gax_ir::AcceptedProposalPreimage)
GAX_JSON_DECLARE(gax_ir::ProposalResult)
GAX_JSON_DECLARE(gax_ir::ToolSourceKind)
GAX_JSON_DECLARE(gax_ir::ToolRateLimit)
GAX_JSON_DECLARE(gax_ir::ToolSchema)
GAX_JSON_DECLARE(gax_ir::StateMutation)

// Audited for exact form: every codec inside a proposal is one of the JSON layer's own (records,
// enumerations, the Compensation union, values, maps, lists, time stamps). Keep it so when adding a
// member with a hand-written codec, or take these out.
template <>
inline constexpr bool gax_json::exact_form_v<gax_ir::Action> = true;
template <>
inline constexpr bool gax_json::exact_form_v<gax_ir::ActionProposal> = true;
