#include "gax_verify/plan_check.hpp"

#include <set>

#include "gax_json/record.hpp"

namespace gax_verify {
inline namespace plan_check {

PlanCheckReport check_plan(const PlanCheckRequest& request) {
  PlanCheckReport report;
  std::set<std::string> facts(request.initial.begin(), request.initial.end());
  for (const PlanStep& step : request.steps) {
    // Tested against the facts before the step: a step never satisfies its own preconditions.
    for (const auto& p : step.preconditions) {
      if (facts.contains(p)) continue;
      report.defects.push_back(
          {PlanDefectKind::unmet_precondition, step.id, p,
           "step '" + step.id + "' requires '" + p + "', which is not established by the preceding steps"});
    }
    for (const auto& d : step.del_effects) facts.erase(d);
    for (const auto& a : step.add_effects) facts.insert(a);
  }
  for (const auto& g : request.goal) {
    if (facts.contains(g)) continue;
    report.defects.push_back({PlanDefectKind::goal_not_achieved, std::nullopt, g,
                              "goal fact '" + g + "' does not hold after the plan finishes"});
  }
  report.valid = report.defects.empty();
  report.final_state.assign(facts.begin(), facts.end());
  return report;
}

}  // namespace plan_check
}  // namespace gax_verify

using gax_json::field;
using gax_verify::PlanStep;

GAX_JSON_RECORD(gax_verify::PlanStep, "PlanStep", field("id", &PlanStep::id),
                field("preconditions", &PlanStep::preconditions).defaulted(),
                field("add_effects", &PlanStep::add_effects).defaulted(),
                field("del_effects", &PlanStep::del_effects).defaulted())

GAX_JSON_RECORD(gax_verify::PlanCheckRequest, "PlanCheckRequest",
                field("initial", &gax_verify::PlanCheckRequest::initial).defaulted(),
                field("steps", &gax_verify::PlanCheckRequest::steps).defaulted(),
                field("goal", &gax_verify::PlanCheckRequest::goal).defaulted())

GAX_JSON_ENUM(gax_verify::PlanDefectKind, "PlanDefectKind",
              (gax_verify::PlanDefectKind::unmet_precondition, "unmet_precondition"),
              (gax_verify::PlanDefectKind::goal_not_achieved, "goal_not_achieved"))

GAX_JSON_RECORD(gax_verify::PlanDefect, "PlanDefect", field("kind", &gax_verify::PlanDefect::kind),
                field("step", &gax_verify::PlanDefect::step), field("fact", &gax_verify::PlanDefect::fact),
                field("explanation", &gax_verify::PlanDefect::explanation))

GAX_JSON_RECORD(gax_verify::PlanCheckReport, "PlanCheckReport", field("valid", &gax_verify::PlanCheckReport::valid),
                field("defects", &gax_verify::PlanCheckReport::defects),
                field("final_state", &gax_verify::PlanCheckReport::final_state))
