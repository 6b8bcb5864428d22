// The structured verdict on one agent run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_json/value.hpp"

namespace gax_ir {
inline namespace outcome {

enum class OutcomeStatus { success, partial_success, give_up, timeout, failure, done };
enum class EvidenceKind { self_assessment, tool_result, state_change, external_verification, stop_reason, evaluator };

std::string_view to_string(OutcomeStatus s);
std::string_view to_string(EvidenceKind k);

struct Evidence {
  EvidenceKind kind = EvidenceKind::self_assessment;
  std::string description;
  std::optional<gax_json::Value> data;  // written as null when absent
};

struct OutcomeMetrics {
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  double duration_ms = 0.0;
  std::uint32_t retries = 0;
  std::uint32_t actions_succeeded = 0;
  std::uint32_t actions_failed = 0;
};

// The current UTC time; what an outcome read without "timestamp" gets.
gax_base::Timestamp default_outcome_timestamp();

struct AgentOutcome {
  OutcomeStatus status = OutcomeStatus::done;
  std::string summary;
  std::vector<Evidence> evidence;
  OutcomeMetrics metrics;
  gax_base::Timestamp timestamp{};

  // Status give_up, the reason as summary and as one self_assessment evidence, zero metrics, now.
  static AgentOutcome give_up(std::string_view reason);
  // Appends one evidence item; calls chain.
  static AgentOutcome with_evidence(AgentOutcome outcome, Evidence evidence);
};

}  // namespace outcome
}  // namespace gax_ir

GAX_JSON_DECLARE(gax_ir::OutcomeStatus)
GAX_JSON_DECLARE(gax_ir::EvidenceKind)
GAX_JSON_DECLARE(gax_ir::Evidence)
GAX_JSON_DECLARE(gax_ir::OutcomeMetrics)
GAX_JSON_DECLARE(gax_ir::AgentOutcome)
