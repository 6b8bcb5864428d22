#include "gax_evolution/utility.hpp"

#include <cmath>

#include "gax_evolution/internal/stable_order.hpp"
#include "gax_json/record.hpp"

namespace gax_evolution::inline utility {

namespace {
double clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }
}  // namespace

Candidate with_uniform_prior(const CandidateInput& input) {
  return Candidate{input.id, input.relevance, static_cast<double>(input.success) + 1.0,
                   static_cast<double>(input.fail) + 1.0};
}

std::vector<ScoredCandidate> rank_ucb(const std::vector<Candidate>& candidates, double exploration,
                                      double utility_weight) {
  const double w = clamp01(utility_weight);
  std::vector<ScoredCandidate> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    const double n = c.success + c.fail;
    const double mean = c.success / n;
    const double variance = c.success * c.fail / (n * n * (n + 1.0));
    const double utility = clamp01(mean + exploration * std::sqrt(variance));
    out.push_back({c.id, w * utility + (1.0 - w) * c.relevance, c.relevance, utility});
  }
  // A NaN score compares neither way and so falls through to the id.
  stable_order(out, [](const ScoredCandidate& a, const ScoredCandidate& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.id < b.id;
  });
  return out;
}

}  // namespace gax_evolution::inline utility

namespace ut = gax_evolution::utility;
using gax_json::field;

GAX_JSON_RECORD(ut::CandidateInput, "CandidateInput", field("id", &ut::CandidateInput::id),
                field("relevance", &ut::CandidateInput::relevance),
                field("success", &ut::CandidateInput::success).defaulted(),
                field("fail", &ut::CandidateInput::fail).defaulted())
GAX_JSON_RECORD(ut::ScoredCandidate, "ScoredCandidate", field("id", &ut::ScoredCandidate::id),
                field("score", &ut::ScoredCandidate::score), field("relevance", &ut::ScoredCandidate::relevance),
                field("utility", &ut::ScoredCandidate::utility))
