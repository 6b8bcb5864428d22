// The commit barrier of an isolated parallel batch: the concurrency analysis
// and gate over the agents' operations, the audit event of the decision, and
// which commits are rejected.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_multi/shared.hpp"
#include "gax_verify/concurrency.hpp"

namespace gax_multi {

class ConcurrencyGuard {
 public:
  static ConcurrencyGuard from_gate(gax_verify::ConcurrencyReport report, gax_verify::ConcurrencyGate gate);
  // Analyses and gates the batch under the control's policy and appends the
  // "admission_gate_decision" event.
  static gax_async::Task<ConcurrencyGuard> guard(const ConcurrencyControl& control,
                                                 std::vector<gax_verify::AgentOp> ops, SharedEventLog log);

  gax_async::Task<void> audit(SharedEventLog log) const;
  // The text rejecting the commit of `op_id`, or none when it may commit.
  std::optional<std::string> rejection_reason(const std::string& op_id) const;
  // "no anomalies", or the anomalies' explanations joined with "; ".
  std::string anomaly_summary() const;
  // "reject", "needs_approval" or "allow".
  std::string decision() const;

  const gax_verify::ConcurrencyReport& report() const { return report_; }
  const gax_verify::ConcurrencyGate& gate() const { return gate_; }
  const std::set<std::string>& blocked() const { return blocked_; }
  bool abort() const { return abort_; }

 private:
  gax_verify::ConcurrencyReport report_;
  gax_verify::ConcurrencyGate gate_;
  std::set<std::string> blocked_;
  bool abort_ = false;
};

}  // namespace gax_multi
