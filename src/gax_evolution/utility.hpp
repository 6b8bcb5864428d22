// Utility ranking: retrieval candidates ordered by relevance blended with an upper confidence
// bound on their observed success rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_evolution::inline utility {

// `success` and `fail` are Beta pseudo-counts (prior included).
struct Candidate {
  std::string id;
  double relevance = 0.0;
  double success = 0.0;
  double fail = 0.0;
};

// The JSON entry's input: raw counts, to which a uniform prior (one each) is added.
struct CandidateInput {
  std::string id;
  double relevance = 0.0;
  std::uint64_t success = 0;
  std::uint64_t fail = 0;
};

struct ScoredCandidate {
  std::string id;
  double score = 0.0;
  double relevance = 0.0;
  double utility = 0.0;  // the clamped upper bound
};

// Counts plus one each.
Candidate with_uniform_prior(const CandidateInput& input);

// Highest score first; equal scores by id (bytes); stable otherwise.
std::vector<ScoredCandidate> rank_ucb(const std::vector<Candidate>& candidates, double exploration,
                                      double utility_weight);

}  // namespace gax_evolution::inline utility

GAX_JSON_DECLARE(gax_evolution::utility::CandidateInput)
GAX_JSON_DECLARE(gax_evolution::utility::ScoredCandidate)
