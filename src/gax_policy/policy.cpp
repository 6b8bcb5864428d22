#include "gax_policy/policy.hpp"

namespace gax_policy {

void PolicyEngine::add_rule(std::string name, std::string description, PolicyCheck check) {
  rules_.push_back(Rule{std::move(name), std::move(description), std::move(check)});
}

std::vector<PolicyViolation> PolicyEngine::check(const gax_ir::Action& action,
                                                 const gax_state::StateStore& state) const {
  std::vector<PolicyViolation> violations;
  for (const Rule& rule : rules_) {
    std::optional<std::string> message;
    try {
      if (!rule.check) throw std::bad_function_call();
      message = rule.check(action, state);
    } catch (...) {
      // The payload is dropped: a rule's failure must not leak into or unwind the pipeline.
      violations.push_back(PolicyViolation{rule.name, action.id, "policy '" + rule.name + "' panicked during check"});
      continue;
    }
    if (message) violations.push_back(PolicyViolation{rule.name, action.id, std::move(*message)});
  }
  return violations;
}

}  // namespace gax_policy
