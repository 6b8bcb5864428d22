// The policy engine: an ordered list of named rules, each a check of one action against the shared
// state store. An engine without rules accepts every action.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gax_ir/actions.hpp"

namespace gax_state {
class StateStore;
}

namespace gax_policy {

// Nothing when the action passes; a message (possibly empty) when it violates the rule. Called
// from several threads at once.
using PolicyCheck = std::function<std::optional<std::string>(const gax_ir::Action&, const gax_state::StateStore&)>;

// One failed rule. The pipeline reports it as "policy '{rule}': {message}".
struct PolicyViolation {
  std::string rule;
  std::string action_id;
  std::string message;
};

class PolicyEngine {
 public:
  PolicyEngine() = default;

  // Appends a rule at the end of the list.
  void add_rule(std::string name, std::string description, PolicyCheck check);

  // Every rule, in order, even after an earlier one failed. A rule that throws becomes the
  // violation "policy '{name}' panicked during check" and does not stop the others.
  std::vector<PolicyViolation> check(const gax_ir::Action& action, const gax_state::StateStore& state) const;

  std::size_t rule_count() const { return rules_.size(); }

 private:
  struct Rule {
    std::string name;
    std::string description;
    PolicyCheck check;
  };
  std::vector<Rule> rules_;
};

}  // namespace gax_policy
