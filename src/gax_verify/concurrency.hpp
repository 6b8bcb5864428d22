// Anomalies of a batch of operations that parallel agents ran on shared state, the consistency level
// the batch achieved, whether it is conflict-serialisable, and the gate that turns such a report into
// remediations with dispositions.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_verify {
inline namespace concurrency {

struct AgentOp {
  std::string id;
  std::string agent;
  std::vector<std::string> read_set;
  std::vector<std::string> write_set;
  std::vector<std::string> tools_read;
  std::vector<std::string> tools_written;
  std::vector<std::string> depends_on;
  std::uint64_t read_at = 0;
  std::uint64_t commit_at = 0;
};

enum class ConcurrencyAnomaly { stale_generation, phantom_tool, causal_cascade, tool_effect_reorder };

// Ordered weakest to strongest.
enum class ConsistencyLevel { l0, l1, l2, l3, l4 };

// The level an anomaly pulls a batch down to.
ConsistencyLevel level_of(ConcurrencyAnomaly anomaly);
// "L0" .. "L4".
std::string_view display_name(ConsistencyLevel level);

struct AnomalyFinding {
  ConcurrencyAnomaly anomaly = ConcurrencyAnomaly::stale_generation;
  std::string key;
  std::vector<std::string> ops;  // the operation the finding is about, then the other one
  std::string explanation;
};

// JSON keys in the order "level", "serializable", "anomalies".
struct ConcurrencyReport {
  std::vector<AnomalyFinding> anomalies;
  bool serializable = true;
  ConsistencyLevel level = ConsistencyLevel::l4;
};

ConcurrencyReport analyze(std::span<const AgentOp> ops);
bool is_conflict_serializable(std::span<const AgentOp> ops);

// read_set, then "tool:" + each of tools_read; write_keys likewise over write_set and tools_written.
std::vector<std::string> read_keys(const AgentOp& op);
std::vector<std::string> write_keys(const AgentOp& op);
// For each operation, the ids it transitively depends on (unknown ids kept, not expanded).
std::vector<std::set<std::string>> causal_ancestors(std::span<const AgentOp> ops);
// Successors per operation position in the precedence graph.
std::vector<std::set<std::size_t>> serialization_graph(std::span<const AgentOp> ops);

// ----- Gate ----------------------------------------------------------------------------------------

struct ConcurrencyGatePolicy {
  ConsistencyLevel abort_at_or_below = ConsistencyLevel::l0;
  ConsistencyLevel require_approval_at_or_below = ConsistencyLevel::l1;
};

enum class Disposition { auto_remediate, require_approval, abort };

struct RereadAndRegenerate {
  std::string op;
  std::string key;
};
struct PinToolRegistry {
  std::string op;
  std::string tool;
};
struct EnforceCausalOrder {
  std::string dependent;
  std::string cause;
};
struct SerializeWriters {
  std::vector<std::string> ops;
  std::string key;
};
// Tagged in JSON by "kind".
using Remediation = std::variant<RereadAndRegenerate, PinToolRegistry, EnforceCausalOrder, SerializeWriters>;

struct GatedRemediation {
  ConcurrencyAnomaly anomaly = ConcurrencyAnomaly::stale_generation;
  Remediation remediation;
  Disposition disposition = Disposition::auto_remediate;
};

struct ConcurrencyGate {
  bool safe = true;  // no findings and a serialisable batch
  ConsistencyLevel level = ConsistencyLevel::l4;
  bool abort = false;
  std::vector<GatedRemediation> remediations;
  // Not aborted, but a human must approve the batch: a finding needs approval, or the batch is not
  // serialisable (write skew and the like leave no finding to remediate yet still need a ruling).
  bool requires_approval = false;
};

ConcurrencyGate gate_concurrency(const ConcurrencyReport& report, const ConcurrencyGatePolicy& policy);

// In-memory JSON values whose object members keep the written key order.
gax_json::Value to_ordered_value(const ConcurrencyReport& report);
gax_json::Value to_ordered_value(const ConcurrencyGate& gate);

}  // namespace concurrency
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::AgentOp)
GAX_JSON_DECLARE(gax_verify::ConcurrencyAnomaly)
GAX_JSON_DECLARE(gax_verify::ConsistencyLevel)
GAX_JSON_DECLARE(gax_verify::AnomalyFinding)
GAX_JSON_DECLARE(gax_verify::ConcurrencyReport)
GAX_JSON_DECLARE(gax_verify::ConcurrencyGatePolicy)
GAX_JSON_DECLARE(gax_verify::Disposition)
GAX_JSON_DECLARE(gax_verify::RereadAndRegenerate)
GAX_JSON_DECLARE(gax_verify::PinToolRegistry)
GAX_JSON_DECLARE(gax_verify::EnforceCausalOrder)
GAX_JSON_DECLARE(gax_verify::SerializeWriters)
GAX_JSON_DECLARE(gax_verify::Remediation)
GAX_JSON_DECLARE(gax_verify::GatedRemediation)
GAX_JSON_DECLARE(gax_verify::ConcurrencyGate)
