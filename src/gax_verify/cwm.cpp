#include "gax_verify/cwm.hpp"

#include "gax_ir/dag.hpp"
#include "gax_json/record.hpp"
#include "gax_verify/internal/json_match.hpp"
#include "gax_verify/verify.hpp"

namespace gax_verify {
inline namespace cwm {

std::optional<State> GatedEffectModel::predict(const gax_ir::Action& action) const {
  auto it = predictions_.find(action.id);
  if (it == predictions_.end()) return std::nullopt;
  // A threshold that is not a number compares false and trusts nothing.
  if (it->second.accuracy >= min_accuracy_) return it->second.effects;
  return std::nullopt;
}

State simulate_with_model(const gax_ir::ActionProposal& proposal, const State* initial_state,
                          const EffectModel& model) {
  StaticState state = initial_state ? StaticState(*initial_state) : StaticState();
  const auto& actions = proposal.actions;
  for (const auto& level : gax_ir::build_dag(actions)) {
    for (std::size_t i : level) {
      const gax_ir::Action& a = actions[i];
      auto prediction = model.predict(a);
      if (a.type == gax_ir::ActionType::state_write) {
        auto k = a.parameters.find("key");
        if (k != a.parameters.end() && k->second.is_string()) {
          auto v = a.parameters.find("value");
          state.set(std::string(k->second.get_string()), v == a.parameters.end() ? gax_json::Value() : v->second);
        }
      }
      if (prediction) {
        for (auto& [k, v] : *prediction) state.set(k, std::move(v));
      } else {
        apply_action_effects(a, state);
      }
    }
  }
  return state.to_state();
}

PredictedOutcome predicted_outcome_from_json(const gax_json::Value& value) {
  if (!value.is_object()) return {std::nullopt, "prediction is not an object: " + gax_json::write(value)};
  const auto& obj = value.get_object();
  if (auto e = obj.find("error"); e != obj.end())
    return {std::nullopt, e->value().is_string() ? std::string(e->value().get_string()) : std::string("error")};
  State s;
  for (const auto& kv : obj) s.insert_or_assign(std::string(kv.key()), kv.value());
  return {std::move(s), {}};
}

bool values_equal(const gax_json::Value& a, const gax_json::Value& b) {
  return gax_json::equal(
      a, b, [](const gax_json::Value& x, const gax_json::Value& y) { return number_as_f64(x) == number_as_f64(y); });
}

bool states_equal(const State& a, const State& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !values_equal(v, it->second)) return false;
  }
  return true;
}

std::expected<ScoreReport, std::string> score_predictions(const std::vector<Transition>& transitions,
                                                          const std::vector<PredictedOutcome>& predictions) {
  if (transitions.size() != predictions.size())
    return std::unexpected("transitions (" + std::to_string(transitions.size()) + ") and predictions (" +
                           std::to_string(predictions.size()) + ") differ in length");
  ScoreReport r;
  r.total = transitions.size();
  for (std::size_t i = 0; i < transitions.size(); ++i) {
    const Transition& t = transitions[i];
    const PredictedOutcome& p = predictions[i];
    if (p.predicted) {
      if (states_equal(*p.predicted, t.state_after)) {
        ++r.correct;
        continue;
      }
      r.failures.push_back({i, t.action, t.state_after, p.predicted, std::nullopt});
    } else {
      ++r.errored;
      r.failures.push_back({i, t.action, t.state_after, std::nullopt, p.error});
    }
  }
  r.accuracy = r.total == 0 ? 0.0 : static_cast<double>(r.correct) / static_cast<double>(r.total);
  return r;
}

}  // namespace cwm
}  // namespace gax_verify

using gax_json::field;
namespace gv = gax_verify;

GAX_JSON_RECORD(gv::GatedPrediction, "GatedPrediction", field("effects", &gv::GatedPrediction::effects),
                field("accuracy", &gv::GatedPrediction::accuracy))

GAX_JSON_RECORD(gv::Transition, "Transition", field("state_before", &gv::Transition::state_before),
                field("action", &gv::Transition::action), field("state_after", &gv::Transition::state_after))

GAX_JSON_RECORD(gv::Failure, "Failure", field("index", &gv::Failure::index), field("action", &gv::Failure::action),
                field("expected", &gv::Failure::expected), field("predicted", &gv::Failure::predicted),
                field("error", &gv::Failure::error))

GAX_JSON_RECORD(gv::ScoreReport, "ScoreReport", field("total", &gv::ScoreReport::total),
                field("correct", &gv::ScoreReport::correct), field("errored", &gv::ScoreReport::errored),
                field("accuracy", &gv::ScoreReport::accuracy), field("failures", &gv::ScoreReport::failures))
