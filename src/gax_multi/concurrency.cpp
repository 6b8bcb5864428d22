#include "gax_multi/internal/concurrency.hpp"

#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event_log.hpp"

#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_multi {

namespace gv = gax_verify;

namespace {

// The value of a record with its keys in declared order.
template <class T>
gax_json::Value ordered(const T& v) {
  return gax_json::parse_in_order(gax_json::to_string(v));
}

// The operation a remediation names: its op, the dependent of a causal
// order, the first writer of a serialisation.
std::optional<std::string> named_op(const gv::Remediation& r) {
  if (const auto* x = std::get_if<gv::RereadAndRegenerate>(&r)) return x->op;
  if (const auto* x = std::get_if<gv::PinToolRegistry>(&r)) return x->op;
  if (const auto* x = std::get_if<gv::EnforceCausalOrder>(&r)) return x->dependent;
  const auto& s = std::get<gv::SerializeWriters>(r);
  if (s.ops.empty()) return std::nullopt;
  return s.ops.front();
}

}  // namespace

ConcurrencyGuard ConcurrencyGuard::from_gate(gv::ConcurrencyReport report, gv::ConcurrencyGate gate) {
  ConcurrencyGuard g;
  for (const auto& rem : gate.remediations) {
    switch (rem.disposition) {
      case gv::Disposition::auto_remediate: break;
      case gv::Disposition::require_approval:
        if (auto op = named_op(rem.remediation)) g.blocked_.insert(*op);
        break;
      case gv::Disposition::abort: g.abort_ = true; break;
    }
  }
  g.report_ = std::move(report);
  g.gate_ = std::move(gate);
  return g;
}

gax_async::Task<ConcurrencyGuard> ConcurrencyGuard::guard(const ConcurrencyControl& control,
                                                          std::vector<gv::AgentOp> ops, SharedEventLog log) {
  auto report = gv::analyze(ops);
  auto gate = gv::gate_concurrency(report, control.policy);
  auto g = from_gate(std::move(report), std::move(gate));
  co_await g.audit(std::move(log));
  co_return g;
}

std::string ConcurrencyGuard::decision() const {
  if (abort_) return "reject";
  if (!blocked_.empty()) return "needs_approval";
  return "allow";
}

std::string ConcurrencyGuard::anomaly_summary() const {
  if (report_.anomalies.empty()) return "no anomalies";
  std::string out;
  for (const auto& a : report_.anomalies) {
    if (!out.empty()) out += "; ";
    out += a.explanation;
  }
  return out;
}

std::optional<std::string> ConcurrencyGuard::rejection_reason(const std::string& op_id) const {
  if (abort_) {
    return "concurrency gate aborted the batch at consistency level " + std::string(gv::display_name(report_.level)) +
           ": " + anomaly_summary();
  }
  if (blocked_.contains(op_id)) {
    return "concurrency gate rejected this commit (lost-update/stale generation) \u2014 " + anomaly_summary();
  }
  return std::nullopt;
}

gax_async::Task<void> ConcurrencyGuard::audit(SharedEventLog log) const {
  gax_eventlog::EventData data;
  data["gate"] = "concurrency";
  data["phase"] = "commit_barrier";
  data["decision"] = gax_json::Value(decision());
  data["level"] = ordered(report_.level);
  data["abort"] = abort_;
  if (!report_.anomalies.empty()) {
    data["reason"] = gax_json::Value(anomaly_summary());
    data["anomalies"] = ordered(report_.anomalies);
  }
  if (!blocked_.empty()) {
    gax_json::Array ids;
    for (const auto& id : blocked_) ids.emplace_back(id);  // std::set: byte order
    data["blocked"] = std::move(ids);
  }
  if (!gate_.remediations.empty()) data["remediations"] = ordered(gate_.remediations);
  auto guard = co_await log->lock.lock();
  log->value.append(gax_eventlog::EventKind::admission_gate_decision, std::nullopt, std::nullopt, std::move(data));
}

}  // namespace gax_multi
