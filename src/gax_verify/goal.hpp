// Deterministic goal evaluation over gathered evidence. A goal is a tree of all_of/any_of over
// leaves; a goal met only on a model's say-so is reported as not grounded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_verify {
inline namespace goal {

struct GoalCondition;

struct AllOfGoal {
  std::vector<GoalCondition> conditions;
};
struct AnyOfGoal {
  std::vector<GoalCondition> conditions;
};
struct ToolReceiptsGroundedGoal {};
struct PlanAchievedGoal {};
struct StateConsistentGoal {};
struct StatePredicateGoal {
  std::string key;
  gax_json::Value equals;
};
struct CommandGoal {
  std::string id;
  std::int32_t expect_exit = 0;
};
struct ModelJudgeGoal {
  std::string id;
};

using GoalVariant = std::variant<AllOfGoal, AnyOfGoal, ToolReceiptsGroundedGoal, PlanAchievedGoal, StateConsistentGoal,
                                 StatePredicateGoal, CommandGoal, ModelJudgeGoal>;

// JSON: an object whose "kind" names the variant, with the variant's members beside it.
struct GoalCondition {
  GoalVariant node;
};

// The gathered evidence; an absent member was not gathered.
struct GoalInputs {
  std::optional<bool> receipts_grounded;
  std::optional<bool> plan_achieved;
  std::optional<bool> state_consistent;
  std::map<std::string, gax_json::Value> state;
  std::map<std::string, std::int32_t> command_exits;
  std::map<std::string, bool> model_verdicts;
};

struct GoalVerdict {
  bool met = false;
  bool grounded = true;  // false only when met on a model judge's say-so
  std::string reason;
};

struct GoalEvalRequest {
  GoalCondition condition;
  GoalInputs inputs;
};

// The recursive evaluator; a verdict that is not met is always grounded.
GoalVerdict eval(const GoalCondition& condition, const GoalInputs& inputs);
GoalVerdict evaluate_goal(const GoalCondition& condition, const GoalInputs& inputs);

}  // namespace goal
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::AllOfGoal)
GAX_JSON_DECLARE(gax_verify::AnyOfGoal)
GAX_JSON_DECLARE(gax_verify::ToolReceiptsGroundedGoal)
GAX_JSON_DECLARE(gax_verify::PlanAchievedGoal)
GAX_JSON_DECLARE(gax_verify::StateConsistentGoal)
GAX_JSON_DECLARE(gax_verify::StatePredicateGoal)
GAX_JSON_DECLARE(gax_verify::CommandGoal)
GAX_JSON_DECLARE(gax_verify::ModelJudgeGoal)
GAX_JSON_DECLARE(gax_verify::GoalVariant)
GAX_JSON_DECLARE(gax_verify::GoalCondition)
GAX_JSON_DECLARE(gax_verify::GoalInputs)
GAX_JSON_DECLARE(gax_verify::GoalVerdict)
GAX_JSON_DECLARE(gax_verify::GoalEvalRequest)
