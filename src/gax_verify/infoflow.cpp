#include "gax_verify/infoflow.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "gax_ir/dag.hpp"
#include "gax_json/record.hpp"
#include "gax_verify/internal/dag.hpp"

namespace gax_verify {
inline namespace infoflow {
namespace {

const ToolLabels kDefaultLabels{};

const ToolLabels& labels_of(const gax_ir::Action& a, const LabelTable& table) {
  if (!a.tool) return kDefaultLabels;
  auto it = table.find(*a.tool);
  return it == table.end() ? kDefaultLabels : it->second;
}

// The capability of an action's tool when the table holds the tool with one.
const std::string* capability_of(const gax_ir::Action& a, const LabelTable& table) {
  if (!a.tool) return nullptr;
  auto it = table.find(*a.tool);
  if (it == table.end() || !it->second.capability) return nullptr;
  return &*it->second.capability;
}

bool is_declassifier(const gax_ir::Action& a, const LabelTable& table) {
  if (!a.tool) return false;
  auto it = table.find(*a.tool);
  return it != table.end() && it->second.declassifier;
}

}  // namespace

std::string_view display_name(Confidentiality level) {
  switch (level) {
    case Confidentiality::public_: return "Public";
    case Confidentiality::internal: return "Internal";
    case Confidentiality::secret: return "Secret";
  }
  return "Public";
}

FlowReport check_information_flow(const gax_ir::ActionProposal& proposal, const LabelTable& labels,
                                  const FlowPolicy& policy) {
  const auto& actions = proposal.actions;
  FlowReport report;
  std::unordered_map<std::string, Confidentiality> taint;
  auto level_of = [&](const std::string& k) {
    auto it = taint.find(k);
    return it == taint.end() ? Confidentiality::public_ : it->second;
  };

  for (const auto& level : gax_ir::build_dag(actions)) {
    for (std::size_t i : level) {
      const gax_ir::Action& a = actions[i];
      const ToolLabels& lab = labels_of(a, labels);
      const auto reads = a.effective_read_set();
      Confidentiality incoming = Confidentiality::public_;
      for (const auto& k : reads) incoming = std::max(incoming, level_of(k));

      if ((lab.sink || lab.trust == TrustLevel::untrusted) && incoming >= policy.min_confidential) {
        FlowViolation v;
        v.kind = FlowViolationKind::sensitive_to_sink;
        v.actions = {a.id};
        for (const auto& k : reads) {
          if (level_of(k) >= policy.min_confidential) {
            v.key = k;
            break;
          }
        }
        v.explanation = "action '" + a.id + "'" + (a.tool ? " (tool '" + *a.tool + "')" : std::string()) +
                        " consumes " + std::string(display_name(incoming)) + "-level data" +
                        (v.key ? " via key '" + *v.key + "'" : std::string()) +
                        " \xE2\x80\x94 sensitive data must not reach an exfiltration/untrusted sink";
        v.mitigation = "route the data through a declassifier/sanitizer before this sink, or remove the dependency";
        report.violations.push_back(std::move(v));
      }

      const Confidentiality outgoing =
          lab.declassifier ? Confidentiality::public_ : std::max(incoming, lab.confidentiality);
      for (const auto& k : a.effective_write_set()) {
        if (lab.declassifier) {
          taint[k] = Confidentiality::public_;
        } else {
          auto& l = taint.try_emplace(k, Confidentiality::public_).first->second;
          l = std::max(l, outgoing);
        }
      }
    }
  }

  if (!policy.forbidden_sequences.empty()) {
    const std::size_t n = actions.size();
    std::vector<const std::string*> caps(n);
    for (std::size_t i = 0; i < n; ++i) caps[i] = capability_of(actions[i], labels);
    // For each capability that ends a forbidden pair, the actions whose capability may start one, so
    // each later action meets only those of its ancestors that can form a pair with it.
    std::map<std::string_view, IndexSet> earlier_candidates;
    for (const auto& s : policy.forbidden_sequences) earlier_candidates.try_emplace(s.after);
    for (auto& [after, set] : earlier_candidates) {
      for (std::size_t i = 0; i < n; ++i)
        if (caps[i] &&
            std::any_of(policy.forbidden_sequences.begin(), policy.forbidden_sequences.end(),
                        [&](const ForbiddenSequence& s) { return s.after == after && s.before == *caps[i]; }))
          set.insert(i);
    }
    IndexSet declassifiers;
    for (std::size_t i = 0; i < n; ++i)
      if (is_declassifier(actions[i], labels)) declassifiers.insert(i);
    const auto ancestors = transitive_ancestors(actions);
    for (std::size_t b = 0; b < n; ++b) {
      const std::string* cb = caps[b];
      if (!cb) continue;
      auto cand = earlier_candidates.find(*cb);
      if (cand == earlier_candidates.end()) continue;
      // Earlier actions that some declassifier between them and b descends from.
      std::optional<IndexSet> covered;
      ancestors[b].for_each_common(cand->second, [&](std::size_t a) {
        if (!covered) {
          covered.emplace();
          ancestors[b].for_each_common(declassifiers, [&](std::size_t m) { covered->merge(ancestors[m]); });
        }
        if (covered->contains(a)) return;
        report.violations.push_back({FlowViolationKind::forbidden_sequence,
                                     {actions[a].id, actions[b].id},
                                     std::nullopt,
                                     "forbidden ordering: '" + actions[a].id + "' (" + *caps[a] + ") happens-before '" +
                                         actions[b].id + "' (" + *cb + ")",
                                     "insert a declassifier/sanitizer between them, or break the dependency"});
      });
    }
  }

  report.safe = report.violations.empty();
  return report;
}

FlowGateDecision gate_flow(const FlowReport& report, const FlowGatePolicy& policy) {
  const auto disposition = [&](const FlowViolation& v) {
    return v.kind == FlowViolationKind::sensitive_to_sink ? policy.on_sensitive_to_sink : policy.on_forbidden_sequence;
  };
  return decide<FlowViolation>(report.violations, disposition,
                               {" flow hazard(s) must not run", " flow hazard(s) require human approval before running",
                                "no flow hazards \xE2\x80\x94 may proceed"});
}

}  // namespace infoflow
}  // namespace gax_verify

using gax_json::field;
namespace gv = gax_verify;

GAX_JSON_ENUM(gv::Confidentiality, "Confidentiality", (gv::Confidentiality::public_, "public"),
              (gv::Confidentiality::internal, "internal"), (gv::Confidentiality::secret, "secret"))
GAX_JSON_ENUM(gv::TrustLevel, "TrustLevel", (gv::TrustLevel::trusted, "trusted"),
              (gv::TrustLevel::untrusted, "untrusted"))

GAX_JSON_RECORD(gv::ToolLabels, "ToolLabels", field("capability", &gv::ToolLabels::capability),
                field("confidentiality", &gv::ToolLabels::confidentiality).defaulted(),
                field("trust", &gv::ToolLabels::trust).defaulted(), field("sink", &gv::ToolLabels::sink).defaulted(),
                field("declassifier", &gv::ToolLabels::declassifier).defaulted())

GAX_JSON_RECORD(gv::FlowPolicy, "FlowPolicy", field("min_confidential", &gv::FlowPolicy::min_confidential).defaulted(),
                field("forbidden_sequences", &gv::FlowPolicy::forbidden_sequences).defaulted())

GAX_JSON_ENUM(gv::FlowViolationKind, "FlowViolationKind",
              (gv::FlowViolationKind::sensitive_to_sink, "sensitive_to_sink"),
              (gv::FlowViolationKind::forbidden_sequence, "forbidden_sequence"))

GAX_JSON_RECORD(gv::FlowViolation, "FlowViolation", field("kind", &gv::FlowViolation::kind),
                field("actions", &gv::FlowViolation::actions), field("key", &gv::FlowViolation::key),
                field("explanation", &gv::FlowViolation::explanation),
                field("mitigation", &gv::FlowViolation::mitigation))

GAX_JSON_RECORD(gv::FlowReport, "FlowReport", field("safe", &gv::FlowReport::safe),
                field("violations", &gv::FlowReport::violations))

GAX_JSON_ENUM(gv::FlowAction, "FlowAction", (gv::FlowAction::allow, "allow"),
              (gv::FlowAction::require_approval, "require_approval"), (gv::FlowAction::block, "block"))

GAX_JSON_RECORD(gv::FlowGatePolicy, "FlowGatePolicy",
                field("on_sensitive_to_sink", &gv::FlowGatePolicy::on_sensitive_to_sink).defaulted(),
                field("on_forbidden_sequence", &gv::FlowGatePolicy::on_forbidden_sequence).defaulted())

GAX_JSON_RECORD(gv::FlowGateDecision, "FlowGateDecision", field("action", &gv::FlowGateDecision::action),
                field("blocked", &gv::FlowGateDecision::blocked),
                field("needs_approval", &gv::FlowGateDecision::needs_approval),
                field("reason", &gv::FlowGateDecision::reason))

// A forbidden sequence is the two-element array [before, after].
std::expected<gv::ForbiddenSequence, gax_json::Error> gax_json::Codec<gv::ForbiddenSequence>::read(
    const gax_json::Node& n) {
  if (!n.is_array()) return std::unexpected(gax_json::invalid_type(n, "a tuple of size 2"));
  auto parts = gax_json::Codec<std::vector<std::string>>::read(n);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->size() != 2) return std::unexpected(gax_json::invalid_length(n, parts->size(), "a tuple of size 2"));
  return gv::ForbiddenSequence{(*parts)[0], (*parts)[1]};
}
void gax_json::Codec<gv::ForbiddenSequence>::write(gax_json::Writer& w, const gv::ForbiddenSequence& s) {
  w.begin_array();
  w.string(s.before);
  w.string(s.after);
  w.end_array();
}
void gax_json::Codec<gv::ForbiddenSequence>::write_members(gax_json::Writer& w, const gv::ForbiddenSequence& s) {
  write(w, s);
}
std::string_view gax_json::Codec<gv::ForbiddenSequence>::expecting() { return "a tuple of size 2"; }
