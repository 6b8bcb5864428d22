#include "gax_ir/actions.hpp"

#include <algorithm>

#include "gax_base/id.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_ir {
inline namespace actions {
namespace {

void append_unique(std::vector<std::string>& out, std::string_view key) {
  if (std::find(out.begin(), out.end(), key) == out.end()) out.emplace_back(key);
}

// The text "key" parameter of a state operation, if it is a JSON string.
const gax_json::Value* key_parameter(const Action& a) {
  auto it = a.parameters.find("key");
  if (it == a.parameters.end() || !it->second.is_string()) return nullptr;
  return &it->second;
}

bool is_lower_hex_digest(const std::optional<std::string>& digest) {
  if (!digest || digest->size() != 64) return false;
  return std::all_of(digest->begin(), digest->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string default_operator() { return "eq"; }

std::string short_id() { return gax_base::short_id(); }

std::string default_source() { return "unknown"; }

std::string_view to_string(ActionType t) {
  switch (t) {
    case ActionType::tool_call: return "tool_call";
    case ActionType::state_write: return "state_write";
    case ActionType::state_read: return "state_read";
    case ActionType::assertion: return "assertion";
  }
  return {};
}

std::string_view debug_name(ActionType t) {
  switch (t) {
    case ActionType::tool_call: return "ToolCall";
    case ActionType::state_write: return "StateWrite";
    case ActionType::state_read: return "StateRead";
    case ActionType::assertion: return "Assertion";
  }
  return {};
}

std::string_view to_string(FailureBehavior b) {
  switch (b) {
    case FailureBehavior::abort: return "abort";
    case FailureBehavior::retry: return "retry";
    case FailureBehavior::skip: return "skip";
  }
  return {};
}

std::string_view to_string(ActionStatus s) {
  switch (s) {
    case ActionStatus::proposed: return "proposed";
    case ActionStatus::validated: return "validated";
    case ActionStatus::rejected: return "rejected";
    case ActionStatus::executing: return "executing";
    case ActionStatus::succeeded: return "succeeded";
    case ActionStatus::failed: return "failed";
    case ActionStatus::skipped: return "skipped";
  }
  return {};
}

std::string_view debug_name(ActionStatus s) {
  switch (s) {
    case ActionStatus::proposed: return "Proposed";
    case ActionStatus::validated: return "Validated";
    case ActionStatus::rejected: return "Rejected";
    case ActionStatus::executing: return "Executing";
    case ActionStatus::succeeded: return "Succeeded";
    case ActionStatus::failed: return "Failed";
    case ActionStatus::skipped: return "Skipped";
  }
  return {};
}

std::string_view to_string(ProposalLineageStatus s) {
  return s == ProposalLineageStatus::accepted ? "accepted" : "rejected";
}

std::string_view to_string(ToolSourceKind k) {
  switch (k) {
    case ToolSourceKind::builtin: return "builtin";
    case ToolSourceKind::user_defined: return "user_defined";
    case ToolSourceKind::subprocess: return "subprocess";
    case ToolSourceKind::mcp: return "mcp";
  }
  return {};
}

std::vector<std::string> Action::effective_read_set() const {
  std::vector<std::string> out = read_set;
  for (const auto& k : state_dependencies) append_unique(out, k);
  for (const auto& a : assumptions) append_unique(out, a.key);
  if (type == ActionType::state_read) {
    if (const auto* key = key_parameter(*this)) append_unique(out, key->get_string());
  }
  return out;
}

std::vector<std::string> Action::effective_write_set() const {
  std::vector<std::string> out = write_set;
  for (const auto& [k, v] : expected_effects) append_unique(out, k);
  if (type == ActionType::state_write) {
    if (const auto* key = key_parameter(*this)) append_unique(out, key->get_string());
  }
  return out;
}

ProposalResult ProposalResult::for_proposal(const ActionProposal& proposal, std::vector<ActionResult> results,
                                            CostSummary cost) {
  ProposalResult r;
  r.proposal_id = proposal.id;
  r.original_proposal_id = proposal.id;
  r.final_proposal = proposal;
  r.results = std::move(results);
  r.cost = cost;
  return r;
}

bool ProposalResult::all_succeeded() const {
  return std::all_of(results.begin(), results.end(),
                     [](const ActionResult& r) { return r.status == ActionStatus::succeeded; });
}

std::expected<void, std::string> ProposalLineageEntry::validate() const {
  if (status == ProposalLineageStatus::rejected) {
    if (proposal_digest && !is_lower_hex_digest(proposal_digest)) {
      return std::unexpected("rejected proposal lineage digest must be lowercase JCS SHA-256");
    }
    if (!rejection_reason || gax_base::trim_white_space(*rejection_reason).empty()) {
      return std::unexpected("rejected proposal lineage requires an exact rejection reason");
    }
    if (proposal_digest) return {};
    if (rejection_reason->starts_with("RFC 8785 canonicalization failed") ||
        rejection_reason->starts_with("proposal serialization failed")) {
      return {};
    }
    return std::unexpected("undigested rejected proposal lineage must identify a JCS/I-JSON failure");
  }
  if (!is_lower_hex_digest(proposal_digest)) {
    return std::unexpected("accepted proposal lineage requires a lowercase JCS SHA-256 digest");
  }
  if (rejection_reason) return std::unexpected("accepted proposal lineage cannot include a rejection reason");
  return {};
}

namespace {
std::expected<void, std::string> validate_lineage(const ProposalResult& r) {
  for (const auto& e : r.replan_lineage) {
    if (auto ok = e.validate(); !ok) return ok;
  }
  return {};
}
}  // namespace

std::expected<std::string, std::string> write_json(const ProposalResult& r) {
  if (auto ok = validate_lineage(r); !ok) return std::unexpected(std::move(ok.error()));
  return gax_json::to_string(r);
}

std::expected<gax_json::Value, std::string> to_json_value(const ProposalResult& r) {
  if (auto ok = validate_lineage(r); !ok) return std::unexpected(std::move(ok.error()));
  return gax_json::to_value(r);
}

std::expected<std::string, std::string> write_json(const ProposalLineageEntry& e) {
  if (auto ok = e.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return gax_json::to_string(e);
}

std::expected<gax_json::Value, std::string> to_json_value(const ProposalLineageEntry& e) {
  if (auto ok = e.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return gax_json::to_value(e);
}

ToolSchema ToolSchema::with_name(std::string name) {
  ToolSchema s;
  s.name = std::move(name);
  return s;
}

bool operator==(const StateMutation& a, const StateMutation& b) {
  if (a.change.index() != b.change.index()) return false;
  if (a.is_delete()) return true;
  return gax_json::equal(*a.value(), *b.value());
}

}  // namespace actions
}  // namespace gax_ir

// ----- Codecs ------------------------------------------------------------------------------------

namespace {

// The types are named one by one, not with a using-directive, so that gax_ir's functions reach no
// other file compiled in the same batch.
using gax_ir::AcceptedProposalPreimage;
using gax_ir::Action;
using gax_ir::ActionProposal;
using gax_ir::ActionResult;
using gax_ir::ActionStatus;
using gax_ir::ActionType;
using gax_ir::CostSummary;
using gax_ir::FailureBehavior;
using gax_ir::Precondition;
using gax_ir::ProposalLineageEntry;
using gax_ir::ProposalLineageStatus;
using gax_ir::ProposalResult;
using gax_ir::StateAssumption;
using gax_ir::StateMutation;
using gax_ir::ToolRateLimit;
using gax_ir::ToolSchema;
using gax_ir::ToolSourceKind;
using gax_json::field;

template <class C>
bool is_empty(const C& c) {
  return c.empty();
}
bool is_false(const bool& b) { return !b; }
gax_base::Timestamp default_timestamp() { return gax_base::now_utc(); }

}  // namespace

namespace gax_ir::wire {
// The wire form of a proposal result, whose original id may be missing.
struct ProposalResultWire {
  std::string proposal_id;
  std::optional<std::string> original_proposal_id;
  std::optional<ActionProposal> final_proposal;
  std::vector<ProposalLineageEntry> replan_lineage;
  std::vector<AcceptedProposalPreimage> accepted_proposal_preimages;
  std::vector<ActionResult> results;
  CostSummary cost;
};
}  // namespace gax_ir::wire

namespace {
using gax_ir::wire::ProposalResultWire;
}  // namespace

GAX_JSON_DECLARE(gax_ir::wire::ProposalResultWire)

GAX_JSON_ENUM(gax_ir::ActionType, "ActionType", (gax_ir::ActionType::tool_call, "tool_call"),
              (gax_ir::ActionType::state_write, "state_write"), (gax_ir::ActionType::state_read, "state_read"),
              (gax_ir::ActionType::assertion, "assertion"))

GAX_JSON_ENUM(gax_ir::FailureBehavior, "FailureBehavior", (gax_ir::FailureBehavior::abort, "abort"),
              (gax_ir::FailureBehavior::retry, "retry"), (gax_ir::FailureBehavior::skip, "skip"))

GAX_JSON_STATUS_ENUM(gax_ir::ActionStatus, "ActionStatus", (gax_ir::ActionStatus::proposed, "proposed"),
                     (gax_ir::ActionStatus::validated, "validated"), (gax_ir::ActionStatus::rejected, "rejected"),
                     (gax_ir::ActionStatus::executing, "executing"), (gax_ir::ActionStatus::succeeded, "succeeded"),
                     (gax_ir::ActionStatus::failed, "failed"), (gax_ir::ActionStatus::skipped, "skipped"))

GAX_JSON_STATUS_ENUM(gax_ir::ProposalLineageStatus, "ProposalLineageStatus",
                     (gax_ir::ProposalLineageStatus::accepted, "accepted"),
                     (gax_ir::ProposalLineageStatus::rejected, "rejected"))

GAX_JSON_ENUM(gax_ir::ToolSourceKind, "ToolSourceKind", (gax_ir::ToolSourceKind::builtin, "builtin"),
              (gax_ir::ToolSourceKind::user_defined, "user_defined"),
              (gax_ir::ToolSourceKind::subprocess, "subprocess"), (gax_ir::ToolSourceKind::mcp, "mcp"))

GAX_JSON_RECORD(gax_ir::Precondition, "Precondition", field("key", &Precondition::key),
                field("operator", &Precondition::op).defaulted(), field("value", &Precondition::value).defaulted(),
                field("description", &Precondition::description).defaulted())

GAX_JSON_RECORD(gax_ir::StateAssumption, "StateAssumption", field("key", &StateAssumption::key),
                field("expected_value", &StateAssumption::expected_value),
                field("read_version", &StateAssumption::read_version))

GAX_JSON_RECORD(gax_ir::Action, "Action", field("id", &Action::id).default_with(&gax_ir::short_id),
                field("type", &Action::type), field("tool", &Action::tool),
                field("parameters", &Action::parameters).defaulted(),
                field("preconditions", &Action::preconditions).defaulted(),
                field("expected_effects", &Action::expected_effects).defaulted(),
                field("state_dependencies", &Action::state_dependencies).defaulted(),
                field("read_set", &Action::read_set).defaulted(), field("write_set", &Action::write_set).defaulted(),
                field("assumptions", &Action::assumptions).defaulted(),
                field("invocation_mode", &Action::invocation_mode).defaulted(),
                field("reversibility", &Action::reversibility).defaulted(),
                field("compensation", &Action::compensation), field("idempotent", &Action::idempotent).defaulted(),
                field("max_retries", &Action::max_retries).defaulted(),
                field("failure_behavior", &Action::failure_behavior).defaulted(),
                field("timeout_ms", &Action::timeout_ms), field("metadata", &Action::metadata).defaulted())

GAX_JSON_RECORD(gax_ir::ActionProposal, "ActionProposal",
                field("id", &ActionProposal::id).default_with(&gax_ir::short_id),
                field("source", &ActionProposal::source).defaulted(), field("actions", &ActionProposal::actions),
                field("timestamp", &ActionProposal::timestamp).default_with(&default_timestamp),
                field("context", &ActionProposal::context).defaulted())

GAX_JSON_RECORD(gax_ir::ActionResult, "ActionResult", field("action_id", &ActionResult::action_id),
                field("status", &ActionResult::status), field("output", &ActionResult::output),
                field("error", &ActionResult::error),
                field("terminal", &ActionResult::terminal).defaulted().skip_if(&is_false),
                field("rolled_back", &ActionResult::rolled_back).defaulted().skip_if(&is_false),
                field("state_changes", &ActionResult::state_changes).defaulted(),
                field("duration_ms", &ActionResult::duration_ms),
                field("timestamp", &ActionResult::timestamp).default_with(&default_timestamp))

GAX_JSON_RECORD(gax_ir::CostSummary, "CostSummary", field("tool_calls", &CostSummary::tool_calls),
                field("actions_executed", &CostSummary::actions_executed),
                field("actions_rejected", &CostSummary::actions_rejected).defaulted(),
                field("actions_skipped", &CostSummary::actions_skipped),
                field("total_duration_ms", &CostSummary::total_duration_ms), field("retries", &CostSummary::retries))

GAX_JSON_RECORD(gax_ir::AcceptedProposalPreimage, "AcceptedProposalPreimage",
                field("generation", &AcceptedProposalPreimage::generation),
                field("proposal_digest", &AcceptedProposalPreimage::proposal_digest),
                field("proposal", &AcceptedProposalPreimage::proposal).buffered_content())

GAX_JSON_RECORD(gax_ir::wire::ProposalResultWire, "Wire", field("proposal_id", &ProposalResultWire::proposal_id),
                field("original_proposal_id", &ProposalResultWire::original_proposal_id),
                field("final_proposal", &ProposalResultWire::final_proposal),
                field("replan_lineage", &ProposalResultWire::replan_lineage).defaulted(),
                field("accepted_proposal_preimages", &ProposalResultWire::accepted_proposal_preimages).defaulted(),
                field("results", &ProposalResultWire::results).defaulted(),
                field("cost", &ProposalResultWire::cost).defaulted())

GAX_JSON_RECORD(gax_ir::ToolRateLimit, "ToolRateLimit", field("max_calls", &ToolRateLimit::max_calls),
                field("interval_secs", &ToolRateLimit::interval_secs))

GAX_JSON_RECORD(gax_ir::ToolSchema, "ToolSchema", field("name", &ToolSchema::name),
                field("source", &ToolSchema::source).defaulted(),
                field("description", &ToolSchema::description).defaulted(),
                field("parameters", &ToolSchema::parameters).defaulted(), field("returns", &ToolSchema::returns),
                field("idempotent", &ToolSchema::idempotent).defaulted(),
                field("cache_ttl_secs", &ToolSchema::cache_ttl_secs), field("rate_limit", &ToolSchema::rate_limit))

// ----- Hand codecs -------------------------------------------------------------------------------

namespace {

// The lineage entry's fields; its array form needs the first four elements (the digest position
// included, though null may stand there), which the generic array reading cannot say.
const auto& lineage_spec() {
  static const auto& spec = *new auto(gax_json::detail::make_record<ProposalLineageEntry>(
      "Wire", field("generation", &ProposalLineageEntry::generation),
      field("proposal_id", &ProposalLineageEntry::proposal_id),
      field("proposal_digest", &ProposalLineageEntry::proposal_digest), field("status", &ProposalLineageEntry::status),
      field("rejection_reason", &ProposalLineageEntry::rejection_reason)));
  return spec;
}

}  // namespace

std::expected<ProposalLineageEntry, gax_json::Error> gax_json::Codec<ProposalLineageEntry>::read(
    const gax_json::Node& n) {
  if (n.is_array() && !n.incomplete() && n.size() < 4) {
    // The elements that did come are read first, as a sequential reader would.
    std::optional<gax_json::Error> err;
    auto check = [&](auto r, const gax_json::Node& el) {
      if (!r && !err) err = gax_json::placed_in(std::move(r.error()), el);
    };
    if (n.size() > 0) check(gax_json::Codec<std::uint32_t>::read(n.element(0)), n.element(0));
    if (n.size() > 1) check(gax_json::Codec<std::string>::read(n.element(1)), n.element(1));
    if (n.size() > 2) check(gax_json::Codec<std::optional<std::string>>::read(n.element(2)), n.element(2));
    if (err) return std::unexpected(std::move(*err));
    return std::unexpected(gax_json::invalid_length(n, n.size(), "struct Wire with 5 elements"));
  }
  auto entry = lineage_spec().read(n);
  if (!entry) return entry;
  if (auto ok = entry->validate(); !ok) return std::unexpected(gax_json::custom_error(n, std::move(ok.error())));
  return entry;
}
void gax_json::Codec<ProposalLineageEntry>::write(gax_json::Writer& w, const ProposalLineageEntry& v) {
  lineage_spec().write(w, v);
}
void gax_json::Codec<ProposalLineageEntry>::write_members(gax_json::Writer& w, const ProposalLineageEntry& v) {
  lineage_spec().write_members(w, v);
}
std::string_view gax_json::Codec<ProposalLineageEntry>::expecting() { return "struct Wire"; }

namespace {
const auto& result_spec() {
  static const auto& spec = *new auto(gax_json::detail::make_record<ProposalResult>(
      "Wire", field("proposal_id", &ProposalResult::proposal_id),
      field("original_proposal_id", &ProposalResult::original_proposal_id),
      field("final_proposal", &ProposalResult::final_proposal),
      field("replan_lineage", &ProposalResult::replan_lineage).skip_if(&is_empty<std::vector<ProposalLineageEntry>>),
      field("accepted_proposal_preimages", &ProposalResult::accepted_proposal_preimages)
          .skip_if(&is_empty<std::vector<AcceptedProposalPreimage>>),
      field("results", &ProposalResult::results), field("cost", &ProposalResult::cost)));
  return spec;
}
}  // namespace

std::expected<ProposalResult, gax_json::Error> gax_json::Codec<ProposalResult>::read(const gax_json::Node& n) {
  auto wire = gax_json::Codec<ProposalResultWire>::read(n);
  if (!wire) return std::unexpected(std::move(wire.error()));
  ProposalResult r;
  r.original_proposal_id = wire->original_proposal_id ? std::move(*wire->original_proposal_id) : wire->proposal_id;
  r.proposal_id = std::move(wire->proposal_id);
  r.final_proposal = std::move(wire->final_proposal);
  r.replan_lineage = std::move(wire->replan_lineage);
  r.accepted_proposal_preimages = std::move(wire->accepted_proposal_preimages);
  r.results = std::move(wire->results);
  r.cost = wire->cost;
  return r;
}
void gax_json::Codec<ProposalResult>::write(gax_json::Writer& w, const ProposalResult& v) { result_spec().write(w, v); }
void gax_json::Codec<ProposalResult>::write_members(gax_json::Writer& w, const ProposalResult& v) {
  result_spec().write_members(w, v);
}
std::string_view gax_json::Codec<ProposalResult>::expecting() { return "struct Wire"; }

// State mutations are an internally tagged union by "op".
GAX_JSON_DECLARE(gax_ir::StateMutation::Set)
GAX_JSON_DECLARE(gax_ir::StateMutation::Delete)
GAX_JSON_DECLARE(decltype(gax_ir::StateMutation::change))

GAX_JSON_RECORD(gax_ir::StateMutation::Set, "variant StateMutation::Set",
                field("value", &StateMutation::Set::value).defaulted())
namespace {
// A delete has no fields: any members besides the tag are ignored.
const auto& delete_spec() {
  static const auto& spec =
      *new auto(gax_json::detail::make_record<StateMutation::Delete>("variant StateMutation::Delete"));
  return spec;
}
}  // namespace
std::expected<StateMutation::Delete, gax_json::Error> gax_json::Codec<StateMutation::Delete>::read(
    const gax_json::Node& n) {
  return delete_spec().read(n);
}
void gax_json::Codec<StateMutation::Delete>::write(gax_json::Writer& w, const StateMutation::Delete& v) {
  delete_spec().write(w, v);
}
void gax_json::Codec<StateMutation::Delete>::write_members(gax_json::Writer& w, const StateMutation::Delete& v) {
  delete_spec().write_members(w, v);
}
std::string_view gax_json::Codec<StateMutation::Delete>::expecting() { return "struct variant StateMutation::Delete"; }
GAX_JSON_TAGGED(decltype(gax_ir::StateMutation::change), "StateMutation", "op", (gax_ir::StateMutation::Set, "set"),
                (gax_ir::StateMutation::Delete, "delete"))

std::expected<StateMutation, gax_json::Error> gax_json::Codec<StateMutation>::read(const gax_json::Node& n) {
  auto change = gax_json::Codec<decltype(StateMutation::change)>::read(n);
  if (!change) return std::unexpected(std::move(change.error()));
  return StateMutation{std::move(*change)};
}
void gax_json::Codec<StateMutation>::write(gax_json::Writer& w, const StateMutation& v) {
  gax_json::Codec<decltype(StateMutation::change)>::write(w, v.change);
}
void gax_json::Codec<StateMutation>::write_members(gax_json::Writer& w, const StateMutation& v) {
  gax_json::Codec<decltype(StateMutation::change)>::write_members(w, v.change);
}
std::string_view gax_json::Codec<StateMutation>::expecting() { return "internally tagged enum StateMutation"; }

namespace gax_ir {
inline namespace actions {

gax_json::Value StateMutation::encode(StateMutation mutation) {
  gax_json::Object out;
  if (auto* set = std::get_if<Set>(&mutation.change)) {
    out.emplace("op", "set");
    out.emplace("value", std::move(set->value));
  } else {
    out.emplace("op", "delete");
  }
  return out;
}

std::expected<StateMutation, gax_json::Error> StateMutation::decode(gax_json::Value value) {
  return gax_json::from_value<StateMutation>(value);
}

}  // namespace actions
}  // namespace gax_ir
