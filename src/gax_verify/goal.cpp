#include "gax_verify/goal.hpp"

#include "gax_json/record.hpp"
#include "gax_verify/internal/json_match.hpp"

namespace gax_verify {
inline namespace goal {
namespace {

GoalVerdict met(std::string reason, bool grounded = true) { return {true, grounded, std::move(reason)}; }
GoalVerdict unmet(std::string reason) { return {false, true, std::move(reason)}; }

GoalVerdict flag(const std::optional<bool>& f, const char* yes, const char* no, const char* absent) {
  if (!f) return unmet(absent);
  return *f ? met(yes) : unmet(no);
}

struct Evaluator {
  const GoalInputs& in;

  GoalVerdict operator()(const AllOfGoal& g) const {
    if (g.conditions.empty()) return met("no conditions (vacuously met)");
    bool grounded = true;
    for (const auto& c : g.conditions) {
      GoalVerdict v = eval(c, in);
      if (!v.met) return v;  // later conditions are not evaluated
      grounded = grounded && v.grounded;
    }
    return met("all " + std::to_string(g.conditions.size()) + " conditions met", grounded);
  }

  GoalVerdict operator()(const AnyOfGoal& g) const {
    if (g.conditions.empty()) return unmet("no conditions (vacuously unmet)");
    std::optional<GoalVerdict> first_met;
    bool grounded = false;
    std::string reasons;
    for (const auto& c : g.conditions) {
      GoalVerdict v = eval(c, in);
      if (v.met) {
        grounded = grounded || v.grounded;
        if (!first_met) first_met = v;
      }
      if (!reasons.empty()) reasons += "; ";
      reasons += v.reason;
    }
    if (first_met) return met(first_met->reason, grounded);
    return unmet("none of " + std::to_string(g.conditions.size()) + " conditions met: " + reasons);
  }

  GoalVerdict operator()(const ToolReceiptsGroundedGoal&) const {
    return flag(in.receipts_grounded, "tool claims are grounded against the receipts",
                "tool claims are NOT grounded \xE2\x80\x94 hallucinated tool use detected",
                "tool-receipt grounding was not gathered");
  }
  GoalVerdict operator()(const PlanAchievedGoal&) const {
    return flag(in.plan_achieved, "plan check reports the goal facts achieved",
                "plan check reports the goal facts are not yet achieved", "plan check was not gathered");
  }
  GoalVerdict operator()(const StateConsistentGoal&) const {
    return flag(in.state_consistent, "shared state is transactionally consistent",
                "shared state is inconsistent (unresolved conflict / drift)", "state consistency was not gathered");
  }

  GoalVerdict operator()(const StatePredicateGoal& g) const {
    auto it = in.state.find(g.key);
    if (it == in.state.end()) return unmet("state key '" + g.key + "' is not present");
    if (json_values_match(it->second, g.equals)) return met("state['" + g.key + "'] == " + gax_json::write(g.equals));
    return unmet("state['" + g.key + "'] is " + gax_json::write(it->second) + ", expected " +
                 gax_json::write(g.equals));
  }

  GoalVerdict operator()(const CommandGoal& g) const {
    auto it = in.command_exits.find(g.id);
    if (it == in.command_exits.end()) return unmet("command check '" + g.id + "' was not run");
    if (it->second == g.expect_exit) return met("command '" + g.id + "' exited " + std::to_string(it->second));
    return unmet("command '" + g.id + "' exited " + std::to_string(it->second) + ", expected " +
                 std::to_string(g.expect_exit));
  }

  GoalVerdict operator()(const ModelJudgeGoal& g) const {
    auto it = in.model_verdicts.find(g.id);
    if (it == in.model_verdicts.end()) return unmet("model judge '" + g.id + "' returned no verdict");
    if (it->second) return met("model judge '" + g.id + "' says met (UNGROUNDED \xE2\x80\x94 transcript-only)", false);
    return unmet("model judge '" + g.id + "' says not yet met");
  }
};

}  // namespace

GoalVerdict eval(const GoalCondition& condition, const GoalInputs& inputs) {
  return std::visit(Evaluator{inputs}, condition.node);
}

GoalVerdict evaluate_goal(const GoalCondition& condition, const GoalInputs& inputs) {
  GoalVerdict v = eval(condition, inputs);
  if (!v.met) v.grounded = true;
  return v;
}

}  // namespace goal
}  // namespace gax_verify

using gax_json::field;
namespace gv = gax_verify;

GAX_JSON_RECORD(gv::AllOfGoal, "AllOfGoal", field("conditions", &gv::AllOfGoal::conditions))
GAX_JSON_RECORD(gv::AnyOfGoal, "AnyOfGoal", field("conditions", &gv::AnyOfGoal::conditions))
GAX_JSON_RECORD(gv::ToolReceiptsGroundedGoal, "ToolReceiptsGroundedGoal")
GAX_JSON_RECORD(gv::PlanAchievedGoal, "PlanAchievedGoal")
GAX_JSON_RECORD(gv::StateConsistentGoal, "StateConsistentGoal")
GAX_JSON_RECORD(gv::StatePredicateGoal, "StatePredicateGoal", field("key", &gv::StatePredicateGoal::key),
                field("equals", &gv::StatePredicateGoal::equals))
GAX_JSON_RECORD(gv::CommandGoal, "CommandGoal", field("id", &gv::CommandGoal::id),
                field("expect_exit", &gv::CommandGoal::expect_exit))
GAX_JSON_RECORD(gv::ModelJudgeGoal, "ModelJudgeGoal", field("id", &gv::ModelJudgeGoal::id))
GAX_JSON_TAGGED(gv::GoalVariant, "GoalCondition", "kind", (gv::AllOfGoal, "all_of"), (gv::AnyOfGoal, "any_of"),
                (gv::ToolReceiptsGroundedGoal, "tool_receipts_grounded"), (gv::PlanAchievedGoal, "plan_achieved"),
                (gv::StateConsistentGoal, "state_consistent"), (gv::StatePredicateGoal, "state_predicate"),
                (gv::CommandGoal, "command"), (gv::ModelJudgeGoal, "model_judge"))

std::expected<gv::GoalCondition, gax_json::Error> gax_json::Codec<gv::GoalCondition>::read(const gax_json::Node& n) {
  auto v = gax_json::Codec<gv::GoalVariant>::read(n);
  if (!v) return std::unexpected(std::move(v.error()));
  return gv::GoalCondition{std::move(*v)};
}
void gax_json::Codec<gv::GoalCondition>::write(gax_json::Writer& w, const gv::GoalCondition& c) {
  gax_json::Codec<gv::GoalVariant>::write(w, c.node);
}
void gax_json::Codec<gv::GoalCondition>::write_members(gax_json::Writer& w, const gv::GoalCondition& c) {
  gax_json::Codec<gv::GoalVariant>::write_members(w, c.node);
}
std::string_view gax_json::Codec<gv::GoalCondition>::expecting() {
  return gax_json::Codec<gv::GoalVariant>::expecting();
}

GAX_JSON_RECORD(gv::GoalInputs, "GoalInputs", field("receipts_grounded", &gv::GoalInputs::receipts_grounded),
                field("plan_achieved", &gv::GoalInputs::plan_achieved),
                field("state_consistent", &gv::GoalInputs::state_consistent),
                field("state", &gv::GoalInputs::state).defaulted(),
                field("command_exits", &gv::GoalInputs::command_exits).defaulted(),
                field("model_verdicts", &gv::GoalInputs::model_verdicts).defaulted())

GAX_JSON_RECORD(gv::GoalVerdict, "GoalVerdict", field("met", &gv::GoalVerdict::met),
                field("grounded", &gv::GoalVerdict::grounded), field("reason", &gv::GoalVerdict::reason))

GAX_JSON_RECORD(gv::GoalEvalRequest, "GoalEvalRequest", field("condition", &gv::GoalEvalRequest::condition),
                field("inputs", &gv::GoalEvalRequest::inputs).defaulted())
