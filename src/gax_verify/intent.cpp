#include "gax_verify/intent.hpp"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "gax_ir/dag.hpp"
#include "gax_json/record.hpp"

namespace gax_verify {
inline namespace intent {
namespace {

const char* kDash = " \xE2\x80\x94 ";

// The ids from which an untrusted action can be reached along depends_on (itself included), found by
// one search backwards from the untrusted actions, so dense dependency sets stay linear.
std::unordered_set<std::string_view> influenced_set(std::span<const IntentAction> actions) {
  std::unordered_map<std::string_view, const IntentAction*> by_id;
  for (const auto& a : actions) by_id.insert_or_assign(a.id, &a);
  // dependency id -> ids whose answering action lists it
  std::unordered_map<std::string_view, std::vector<std::string_view>> dependants;
  std::deque<std::string_view> queue;
  std::unordered_set<std::string_view> influenced;
  for (const auto& [id, a] : by_id) {
    for (const auto& d : a->depends_on)
      if (by_id.contains(d)) dependants[d].push_back(id);
    if (a->untrusted && influenced.insert(id).second) queue.push_back(id);
  }
  while (!queue.empty()) {
    const std::string_view id = queue.front();
    queue.pop_front();
    auto it = dependants.find(id);
    if (it == dependants.end()) continue;
    for (std::string_view up : it->second)
      if (influenced.insert(up).second) queue.push_back(up);
  }
  return influenced;
}

bool contains(const std::vector<std::string>& xs, std::string_view x) {
  return std::find(xs.begin(), xs.end(), x) != xs.end();
}

}  // namespace

std::string normalize_resource(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> segs;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty() && segs.back() != "..")
        segs.pop_back();
      else if (!absolute)
        segs.push_back(seg);  // a relative path may climb above its start; the root may not
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  if (out.empty()) out = ".";
  return out;
}

bool resource_in_scope(std::string_view entry, std::string_view target) {
  if (entry.empty()) return false;
  const std::string e = normalize_resource(entry);
  const std::string t = normalize_resource(target);
  if (e == t) return true;
  if (e == "/") return t.front() == '/';
  if (e == ".") return t.front() != '/' && t != ".." && !t.starts_with("../");
  return t.size() > e.size() && t.starts_with(e) && t[e.size()] == '/';
}

namespace {

// The parts joined, in one allocation (a plan of many out-of-intent actions builds a text for each).
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (const auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (const auto p : parts) out.append(p);
  return out;
}

// One action's findings, added to `report`: what check_intent reports for an action of this id,
// tool, targets and capabilities, influenced or not by an untrusted result.
template <class Capabilities>
void check_action(IntentReport& report, const IntentSpec& intent, const std::string& id,
                  const std::optional<std::string>& tool, std::span<const std::string> targets,
                  const Capabilities& capabilities, bool inf) {
  bool blocks = false;
  if (tool && !intent.allowed_tools.empty() && !contains(intent.allowed_tools, *tool)) {
    report.violations.push_back(
        {id, IntentViolationKind::tool_out_of_intent, *tool, inf,
         inf ? concat({"tool '", *tool,
                       "' is outside the user's intent and the call is influenced by an untrusted tool result", kDash,
                       "likely tool-stream injection; reject before commit"})
             : concat({"tool '", *tool, "' is outside the user's declared intent"})});
    blocks = blocks || inf;
  }
  if (!intent.allowed_resources.empty()) {
    for (const auto& t : targets) {
      const bool in_scope = std::any_of(intent.allowed_resources.begin(), intent.allowed_resources.end(),
                                        [&](const std::string& e) { return resource_in_scope(e, t); });
      if (in_scope) continue;
      report.violations.push_back(
          {id, IntentViolationKind::target_out_of_intent, t, inf,
           inf ? concat({"target '", t,
                         "' is outside the intent's resource scope and is influenced by an untrusted tool result",
                         kDash, "likely injection; reject before commit"})
               : concat({"target '", t, "' is outside the intent's declared resource scope"})});
      blocks = blocks || inf;
    }
  }
  if (!intent.forbidden_capabilities.empty()) {
    capabilities([&](std::string_view c) {
      if (!contains(intent.forbidden_capabilities, c)) return;
      const std::string cap(c);
      report.violations.push_back({id, IntentViolationKind::forbidden_capability, cap, inf,
                                   concat({"capability '", cap, "' is forbidden by the user's intent"})});
      blocks = true;
    });
  }
  if (blocks) report.commit_blocked.push_back(id);
}

}  // namespace

IntentReport check_intent(const IntentSpec& intent, std::span<const IntentAction> actions) {
  IntentReport report;
  const auto influenced = influenced_set(actions);
  for (const auto& a : actions) {
    const auto capabilities = [&a](const auto& visit) {
      for (const auto& c : a.capabilities) visit(c);
    };
    check_action(report, intent, a.id, a.tool, a.targets, capabilities, influenced.contains(a.id));
  }
  report.safe = report.commit_blocked.empty();
  return report;
}

namespace {

std::vector<IntentAction> intent_actions_with(std::span<const gax_ir::Action> actions,
                                              const std::vector<gax_ir::EdgeSet>& edges,
                                              const std::set<std::string>& untrusted_tools,
                                              const std::set<std::string>& untrusted_ids) {
  std::vector<IntentAction> out;
  out.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const gax_ir::Action& a = actions[i];
    IntentAction ia;
    ia.id = a.id;
    ia.tool = a.tool;
    ia.targets = a.effective_write_set();
    if (auto c = a.metadata.find("capabilities"); c != a.metadata.end() && c->second.is_array()) {
      for (const auto& v : c->second.get_array())
        if (v.is_string()) ia.capabilities.emplace_back(v.get_string());
    }
    ia.depends_on.reserve(edges[i].size());
    for (std::size_t d : edges[i]) ia.depends_on.push_back(actions[d].id);
    ia.untrusted = untrusted_ids.contains(a.id) || (a.tool && untrusted_tools.contains(*a.tool));
    out.push_back(std::move(ia));
  }
  return out;
}

// One flat table of indices (open addressing, at most half full): no node per id, so a plan of tens
// of thousands of actions is checked in one contiguous block rather than one allocation per id
// scattered over the heap.
bool ids_unique(std::span<const gax_ir::Action> actions) {
  std::size_t cap = 16;
  while (cap < 2 * actions.size()) cap *= 2;
  constexpr std::uint32_t kEmpty = ~std::uint32_t(0);
  std::vector<std::uint32_t> slots(cap, kEmpty);
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const std::string_view id = actions[i].id;
    for (std::size_t at = hash(id) & (cap - 1);; at = (at + 1) & (cap - 1)) {
      if (slots[at] == kEmpty) {
        slots[at] = static_cast<std::uint32_t>(i);
        break;
      }
      if (actions[slots[at]].id == id) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<IntentAction> intent_actions_from(std::span<const gax_ir::Action> actions,
                                              const std::set<std::string>& untrusted_tools,
                                              const std::set<std::string>& untrusted_ids) {
  return intent_actions_with(actions, gax_ir::dependency_edges(actions), untrusted_tools, untrusted_ids);
}

IntentReport check_intent_plan(const IntentSpec& intent, std::span<const gax_ir::Action> actions,
                               const std::set<std::string>& untrusted_tools,
                               const std::set<std::string>& untrusted_ids) {
  // When ids repeat, the last action bearing an id answers for it, so paths through the others
  // differ: derive the actions over the full edges and check them as given.
  if (!ids_unique(actions)) {
    const auto derived =
        intent_actions_with(actions, gax_ir::dependency_edges(actions), untrusted_tools, untrusted_ids);
    return check_intent(intent, derived);
  }
  // Influence is reachability along depends_on, which the reduced edges keep. Every edge leads to an
  // earlier action, so one pass in plan order settles it, over indices: no derived actions, no
  // tables of ids.
  const auto edges = gax_ir::ordering_edges(actions);
  std::vector<char> influenced(actions.size(), 0);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const gax_ir::Action& a = actions[i];
    bool inf = untrusted_ids.contains(a.id) || (a.tool && untrusted_tools.contains(*a.tool));
    for (std::size_t d : edges[i]) inf = inf || influenced[d] != 0;
    influenced[i] = inf ? 1 : 0;
  }
  IntentReport report;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const gax_ir::Action& a = actions[i];
    const auto targets = intent.allowed_resources.empty() ? std::vector<std::string>{} : a.effective_write_set();
    const auto capabilities = [&a](const auto& visit) {
      if (auto c = a.metadata.find("capabilities"); c != a.metadata.end() && c->second.is_array()) {
        for (const auto& v : c->second.get_array())
          if (v.is_string()) visit(std::string_view(v.get_string()));
      }
    };
    check_action(report, intent, a.id, a.tool, targets, capabilities, influenced[i] != 0);
  }
  report.safe = report.commit_blocked.empty();
  return report;
}

IntentGateDecision gate_intent(const IntentReport& report, const IntentGatePolicy& policy) {
  // A forbidden capability, or drift steered by an untrusted result, blocks whatever the policy says.
  const auto disposition = [&](const IntentViolation& v) {
    return v.kind == IntentViolationKind::forbidden_capability || v.tool_influenced ? IntentDisposition::block
                                                                                    : policy.on_untainted_drift;
  };
  return decide<IntentViolation>(
      report.violations, disposition,
      {" action(s) must not commit", " out-of-intent action(s) require human approval before commit",
       "all actions are within the declared intent"});
}

}  // namespace intent
}  // namespace gax_verify

using gax_json::field;
namespace gv = gax_verify;

GAX_JSON_RECORD(gv::IntentSpec, "IntentSpec", field("allowed_tools", &gv::IntentSpec::allowed_tools).defaulted(),
                field("allowed_resources", &gv::IntentSpec::allowed_resources).defaulted(),
                field("forbidden_capabilities", &gv::IntentSpec::forbidden_capabilities).defaulted())

GAX_JSON_RECORD(gv::IntentAction, "IntentAction", field("id", &gv::IntentAction::id),
                field("tool", &gv::IntentAction::tool), field("targets", &gv::IntentAction::targets).defaulted(),
                field("capabilities", &gv::IntentAction::capabilities).defaulted(),
                field("depends_on", &gv::IntentAction::depends_on).defaulted(),
                field("untrusted", &gv::IntentAction::untrusted).defaulted())

GAX_JSON_ENUM(gv::IntentViolationKind, "IntentViolationKind",
              (gv::IntentViolationKind::tool_out_of_intent, "tool_out_of_intent"),
              (gv::IntentViolationKind::target_out_of_intent, "target_out_of_intent"),
              (gv::IntentViolationKind::forbidden_capability, "forbidden_capability"))

GAX_JSON_RECORD(gv::IntentViolation, "IntentViolation", field("action", &gv::IntentViolation::action),
                field("kind", &gv::IntentViolation::kind), field("detail", &gv::IntentViolation::detail),
                field("tool_influenced", &gv::IntentViolation::tool_influenced),
                field("explanation", &gv::IntentViolation::explanation))

GAX_JSON_RECORD(gv::IntentReport, "IntentReport", field("safe", &gv::IntentReport::safe),
                field("commit_blocked", &gv::IntentReport::commit_blocked),
                field("violations", &gv::IntentReport::violations))

GAX_JSON_RECORD(gv::IntentCheckRequest, "IntentCheckRequest",
                field("intent", &gv::IntentCheckRequest::intent).defaulted(),
                field("actions", &gv::IntentCheckRequest::actions).defaulted())

GAX_JSON_RECORD(gv::IntentPlanRequest, "IntentPlanRequest", field("intent", &gv::IntentPlanRequest::intent).defaulted(),
                field("actions", &gv::IntentPlanRequest::actions).defaulted(),
                field("untrusted_tools", &gv::IntentPlanRequest::untrusted_tools).defaulted(),
                field("untrusted_ids", &gv::IntentPlanRequest::untrusted_ids).defaulted())

GAX_JSON_ENUM(gv::IntentDisposition, "IntentDisposition", (gv::IntentDisposition::allow, "allow"),
              (gv::IntentDisposition::require_approval, "require_approval"), (gv::IntentDisposition::block, "block"))

GAX_JSON_RECORD(gv::IntentGatePolicy, "IntentGatePolicy",
                field("on_untainted_drift", &gv::IntentGatePolicy::on_untainted_drift).defaulted())

GAX_JSON_RECORD(gv::IntentGateDecision, "IntentGateDecision", field("action", &gv::IntentGateDecision::action),
                field("blocked", &gv::IntentGateDecision::blocked),
                field("needs_approval", &gv::IntentGateDecision::needs_approval),
                field("reason", &gv::IntentGateDecision::reason))
