// The error of the workflow engine's operations: a closed set of cases, each
// with a fixed display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "gax_multi/runner.hpp"

namespace gax_workflow {

struct WorkflowError {
  enum class Kind : std::uint8_t {
    stage_failed,
    edge_condition_unsatisfied,
    compensation_failed,
    verification_failed,
    stage_not_found,
    no_start_stage,
    agent,
    cycle_limit,
    stage_timeout,
    invalid_resume,
    invalid_approval_input,
    approval_in_sub_workflow,
  };
  Kind kind = Kind::stage_failed;
  std::string a;             // the stage, step kind, edge source, reason or id the case carries first
  std::string b;             // the second text, where the case has one
  std::uint64_t number = 0;  // the cycle limit or the timeout in milliseconds
  std::optional<gax_multi::MultiError> agent_error;

  static WorkflowError mk(Kind k, std::string a = {}, std::string b = {}, std::uint64_t n = 0) {
    WorkflowError w;
    w.kind = k;
    w.a = std::move(a);
    w.b = std::move(b);
    w.number = n;
    return w;
  }

  static WorkflowError stage_failed(std::string stage, std::string reason) {
    return mk(Kind::stage_failed, std::move(stage), std::move(reason));
  }
  static WorkflowError edge_condition_unsatisfied(std::string from, std::string to) {
    return mk(Kind::edge_condition_unsatisfied, std::move(from), std::move(to));
  }
  static WorkflowError compensation_failed(std::string stage, std::string reason) {
    return mk(Kind::compensation_failed, std::move(stage), std::move(reason));
  }
  static WorkflowError verification_failed(std::string reason) {
    return mk(Kind::verification_failed, std::move(reason));
  }
  static WorkflowError stage_not_found(std::string id) { return mk(Kind::stage_not_found, std::move(id)); }
  static WorkflowError no_start_stage() { return mk(Kind::no_start_stage); }
  static WorkflowError agent(gax_multi::MultiError e) {
    WorkflowError w = mk(Kind::agent);
    w.agent_error = std::move(e);
    return w;
  }
  static WorkflowError cycle_limit(std::uint32_t limit) { return mk(Kind::cycle_limit, {}, {}, limit); }
  static WorkflowError stage_timeout(std::string stage, std::uint64_t ms) {
    return mk(Kind::stage_timeout, std::move(stage), {}, ms);
  }
  static WorkflowError invalid_resume(std::string reason) { return mk(Kind::invalid_resume, std::move(reason)); }
  static WorkflowError invalid_approval_input(std::string reason) {
    return mk(Kind::invalid_approval_input, std::move(reason));
  }
  static WorkflowError approval_in_sub_workflow(std::string workflow_id) {
    return mk(Kind::approval_in_sub_workflow, std::move(workflow_id));
  }

  std::string display() const {
    switch (kind) {
      case Kind::stage_failed: return "stage '" + a + "' failed: " + b;
      case Kind::edge_condition_unsatisfied: return "edge condition unsatisfied: " + a + " -> " + b;
      case Kind::compensation_failed: return "compensation failed at stage '" + a + "': " + b;
      case Kind::verification_failed: return "workflow verification failed: " + a;
      case Kind::stage_not_found: return "stage not found: '" + a + "'";
      case Kind::no_start_stage: return "no start stage defined";
      case Kind::agent: return "agent error: " + (agent_error ? agent_error->display() : std::string());
      case Kind::cycle_limit: return "cycle limit reached after " + std::to_string(number) + " iterations";
      case Kind::stage_timeout: return "stage '" + a + "' timed out after " + std::to_string(number) + "ms";
      case Kind::invalid_resume: return "invalid resume: " + a;
      case Kind::invalid_approval_input: return "invalid approval input: " + a;
      case Kind::approval_in_sub_workflow:
        return "approval gates inside sub-workflows are not yet supported (stage '" + a + "')";
    }
    return a;
  }
};

}  // namespace gax_workflow
