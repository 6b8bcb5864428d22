#include "gax_verify/concurrency.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <unordered_map>
#include <unordered_set>

#include "gax_json/record.hpp"

namespace gax_verify {
inline namespace concurrency {
namespace {

using Set = std::unordered_set<std::string_view>;

Set set_of(const std::vector<std::string>& xs) { return Set(xs.begin(), xs.end()); }

// Entries of `xs` in list order, each once.
std::vector<std::string_view> distinct(const std::vector<std::string>& xs) {
  std::vector<std::string_view> out;
  Set seen;
  for (const auto& x : xs)
    if (seen.insert(x).second) out.push_back(x);
  return out;
}

bool in_window(const AgentOp& i, std::uint64_t stamp) { return i.read_at < stamp && stamp < i.commit_at; }

// Id -> last position bearing it.
std::unordered_map<std::string_view, std::size_t> last_positions(std::span<const AgentOp> ops) {
  std::unordered_map<std::string_view, std::size_t> m;
  for (std::size_t i = 0; i < ops.size(); ++i) m.insert_or_assign(ops[i].id, i);
  return m;
}

bool share(const Set& a, const Set& b) {
  const Set& small = a.size() <= b.size() ? a : b;
  const Set& large = a.size() <= b.size() ? b : a;
  for (auto k : small)
    if (large.contains(k)) return true;
  return false;
}

}  // namespace

ConsistencyLevel level_of(ConcurrencyAnomaly anomaly) {
  switch (anomaly) {
    case ConcurrencyAnomaly::causal_cascade:
      return ConsistencyLevel::l0;
    case ConcurrencyAnomaly::stale_generation:
      return ConsistencyLevel::l1;
    case ConcurrencyAnomaly::phantom_tool:
      return ConsistencyLevel::l2;
    case ConcurrencyAnomaly::tool_effect_reorder:
      return ConsistencyLevel::l3;
  }
  return ConsistencyLevel::l4;
}

std::string_view display_name(ConsistencyLevel level) {
  static constexpr std::string_view names[] = {"L0", "L1", "L2", "L3", "L4"};
  return names[static_cast<int>(level)];
}

std::vector<std::string> read_keys(const AgentOp& op) {
  std::vector<std::string> out = op.read_set;
  for (const auto& t : op.tools_read) out.push_back("tool:" + t);
  return out;
}

std::vector<std::string> write_keys(const AgentOp& op) {
  std::vector<std::string> out = op.write_set;
  for (const auto& t : op.tools_written) out.push_back("tool:" + t);
  return out;
}

std::vector<std::set<std::string>> causal_ancestors(std::span<const AgentOp> ops) {
  const auto pos = last_positions(ops);
  std::vector<std::set<std::string>> anc(ops.size());
  // Whole passes until one inserts nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      for (const auto& d : ops[i].depends_on) {
        if (anc[i].insert(d).second) changed = true;
        auto it = pos.find(d);
        if (it == pos.end() || it->second == i) continue;
        for (const auto& x : anc[it->second])
          if (anc[i].insert(x).second) changed = true;
      }
    }
  }
  return anc;
}

ConcurrencyReport analyze(std::span<const AgentOp> ops) {
  ConcurrencyReport report;
  auto& out = report.anomalies;
  const std::size_t n = ops.size();
  std::vector<Set> writes(n), tools_written(n);
  for (std::size_t i = 0; i < n; ++i) {
    writes[i] = set_of(ops[i].write_set);
    tools_written[i] = set_of(ops[i].tools_written);
  }

  for (std::size_t i = 0; i < n; ++i) {
    const AgentOp& a = ops[i];
    // Keys both read and written by i, in read order.
    std::vector<std::string_view> rw;
    for (auto k : distinct(a.read_set))
      if (writes[i].contains(k)) rw.push_back(k);
    const auto tools = distinct(a.tools_read);
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      const AgentOp& b = ops[j];
      if (!in_window(a, b.commit_at)) continue;
      for (auto k : rw) {
        if (!writes[j].contains(k)) continue;
        out.push_back({ConcurrencyAnomaly::stale_generation,
                       std::string(k),
                       {a.id, b.id},
                       "op '" + a.id + "' read '" + std::string(k) +
                           "', generated, then committed a write based on a value op '" + b.id +
                           "' overwrote in between (lost update)"});
      }
      for (auto t : tools) {
        if (!tools_written[j].contains(t)) continue;
        out.push_back({ConcurrencyAnomaly::phantom_tool,
                       std::string(t),
                       {a.id, b.id},
                       "op '" + a.id + "' consulted tool '" + std::string(t) + "' during generate, but op '" + b.id +
                           "' changed the registry entry mid-window (phantom tool)"});
      }
    }
    for (const auto& d : a.depends_on) {
      auto it = std::find_if(ops.begin(), ops.end(), [&](const AgentOp& o) { return o.id == d; });
      if (it == ops.end() || static_cast<std::size_t>(it - ops.begin()) == i) continue;
      if (it->commit_at > a.commit_at) {
        out.push_back(
            {ConcurrencyAnomaly::causal_cascade,
             d,
             {a.id, d},
             "op '" + a.id + "' causally depends on '" + d + "' but committed before it (causality violated)"});
      }
    }
  }

  const auto anc = causal_ancestors(ops);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const AgentOp& a = ops[i];
      const AgentOp& b = ops[j];
      if (anc[i].contains(b.id) || anc[j].contains(a.id)) continue;
      if (!(a.read_at <= b.commit_at && b.read_at <= a.commit_at)) continue;
      for (auto k : distinct(a.write_set)) {
        if (!writes[j].contains(k)) continue;
        out.push_back(
            {ConcurrencyAnomaly::tool_effect_reorder,
             std::string(k),
             {a.id, b.id},
             "ops '" + a.id + "' and '" + b.id + "' concurrently write '" + std::string(k) +
                 "' with no causal ordering \xE2\x80\x94 their effects land in a nondeterministic order (reorder)"});
      }
    }
  }

  ConsistencyLevel level = ConsistencyLevel::l4;
  for (const auto& f : out) level = std::min(level, level_of(f.anomaly));
  report.level = level;
  report.serializable = is_conflict_serializable(ops);
  return report;
}

std::vector<std::set<std::size_t>> serialization_graph(std::span<const AgentOp> ops) {
  const std::size_t n = ops.size();
  std::vector<std::vector<std::string>> rk(n), wk(n);
  std::vector<Set> reads(n), writes(n);
  for (std::size_t i = 0; i < n; ++i) {
    rk[i] = read_keys(ops[i]);
    wk[i] = write_keys(ops[i]);
    reads[i] = set_of(rk[i]);
    writes[i] = set_of(wk[i]);
  }
  std::vector<std::set<std::size_t>> succ(n);
  const auto pos = last_positions(ops);
  for (std::size_t v = 0; v < n; ++v) {
    for (const auto& d : ops[v].depends_on) {
      auto it = pos.find(d);
      if (it != pos.end() && it->second != v) succ[it->second].insert(v);
    }
  }
  for (std::size_t v = 0; v < n; ++v) {
    for (std::size_t w = 0; w < n; ++w) {
      if (v == w) continue;
      const AgentOp& a = ops[v];
      const AgentOp& b = ops[w];
      if (share(writes[v], writes[w])) {
        bool v_first;
        if (a.commit_at != b.commit_at)
          v_first = a.commit_at < b.commit_at;
        else if (a.id != b.id)
          v_first = a.id < b.id;  // byte-wise; a proper prefix is smaller
        else
          v_first = true;
        if (v_first)
          succ[v].insert(w);
        else
          succ[w].insert(v);
      }
      if (share(reads[w], writes[v])) {
        if (b.read_at < a.commit_at)
          succ[w].insert(v);
        else
          succ[v].insert(w);
      }
    }
  }
  return succ;
}

bool is_conflict_serializable(std::span<const AgentOp> ops) {
  const auto succ = serialization_graph(ops);
  const std::size_t n = succ.size();
  enum : std::uint8_t { unvisited, on_path, finished };
  std::vector<std::uint8_t> mark(n, unvisited);
  using It = std::set<std::size_t>::const_iterator;
  std::vector<std::pair<std::size_t, It>> stack;
  for (std::size_t root = 0; root < n; ++root) {
    if (mark[root] != unvisited) continue;
    mark[root] = on_path;
    stack.emplace_back(root, succ[root].begin());
    while (!stack.empty()) {
      auto& [node, it] = stack.back();
      if (it == succ[node].end()) {
        mark[node] = finished;
        stack.pop_back();
        continue;
      }
      const std::size_t next = *it++;
      if (mark[next] == on_path) return false;
      if (mark[next] == unvisited) {
        mark[next] = on_path;
        stack.emplace_back(next, succ[next].begin());
      }
    }
  }
  return true;
}

ConcurrencyGate gate_concurrency(const ConcurrencyReport& report, const ConcurrencyGatePolicy& policy) {
  ConcurrencyGate gate;
  bool approval = false;
  for (const auto& f : report.anomalies) {
    const ConsistencyLevel level = level_of(f.anomaly);
    Disposition d = level <= policy.abort_at_or_below              ? Disposition::abort
                    : level <= policy.require_approval_at_or_below ? Disposition::require_approval
                                                                   : Disposition::auto_remediate;
    const std::string op0 = f.ops.size() > 0 ? f.ops[0] : std::string();
    const std::string op1 = f.ops.size() > 1 ? f.ops[1] : std::string();
    Remediation rem;
    switch (f.anomaly) {
      case ConcurrencyAnomaly::stale_generation:
        rem = RereadAndRegenerate{op0, f.key};
        break;
      case ConcurrencyAnomaly::phantom_tool:
        rem = PinToolRegistry{op0, f.key};
        break;
      case ConcurrencyAnomaly::causal_cascade:
        rem = EnforceCausalOrder{op0, op1};
        break;
      case ConcurrencyAnomaly::tool_effect_reorder:
        rem = SerializeWriters{f.ops, f.key};
        break;
    }
    if (d == Disposition::abort) gate.abort = true;
    if (d == Disposition::require_approval) approval = true;
    gate.remediations.push_back({f.anomaly, std::move(rem), d});
  }
  gate.safe = report.anomalies.empty() && report.serializable;
  gate.level = report.level;
  gate.requires_approval = !gate.abort && (approval || !report.serializable);
  return gate;
}

gax_json::Value to_ordered_value(const ConcurrencyReport& report) {
  return boost::json::parse(gax_json::to_string(report));
}
gax_json::Value to_ordered_value(const ConcurrencyGate& gate) { return boost::json::parse(gax_json::to_string(gate)); }

}  // namespace concurrency
}  // namespace gax_verify

using gax_json::field;
namespace gv = gax_verify;

GAX_JSON_RECORD(gv::AgentOp, "AgentOp", field("id", &gv::AgentOp::id), field("agent", &gv::AgentOp::agent).defaulted(),
                field("read_set", &gv::AgentOp::read_set).defaulted(),
                field("write_set", &gv::AgentOp::write_set).defaulted(),
                field("tools_read", &gv::AgentOp::tools_read).defaulted(),
                field("tools_written", &gv::AgentOp::tools_written).defaulted(),
                field("depends_on", &gv::AgentOp::depends_on).defaulted(),
                field("read_at", &gv::AgentOp::read_at).defaulted(),
                field("commit_at", &gv::AgentOp::commit_at).defaulted())

GAX_JSON_ENUM(gv::ConcurrencyAnomaly, "ConcurrencyAnomaly",
              (gv::ConcurrencyAnomaly::stale_generation, "stale_generation"),
              (gv::ConcurrencyAnomaly::phantom_tool, "phantom_tool"),
              (gv::ConcurrencyAnomaly::causal_cascade, "causal_cascade"),
              (gv::ConcurrencyAnomaly::tool_effect_reorder, "tool_effect_reorder"))

GAX_JSON_ENUM(gv::ConsistencyLevel, "ConsistencyLevel", (gv::ConsistencyLevel::l0, "l0"),
              (gv::ConsistencyLevel::l1, "l1"), (gv::ConsistencyLevel::l2, "l2"), (gv::ConsistencyLevel::l3, "l3"),
              (gv::ConsistencyLevel::l4, "l4"))

GAX_JSON_RECORD(gv::AnomalyFinding, "AnomalyFinding", field("anomaly", &gv::AnomalyFinding::anomaly),
                field("key", &gv::AnomalyFinding::key), field("ops", &gv::AnomalyFinding::ops),
                field("explanation", &gv::AnomalyFinding::explanation))

GAX_JSON_RECORD(gv::ConcurrencyReport, "ConcurrencyReport", field("level", &gv::ConcurrencyReport::level),
                field("serializable", &gv::ConcurrencyReport::serializable),
                field("anomalies", &gv::ConcurrencyReport::anomalies))

GAX_JSON_RECORD(gv::ConcurrencyGatePolicy, "ConcurrencyGatePolicy",
                field("abort_at_or_below", &gv::ConcurrencyGatePolicy::abort_at_or_below),
                field("require_approval_at_or_below", &gv::ConcurrencyGatePolicy::require_approval_at_or_below))

GAX_JSON_ENUM(gv::Disposition, "Disposition", (gv::Disposition::auto_remediate, "auto_remediate"),
              (gv::Disposition::require_approval, "require_approval"), (gv::Disposition::abort, "abort"))

GAX_JSON_RECORD(gv::RereadAndRegenerate, "RereadAndRegenerate", field("op", &gv::RereadAndRegenerate::op),
                field("key", &gv::RereadAndRegenerate::key))
GAX_JSON_RECORD(gv::PinToolRegistry, "PinToolRegistry", field("op", &gv::PinToolRegistry::op),
                field("tool", &gv::PinToolRegistry::tool))
GAX_JSON_RECORD(gv::EnforceCausalOrder, "EnforceCausalOrder", field("dependent", &gv::EnforceCausalOrder::dependent),
                field("cause", &gv::EnforceCausalOrder::cause))
GAX_JSON_RECORD(gv::SerializeWriters, "SerializeWriters", field("ops", &gv::SerializeWriters::ops),
                field("key", &gv::SerializeWriters::key))
GAX_JSON_TAGGED(gv::Remediation, "Remediation", "kind", (gv::RereadAndRegenerate, "reread_and_regenerate"),
                (gv::PinToolRegistry, "pin_tool_registry"), (gv::EnforceCausalOrder, "enforce_causal_order"),
                (gv::SerializeWriters, "serialize_writers"))

GAX_JSON_RECORD(gv::GatedRemediation, "GatedRemediation", field("anomaly", &gv::GatedRemediation::anomaly),
                field("remediation", &gv::GatedRemediation::remediation),
                field("disposition", &gv::GatedRemediation::disposition))

GAX_JSON_RECORD(gv::ConcurrencyGate, "ConcurrencyGate", field("safe", &gv::ConcurrencyGate::safe),
                field("level", &gv::ConcurrencyGate::level), field("abort", &gv::ConcurrencyGate::abort),
                field("remediations", &gv::ConcurrencyGate::remediations),
                field("requires_approval", &gv::ConcurrencyGate::requires_approval).defaulted())
