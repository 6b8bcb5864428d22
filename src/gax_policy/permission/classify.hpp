// Risk and reversibility classification of one action, by word lists matched against the texts of
// text.hpp. Anything not recognised as harmless needs more authority or counts as not undoable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_policy/permission/tier.hpp"

namespace gax_policy::permission {

// A caller-supplied rule that can only raise the tier an action requires.
struct ClassifierRule {
  std::string name;
  std::function<bool(const gax_ir::Action&)> matches;  // must be callable from several threads
  PermissionTier tier = PermissionTier::read_only;
};

class RiskClassifier {
 public:
  RiskClassifier() = default;
  explicit RiskClassifier(std::vector<ClassifierRule> rules) : rules_(std::move(rules)) {}

  // Appends a rule; every rule is asked for every action, and a match raises the tier to the
  // rule's own when that is higher.
  void add_rule(ClassifierRule rule) { rules_.push_back(std::move(rule)); }
  const std::vector<ClassifierRule>& rules() const { return rules_; }

  // The tier the action requires. `haystack`, when given, must be action_haystack(action).
  PermissionTier classify_with_haystack(const gax_ir::Action& action,
                                        std::optional<std::string_view> haystack = std::nullopt) const;

 private:
  std::vector<ClassifierRule> rules_;
};

// Whether a segment of the tool name is one of the full-access tool words ("helm_install").
bool tool_name_is_full_access(std::string_view tool_name);

// Whether the action's effect can be undone. `haystack`, when given, must be action_haystack(action).
gax_ir::Reversibility classify_reversibility_with_haystack(const gax_ir::Action& action,
                                                           std::optional<std::string_view> haystack = std::nullopt);

// An absolute path token with its "." and ".." segments resolved lexically, separators kept as
// written ("/tmp/../etc/x" -> "/etc/x"); ".." never climbs above the root.
std::string resolve_dot_segments(std::string_view token);

}  // namespace gax_policy::permission
