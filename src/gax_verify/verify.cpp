#include "gax_verify/verify.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "gax_ir/dag.hpp"
#include "gax_ir/interrupt.hpp"
#include "gax_json/record.hpp"

namespace gax_verify {
inline namespace lib {

using gax_ir::Action;
using gax_ir::ActionProposal;
using gax_ir::ActionType;
using gax_json::Value;

// ----- Static state ------------------------------------------------------------------------------

StaticState::StaticState(const State& initial) {
  values_.reserve(initial.size());
  for (const auto& [k, v] : initial) values_.emplace(k, v);
}

void StaticState::set(std::string key, Value value) {
  if (auto u = unknown_keys_.find(key); u != unknown_keys_.end()) unknown_keys_.erase(u);
  values_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<Value> StaticState::get_value(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

State StaticState::to_state() const { return State(values_.begin(), values_.end()); }

namespace {

// The text under "key" of a state_write, or null.
const boost::json::string* state_write_key(const Action& a) {
  if (a.type != ActionType::state_write) return nullptr;
  auto it = a.parameters.find("key");
  if (it == a.parameters.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_string();
}

}  // namespace

void apply_action_effects(const Action& action, StaticState& state) {
  if (const auto* key = state_write_key(action)) {
    auto v = action.parameters.find("value");
    state.set(std::string(*key), v == action.parameters.end() ? Value(nullptr) : v->second);
  }
  for (const auto& [k, v] : action.expected_effects) state.set(k, v);
}

bool value_matches_type(const Value& value, std::string_view type_name) {
  if (type_name == "null") return value.is_null();
  if (type_name == "boolean") return value.is_bool();
  if (type_name == "number") return value.is_number();
  if (type_name == "integer") {
    if (value.is_int64() || value.is_uint64()) return true;
    if (!value.is_double()) return false;
    const double x = value.get_double();
    return x - std::trunc(x) == 0.0;
  }
  if (type_name == "string") return value.is_string();
  if (type_name == "array") return value.is_array();
  if (type_name == "object") return value.is_object();
  return true;
}

// ----- Verification ------------------------------------------------------------------------------

namespace {

std::string_view kind_name(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "null";
}

VerifyIssue issue(std::string action_id, const char* severity, std::string message,
                  EvidenceTier tier = EvidenceTier::decision_procedure) {
  return VerifyIssue{std::move(action_id), severity, std::move(message), tier};
}

// Whether a tool counts as registered: schemas first, then names; unchecked without either.
bool registered(const std::string& tool, const ToolNames* names, const ToolSchemas* schemas) {
  if (schemas) return schemas->contains(tool);
  if (names) return names->contains(tool);
  return true;
}

std::string fixed_text(const Value& params) { return gax_json::write(params); }

}  // namespace

std::vector<std::string> validate_tool_params(const Value& schema, const gax_ir::ValueMap& parameters) {
  std::vector<std::string> errors;
  if (!schema.is_object()) return errors;
  const auto& obj = schema.get_object();
  if (auto it = obj.find("required"); it != obj.end() && it->value().is_array()) {
    for (const auto& name : it->value().get_array()) {
      if (!name.is_string()) continue;
      const std::string n(name.get_string());
      if (!parameters.contains(n)) errors.push_back("missing required parameter '" + n + "'");
    }
  }
  if (auto it = obj.find("properties"); it != obj.end() && it->value().is_object()) {
    const auto& props = it->value().get_object();
    for (const auto& [name, value] : parameters) {
      auto p = props.find(name);
      if (p == props.end() || !p->value().is_object()) continue;
      const auto& prop = p->value().get_object();
      auto t = prop.find("type");
      if (t == prop.end()) continue;
      std::string expected;
      bool ok = true;
      if (t->value().is_string()) {
        expected = std::string(t->value().get_string());
        ok = value_matches_type(value, expected);
      } else if (t->value().is_array()) {
        ok = false;
        for (const auto& m : t->value().get_array()) {
          if (!m.is_string()) continue;
          if (!expected.empty()) expected += "|";
          expected += std::string(m.get_string());
          if (value_matches_type(value, m.get_string())) ok = true;
        }
      } else {
        continue;
      }
      if (!ok) {
        errors.push_back("parameter '" + name + "' has wrong type: expected " + expected + ", got " +
                         std::string(kind_name(value)));
      }
    }
  }
  return errors;
}

namespace {

// Per written key, in the order keys are first written: its writers that do not list the key among
// their declared dependencies. Every pair of them is one conflict.
std::vector<std::pair<std::string_view, std::vector<std::size_t>>> undeclared_writers(std::span<const Action> actions) {
  // Writers per key, keys in the order they are first written.
  std::vector<std::string_view> key_order;
  std::unordered_map<std::string_view, std::vector<std::size_t>> writers;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const Action& a = actions[i];
    auto note = [&](std::string_view k) {
      auto [it, fresh] = writers.try_emplace(k);
      if (fresh) key_order.push_back(k);
      if (it->second.empty() || it->second.back() != i) it->second.push_back(i);
    };
    if (const auto* k = state_write_key(a)) note(std::string_view(k->data(), k->size()));
    for (const auto& [k, v] : a.expected_effects) note(k);
  }
  // The later of two actions sharing an id decides that id's declared dependencies.
  std::unordered_map<std::string_view, const std::vector<std::string>*> deps_by_id;
  for (const Action& a : actions) deps_by_id.insert_or_assign(a.id, &a.state_dependencies);

  std::vector<std::pair<std::string_view, std::vector<std::size_t>>> out;
  for (std::string_view key : key_order) {
    const auto& list = writers[key];
    if (list.size() < 2) continue;
    // A pair is ordered when either writer declares the key; only pairs of undeclaring writers
    // conflict, so they are the only ones walked (same order as walking every pair).
    std::vector<std::size_t> undeclared;
    for (std::size_t i : list) {
      const auto* deps = deps_by_id[actions[i].id];
      if (std::find(deps->begin(), deps->end(), key) == deps->end()) undeclared.push_back(i);
    }
    if (undeclared.size() >= 2) out.emplace_back(key, std::move(undeclared));
  }
  return out;
}

std::uint64_t pairs_of(std::size_t n) { return static_cast<std::uint64_t>(n) * (n - 1) / 2; }

}  // namespace

std::vector<WriteConflict> detect_conflicts(std::span<const Action> actions) {
  const auto groups = undeclared_writers(actions);
  std::uint64_t total = 0;
  for (const auto& [key, list] : groups) total += pairs_of(list.size());
  std::vector<WriteConflict> out;
  out.reserve(total);  // the one quadratic allocation, made once
  for (const auto& [key, undeclared] : groups)
    for (std::size_t x = 0; x < undeclared.size(); ++x)
      for (std::size_t y = x + 1; y < undeclared.size(); ++y) {
        gax_ir::poll_interrupt();
        out.push_back({actions[undeclared[x]].id, actions[undeclared[y]].id, std::string(key)});
      }
  return out;
}

std::uint64_t count_conflicts(std::span<const Action> actions) {
  std::uint64_t total = 0;
  for (const auto& [key, list] : undeclared_writers(actions)) total += pairs_of(list.size());
  return total;
}

namespace {

VerifyResult verify_pass(const ActionProposal& proposal, const State* initial_state, const ToolNames* tool_names,
                         const ToolSchemas* tool_schemas, std::uint64_t max_actions, bool skip_blocked_effects,
                         std::uint64_t* conflicts_counted_only);

}  // namespace

VerifyResult verify_inner_with_effects(const ActionProposal& proposal, const State* initial_state,
                                       const ToolNames* tool_names, const ToolSchemas* tool_schemas,
                                       std::uint64_t max_actions, bool skip_blocked_effects) {
  return verify_pass(proposal, initial_state, tool_names, tool_schemas, max_actions, skip_blocked_effects, nullptr);
}

VerifyTally verify_tally(const ActionProposal& proposal, const State* initial_state, const ToolNames* tool_names,
                         std::uint64_t max_actions) {
  VerifyTally t;
  t.result = verify_pass(proposal, initial_state, tool_names, nullptr, max_actions, false, &t.conflict_count);
  return t;
}

namespace {

VerifyResult verify_pass(const ActionProposal& proposal, const State* initial_state, const ToolNames* tool_names,
                         const ToolSchemas* tool_schemas, std::uint64_t max_actions, bool skip_blocked_effects,
                         std::uint64_t* conflicts_counted_only) {
  const auto& actions = proposal.actions;
  VerifyResult r;
  StaticState state = initial_state ? StaticState(*initial_state) : StaticState();

  std::uint64_t n_bounds = 0, n_loops = 0, n_pre = 0, n_deps = 0, n_tool = 0, n_param = 0, n_comp = 0;

  // Action limit.
  if (actions.size() > max_actions) {
    r.issues.push_back(
        issue(actions.front().id, "warning",
              "excessive actions: " + std::to_string(actions.size()) + " (limit " + std::to_string(max_actions) + ")"));
    ++n_bounds;
  }

  // Identical calls, counted by tool and parameters (objects compare whatever their member order).
  {
    struct Sig {
      const std::string* tool;
      std::size_t count = 0;
    };
    std::vector<std::string> order;
    std::unordered_map<std::string, Sig> sigs;
    for (const Action& a : actions) {
      if (a.type != ActionType::tool_call || !a.tool) continue;
      Value params(boost::json::object_kind);
      for (const auto& [k, v] : a.parameters) params.get_object()[k] = v;
      std::string sig = *a.tool;
      sig.push_back('\0');
      sig += fixed_text(params);
      auto [it, fresh] = sigs.try_emplace(sig, Sig{&*a.tool, 0});
      if (fresh) order.push_back(sig);
      ++it->second.count;
    }
    for (const auto& s : order) {
      const Sig& sig = sigs[s];
      if (sig.count == 2) {
        r.issues.push_back(
            issue("proposal", "warning", "duplicate tool call: " + *sig.tool + " (2x)", EvidenceTier::heuristic));
        ++n_loops;
      } else if (sig.count >= 3) {
        r.issues.push_back(issue("proposal", "error",
                                 "repeated identical tool call: " + *sig.tool + " (" + std::to_string(sig.count) +
                                     "x) \xE2\x80\x94 likely loop",
                                 EvidenceTier::heuristic));
        ++n_loops;
      }
    }
  }

  // Levels.
  const auto levels = gax_ir::build_dag(actions);
  r.execution_levels.reserve(levels.size());
  for (const auto& level : levels) {
    std::vector<std::string> ids;
    ids.reserve(level.size());
    for (std::size_t i : level) ids.push_back(actions[i].id);
    r.execution_levels.push_back(std::move(ids));
  }

  std::unordered_set<std::string_view> ids;
  for (const Action& a : actions) ids.insert(a.id);

  bool any_tool_call = false, tool_call_without_tool = false, any_action_ref = false;
  for (const Action& a : actions) {
    if (a.type == ActionType::tool_call) {
      any_tool_call = true;
      if (!a.tool) tool_call_without_tool = true;
    }
    if (a.compensation && std::holds_alternative<gax_ir::ActionRefCompensation>(*a.compensation)) any_action_ref = true;
  }

  // Per action, in level order, against the state reached so far.
  for (const auto& level : levels) {
    for (std::size_t idx : level) {
      gax_ir::poll_interrupt();
      const Action& a = actions[idx];
      bool blocked = false;
      for (const auto& p : a.preconditions) {
        auto ok = gax_ir::check_precondition(p, state);
        if (!ok) {
          r.issues.push_back(issue(a.id, "error", "precondition will fail: " + ok.error()));
          ++n_pre;
          blocked = true;
        }
      }
      for (const auto& k : a.state_dependencies) {
        if (!state.exists(k) && !state.is_unknown(k)) {
          r.issues.push_back(issue(a.id, "error", "state dependency '" + k + "' not available at this point"));
          ++n_deps;
          blocked = true;
        }
      }
      if (a.type == ActionType::tool_call) {
        if (!a.tool) {
          r.issues.push_back(issue(a.id, "error", "tool_call action has no tool specified"));
          ++n_tool;
        } else if (!registered(*a.tool, tool_names, tool_schemas)) {
          r.issues.push_back(issue(a.id, "error", "tool '" + *a.tool + "' is not registered"));
          ++n_tool;
        } else if (tool_schemas) {
          for (auto& e : validate_tool_params(tool_schemas->at(*a.tool).parameters, a.parameters)) {
            r.issues.push_back(issue(a.id, "error", "tool '" + *a.tool + "': " + e));
            ++n_param;
          }
        }
      }
      if (!a.compensation) {
        if (a.reversibility == gax_ir::Reversibility::compensable) {
          r.issues.push_back(issue(a.id, "error", "action declares reversibility 'compensable' but no compensation"));
          ++n_comp;
        }
      } else if (const auto* ref = std::get_if<gax_ir::ActionRefCompensation>(&*a.compensation)) {
        if (!ids.contains(ref->action_id)) {
          r.issues.push_back(issue(
              a.id, "error", "compensation references action '" + ref->action_id + "', which is not in this proposal"));
          ++n_comp;
        }
      } else if (const auto* tool = std::get_if<gax_ir::ToolCompensation>(&*a.compensation)) {
        if (!registered(tool->tool, tool_names, tool_schemas)) {
          r.issues.push_back(
              issue(a.id, "error", "compensation names tool '" + tool->tool + "', which is not registered"));
          ++n_comp;
        }
      }
      if (!(skip_blocked_effects && blocked)) apply_action_effects(a, state);
    }
  }

  // Write conflicts: one warning each, or only their number when the caller asked for counts.
  std::uint64_t conflict_count = 0;
  if (conflicts_counted_only) {
    conflict_count = *conflicts_counted_only = count_conflicts(actions);
  } else {
    r.conflicts = detect_conflicts(actions);
    conflict_count = r.conflicts.size();
    r.issues.reserve(r.issues.size() + r.conflicts.size());
    for (const auto& c : r.conflicts) {
      gax_ir::poll_interrupt();
      r.issues.push_back(
          issue(c.first, "warning",
                "write conflict on '" + c.key + "' with action " + c.second + " (no dependency declared)"));
    }
  }

  std::uint64_t warnings = conflicts_counted_only ? conflict_count : 0;
  r.valid = true;
  for (const auto& i : r.issues) {
    if (i.severity == "error") r.valid = false;
    if (i.severity == "warning") ++warnings;
  }

  // Evidence.
  const bool registry = tool_names != nullptr || tool_schemas != nullptr;
  const bool schemas = tool_schemas != nullptr;
  auto& ev = r.evidence;
  const auto dp = EvidenceTier::decision_procedure;
  ev.checks.push_back({"resource_bounds", true,
                       "action count is within the limit (" + std::to_string(max_actions) + ")",
                       "per-action cost, wall-clock time, or memory at runtime", n_bounds, dp});
  ev.checks.push_back({"loop_detection", true, "no identical tool call is repeated enough to look like a loop",
                       "semantically redundant calls with differing arguments", n_loops, EvidenceTier::heuristic});
  ev.checks.push_back({"preconditions", true, "declared preconditions hold against the statically-known state",
                       "preconditions over keys whose values are only known at runtime", n_pre, dp});
  ev.checks.push_back({"state_dependencies", true, "each declared state dependency is produced before it is read",
                       "undeclared reads \xE2\x80\x94 state a tool consumes without listing it", n_deps, dp});
  {
    CheckRecord c{"tool_existence", true, "", "whether the registered tool behaves as its name/description implies",
                  n_tool,           dp};
    if (registry) {
      c.verifies = "every tool_call names a registered tool";
    } else if (tool_call_without_tool) {
      c.verifies =
          "tool_call structural well-formedness (a tool is named); registry not supplied so existence unchecked";
    } else {
      c.verifies = "(skipped \xE2\x80\x94 no tool registry supplied)";
      c.ran = false;
    }
    ev.checks.push_back(std::move(c));
  }
  ev.checks.push_back({"param_schema", schemas,
                       schemas ? "tool_call parameters match the registered JSON Schema (types + required)"
                               : "(skipped \xE2\x80\x94 no tool schemas supplied; existence only)",
                       "value-level constraints beyond type/required (ranges, formats, cross-field)", n_param, dp});
  ev.checks.push_back({"compensation_resolution", n_comp > 0 || registry || any_action_ref,
                       "a declared compensation names a registered tool or an action in this proposal, and a "
                       "`compensable` action declares one at all",
                       "whether the named compensation actually undoes the effect \xE2\x80\x94 that it is the right "
                       "inverse, and that it will still work later",
                       n_comp, dp});
  ev.checks.push_back({"write_conflicts", true, "concurrent writers to the same key declare an ordering dependency",
                       "semantic conflicts \xE2\x80\x94 two actions whose effects are logically incompatible",
                       conflict_count, dp});

  ev.assumptions = {"supplied initial-state values are accurate",
                    "tool implementations honor their declared effects and side effects"};
  if (any_tool_call && !schemas)
    ev.assumptions.push_back("tool_call parameters are well-formed (no schemas supplied to check them)");

  for (const Action& a : actions) {
    if (a.type != ActionType::tool_call) continue;
    if (a.tool) ev.untested_regions.push_back("runtime output of tool '" + *a.tool + "' (action " + a.id + ")");
    for (const auto& [k, v] : a.expected_effects)
      ev.untested_regions.push_back("state key '" + k + "' (value set at runtime by action " + a.id + ")");
  }
  std::sort(ev.untested_regions.begin(), ev.untested_regions.end());
  ev.untested_regions.erase(std::unique(ev.untested_regions.begin(), ev.untested_regions.end()),
                            ev.untested_regions.end());

  if (conflict_count > 0)
    ev.residual_risks.push_back(std::to_string(conflict_count) +
                                " undeclared write conflict(s) \xE2\x80\x94 last-writer-wins at runtime");
  if (warnings > 0) ev.residual_risks.push_back(std::to_string(warnings) + " warning(s) not blocking the verdict");
  if (!ev.untested_regions.empty())
    ev.residual_risks.push_back("outcomes depending on runtime tool output or runtime-set state are unverified");

  double confidence = (any_tool_call && !registry) ? 0.85 : 1.0;
  if (any_tool_call && !schemas) confidence -= 0.2;
  confidence -= std::min(0.02 * static_cast<double>(ev.untested_regions.size()), 0.25);
  confidence -= std::min(0.05 * static_cast<double>(warnings), 0.2);
  ev.confidence = std::clamp(confidence, 0.0, 1.0);

  r.simulated_state = state.to_state();
  return r;
}

}  // namespace

VerifyResult verify(const ActionProposal& proposal, const State* initial_state, const ToolNames* tool_names,
                    std::uint64_t max_actions) {
  return verify_inner_with_effects(proposal, initial_state, tool_names, nullptr, max_actions, false);
}

VerifyResult verify_with_schemas(const ActionProposal& proposal, const State* initial_state,
                                 const ToolSchemas* tool_schemas, std::uint64_t max_actions) {
  return verify_inner_with_effects(proposal, initial_state, nullptr, tool_schemas, max_actions, false);
}

namespace {

// The write conflicts of a report: either listed in the result, or the groups of undeclared writers
// of each key, whose pairs are written as they are met without a record for each.
class ConflictSource {
 public:
  explicit ConflictSource(const VerifyResult& result) : listed_(&result.conflicts) {}
  ConflictSource(std::span<const Action> actions,
                 const std::vector<std::pair<std::string_view, std::vector<std::size_t>>>& groups)
      : actions_(actions), groups_(&groups) {}

  // About the text the conflicts take in the list of conflicts and in that of issues, each.
  std::size_t conflicts_size() const {
    std::size_t size = 0;
    if (listed_) {
      for (const auto& c : *listed_) size += c.first.size() + c.second.size() + c.key.size() + 12;
      return size;
    }
    // Over the pairs of a group every writer's id appears (m - 1) times.
    for (const auto& [key, list] : *groups_) {
      std::size_t ids = 0;
      for (std::size_t i : list) ids += actions_[i].id.size();
      size += (list.size() - 1) * ids + pairs_of(list.size()) * (key.size() + 12);
    }
    return size;
  }
  // Whether the conflicts' warnings are to be written after the result's issues (a listed
  // result holds them among its issues already).
  bool writes_warnings() const { return listed_ == nullptr; }
  std::size_t warnings_size() const { return writes_warnings() ? conflicts_size() + count() * (kIssueText + 90) : 0; }

  std::uint64_t count() const {
    if (listed_) return listed_->size();
    std::uint64_t n = 0;
    for (const auto& [key, list] : *groups_) n += pairs_of(list.size());
    return n;
  }

  // Calls visit(first id, second id, key) for each conflict, in report order.
  template <class Visit>
  void each(Visit&& visit) const {
    if (listed_) {
      for (const auto& c : *listed_)
        visit(std::string_view(c.first), std::string_view(c.second), std::string_view(c.key));
      return;
    }
    for (const auto& [key, list] : *groups_)
      for (std::size_t x = 0; x < list.size(); ++x)
        for (std::size_t y = x + 1; y < list.size(); ++y)
          visit(std::string_view(actions_[list[x]].id), std::string_view(actions_[list[y]].id), key);
  }

  // "write conflict on '" + key + "' with action " + second + " (no dependency declared)"
  static void message(std::string& out, std::string_view key, std::string_view second) {
    out.assign("write conflict on '");
    out.append(key);
    out.append("' with action ");
    out.append(second);
    out.append(" (no dependency declared)");
  }

 private:
  static constexpr std::size_t kIssueText = 60;  // the message's own words
  const std::vector<WriteConflict>* listed_ = nullptr;
  std::span<const Action> actions_;
  const std::vector<std::pair<std::string_view, std::vector<std::size_t>>>* groups_ = nullptr;
};

// A report of tens of megabytes is written into fresh memory on every call: asking for large pages
// there lets the kernel map it with one fault per 2 MiB instead of one per 4 KiB. Advice only; the
// text is the same either way.
void prefer_large_pages(std::string& out) {
  constexpr std::size_t kLarge = std::size_t(32) << 20;
  if (out.capacity() < kLarge) return;
  constexpr std::uintptr_t kPage = std::uintptr_t(2) << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (begin + out.capacity()) & ~(kPage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void write_issue(std::string& out, std::string_view action_id, std::string_view message, std::string_view severity,
                 EvidenceTier tier) {
  out.append(R"({"action_id":)");
  gax_json::Writer::write_escaped(out, action_id);
  out.append(R"(,"message":)");
  gax_json::Writer::write_escaped(out, message);
  out.append(R"(,"severity":)");
  gax_json::Writer::write_escaped(out, severity);
  out.append(R"(,"tier":)");
  out.append(gax_json::to_string(tier));
  out.push_back('}');
}

// Written member by member in key order, each element of the long lists through its own small
// tree: the conflicts of a run of writers of one key are quadratic, and a tree of the whole report
// would hold them twice more. `result` holds the other issues; the conflicts' warnings follow them.
std::string write_report(const VerifyResult& result, const ConflictSource& conflicts) {
  std::string out;
  auto elements = [&](const auto& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      gax_ir::poll_interrupt();
      if (i) out.push_back(',');
      gax_json::write(out, gax_json::to_value(list[i]));
    }
    out.push_back(']');
  };
  auto member = [&](std::string_view key, bool first) {
    if (!first) out.push_back(',');
    gax_json::Writer::write_escaped(out, key);
    out.push_back(':');
  };
  // Near the final size, so the text is not copied as it grows (escapes aside).
  std::size_t size = 4096 + conflicts.conflicts_size() + conflicts.warnings_size();
  for (const auto& i : result.issues) size += i.action_id.size() + i.message.size() + i.severity.size() + 90;
  out.reserve(size);
  prefer_large_pages(out);
  out.push_back('{');
  // The two quadratic lists straight to text: a conflict is [first, second, key]; an issue's
  // members in key order.
  member("conflicts", true);
  out.push_back('[');
  bool first = true;
  conflicts.each([&](std::string_view a, std::string_view b, std::string_view key) {
    gax_ir::poll_interrupt();
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    gax_json::Writer::write_escaped(out, a);
    out.push_back(',');
    gax_json::Writer::write_escaped(out, b);
    out.push_back(',');
    gax_json::Writer::write_escaped(out, key);
    out.push_back(']');
  });
  out.push_back(']');
  member("evidence", false);
  gax_json::write(out, gax_json::to_value(result.evidence));
  member("execution_levels", false);
  elements(result.execution_levels);
  member("issues", false);
  out.push_back('[');
  first = true;
  for (const auto& issue : result.issues) {
    gax_ir::poll_interrupt();
    if (!first) out.push_back(',');
    first = false;
    write_issue(out, issue.action_id, issue.message, issue.severity, issue.tier);
  }
  if (conflicts.writes_warnings()) {
    std::string message;  // one buffer for every conflict's message
    conflicts.each([&](std::string_view a, std::string_view b, std::string_view key) {
      gax_ir::poll_interrupt();
      if (!first) out.push_back(',');
      first = false;
      ConflictSource::message(message, key, b);
      write_issue(out, a, message, "warning", EvidenceTier::decision_procedure);
    });
  }
  out.push_back(']');
  member("simulated_state", false);
  gax_json::write(out, gax_json::to_value(result.simulated_state));
  member("valid", false);
  out.append(result.valid ? "true" : "false");
  out.push_back('}');
  return out;
}

}  // namespace

std::string verify_report_json(const VerifyResult& result) { return write_report(result, ConflictSource(result)); }

std::string verify_report_text(const ActionProposal& proposal, const State* initial_state, const ToolNames* tool_names,
                               const ToolSchemas* tool_schemas, std::uint64_t max_actions) {
  // The pass counts the conflicts only; their pairs are written straight from the groups of
  // undeclared writers, so the report takes no memory per pair beyond its text.
  std::uint64_t conflict_count = 0;
  const VerifyResult result =
      verify_pass(proposal, initial_state, tool_names, tool_schemas, max_actions, false, &conflict_count);
  const auto groups = undeclared_writers(proposal.actions);
  return write_report(result, ConflictSource(proposal.actions, groups));
}

// ----- Simulation, equivalence, optimisation ------------------------------------------------------

// The state pass of verify_inner_with_effects alone, with blocked actions applying nothing: the
// findings (write conflicts above all, quadratic on a run of writers of one key) are not built.
State simulate(const ActionProposal& proposal, const State* initial_state) {
  const auto& actions = proposal.actions;
  StaticState state = initial_state ? StaticState(*initial_state) : StaticState();
  for (const auto& level : gax_ir::build_dag(actions)) {
    for (std::size_t idx : level) {
      gax_ir::poll_interrupt();
      const Action& a = actions[idx];
      bool blocked = false;
      for (const auto& p : a.preconditions) {
        if (!gax_ir::check_precondition(p, state)) {
          blocked = true;
          break;
        }
      }
      if (!blocked) {
        for (const auto& k : a.state_dependencies) {
          if (!state.exists(k) && !state.is_unknown(k)) {
            blocked = true;
            break;
          }
        }
      }
      if (!blocked) apply_action_effects(a, state);
    }
  }
  return state.to_state();
}

namespace {
bool states_identical(const State& a, const State& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !gax_json::equal(ia->second, ib->second)) return false;
  }
  return true;
}
}  // namespace

bool equivalent(const ActionProposal& a, const ActionProposal& b, const std::vector<State>* initial_states) {
  std::vector<State> defaults;
  if (!initial_states) {
    defaults.emplace_back();
    State xy;
    xy.emplace("x", Value(std::int64_t{1}));
    xy.emplace("y", Value(std::int64_t{2}));
    defaults.push_back(std::move(xy));
    initial_states = &defaults;
  }
  for (const State& s : *initial_states) {
    if (!states_identical(simulate(a, &s), simulate(b, &s))) return false;
  }
  return true;
}

ActionProposal optimize(const ActionProposal& proposal) {
  std::unordered_set<std::string_view> written;
  for (const Action& a : proposal.actions) {
    if (const auto* k = state_write_key(a)) written.insert(std::string_view(k->data(), k->size()));
    for (const auto& [k, v] : a.expected_effects) written.insert(k);
  }
  ActionProposal out = proposal;
  for (Action& a : out.actions) {
    std::erase_if(a.state_dependencies, [&](const std::string& k) { return !written.contains(k); });
  }
  return out;
}

}  // namespace lib
}  // namespace gax_verify

// ----- JSON forms ----------------------------------------------------------------------------------

using gax_json::field;

GAX_JSON_ENUM(gax_verify::EvidenceTier, "EvidenceTier",
              (gax_verify::EvidenceTier::decision_procedure, "decision_procedure"),
              (gax_verify::EvidenceTier::heuristic, "heuristic"), (gax_verify::EvidenceTier::sampled, "sampled"))

GAX_JSON_RECORD(gax_verify::VerifyIssue, "VerifyIssue", field("action_id", &gax_verify::VerifyIssue::action_id),
                field("severity", &gax_verify::VerifyIssue::severity),
                field("message", &gax_verify::VerifyIssue::message), field("tier", &gax_verify::VerifyIssue::tier))

GAX_JSON_RECORD(gax_verify::CheckRecord, "CheckRecord", field("name", &gax_verify::CheckRecord::name),
                field("ran", &gax_verify::CheckRecord::ran), field("verifies", &gax_verify::CheckRecord::verifies),
                field("cannot_verify", &gax_verify::CheckRecord::cannot_verify),
                field("findings", &gax_verify::CheckRecord::findings), field("tier", &gax_verify::CheckRecord::tier))

GAX_JSON_RECORD(gax_verify::VerificationEvidence, "VerificationEvidence",
                field("checks", &gax_verify::VerificationEvidence::checks),
                field("assumptions", &gax_verify::VerificationEvidence::assumptions),
                field("untested_regions", &gax_verify::VerificationEvidence::untested_regions),
                field("residual_risks", &gax_verify::VerificationEvidence::residual_risks),
                field("confidence", &gax_verify::VerificationEvidence::confidence))

GAX_JSON_RECORD(gax_verify::VerifyResult, "VerifyResult", field("issues", &gax_verify::VerifyResult::issues),
                field("execution_levels", &gax_verify::VerifyResult::execution_levels),
                field("conflicts", &gax_verify::VerifyResult::conflicts),
                field("evidence", &gax_verify::VerifyResult::evidence),
                field("simulated_state", &gax_verify::VerifyResult::simulated_state),
                field("valid", &gax_verify::VerifyResult::valid))

// A conflict is the three-element array [first writer, second writer, key].
std::expected<gax_verify::WriteConflict, gax_json::Error> gax_json::Codec<gax_verify::WriteConflict>::read(
    const gax_json::Node& n) {
  auto parts = gax_json::Codec<std::vector<std::string>>::read(n);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->size() != 3) return std::unexpected(gax_json::invalid_length(n, parts->size(), "a tuple of size 3"));
  return gax_verify::WriteConflict{(*parts)[0], (*parts)[1], (*parts)[2]};
}
void gax_json::Codec<gax_verify::WriteConflict>::write(gax_json::Writer& w, const gax_verify::WriteConflict& c) {
  w.begin_array();
  w.string(c.first);
  w.string(c.second);
  w.string(c.key);
  w.end_array();
}
void gax_json::Codec<gax_verify::WriteConflict>::write_members(gax_json::Writer& w,
                                                               const gax_verify::WriteConflict& c) {
  write(w, c);
}
std::string_view gax_json::Codec<gax_verify::WriteConflict>::expecting() { return "a tuple of size 3"; }
