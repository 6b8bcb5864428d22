// Feasibility of a sequential plan over string facts, by forward simulation of each step's
// preconditions, deletions and additions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_verify {
inline namespace plan_check {

struct PlanStep {
  std::string id;
  std::vector<std::string> preconditions;
  std::vector<std::string> add_effects;
  std::vector<std::string> del_effects;
};

struct PlanCheckRequest {
  std::vector<std::string> initial;
  std::vector<PlanStep> steps;
  std::vector<std::string> goal;
};

enum class PlanDefectKind { unmet_precondition, goal_not_achieved };

struct PlanDefect {
  PlanDefectKind kind = PlanDefectKind::unmet_precondition;
  std::optional<std::string> step;  // absent for goal defects
  std::string fact;
  std::string explanation;
};

struct PlanCheckReport {
  bool valid = true;
  std::vector<PlanDefect> defects;
  std::vector<std::string> final_state;  // sorted, each fact once
};

PlanCheckReport check_plan(const PlanCheckRequest& request);

}  // namespace plan_check
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::PlanStep)
GAX_JSON_DECLARE(gax_verify::PlanCheckRequest)
GAX_JSON_DECLARE(gax_verify::PlanDefectKind)
GAX_JSON_DECLARE(gax_verify::PlanDefect)
GAX_JSON_DECLARE(gax_verify::PlanCheckReport)
