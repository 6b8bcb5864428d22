// A code world model in plan simulation, and the scoring of its predictions against recorded runs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_verify {

using State = gax_ir::ValueMap;

inline namespace cwm {

// What a model predicts an action does to the state, or nothing when it has no answer.
class EffectModel {
 public:
  virtual ~EffectModel() = default;
  virtual std::optional<State> predict(const gax_ir::Action& action) const = 0;
};

struct GatedPrediction {
  State effects;
  double accuracy = 0.0;
};

// Per-action predictions, each trusted only when its shown accuracy reaches the gate.
class GatedEffectModel final : public EffectModel {
 public:
  GatedEffectModel(std::map<std::string, GatedPrediction> predictions, double min_accuracy)
      : predictions_(std::move(predictions)), min_accuracy_(min_accuracy) {}
  std::optional<State> predict(const gax_ir::Action& action) const override;

 private:
  std::map<std::string, GatedPrediction> predictions_;
  double min_accuracy_;
};

// Plays every action in dependency-level order (no precondition checks): a state_write's own key
// first, then the model's prediction when it has one, else the declared effects.
State simulate_with_model(const gax_ir::ActionProposal& proposal, const State* initial_state, const EffectModel& model);

struct Transition {
  State state_before;
  gax_json::Value action;
  State state_after;
};

// A predicted post-state, or the error text the model raised.
struct PredictedOutcome {
  std::optional<State> predicted;
  std::string error;
};

// An object without "error" is a predicted state; with it, an error (its text when a string, else
// "error"); any other value is the error "prediction is not an object: {value}".
PredictedOutcome predicted_outcome_from_json(const gax_json::Value& value);

struct Failure {
  std::uint64_t index = 0;
  gax_json::Value action;
  State expected;
  std::optional<State> predicted;
  std::optional<std::string> error;
};

struct ScoreReport {
  std::uint64_t total = 0;
  std::uint64_t correct = 0;
  std::uint64_t errored = 0;
  double accuracy = 0.0;
  std::vector<Failure> failures;
};

// Fails only when the lists differ in length.
std::expected<ScoreReport, std::string> score_predictions(const std::vector<Transition>& transitions,
                                                          const std::vector<PredictedOutcome>& predictions);

// Numbers compare by their 64-bit float values at every depth; objects and states ignore order.
bool values_equal(const gax_json::Value& a, const gax_json::Value& b);
bool states_equal(const State& a, const State& b);

}  // namespace cwm
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::GatedPrediction)
GAX_JSON_DECLARE(gax_verify::Transition)
GAX_JSON_DECLARE(gax_verify::Failure)
GAX_JSON_DECLARE(gax_verify::ScoreReport)
