// The router's notion of model quality: a catalogue estimate anchored on the best frontier scores
// of the built-in catalogue, blended with the quality the outcome tracker observed.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "gax_inference/internal/outcome.hpp"
#include "gax_inference/schema.hpp"

namespace gax_inference {

// Benchmark name -> the best score any row reports for it, kept only for benchmarks that some
// frontier-tagged row carries.
std::map<std::string, double> compute_frontier_refs(const std::vector<ModelSchema>& rows);
// Built once from the built-in catalogue.
const std::map<std::string, double>& benchmark_frontier_refs();

double normalized_benchmark_quality(const ModelSchema& row, const BenchmarkScore& b,
                                    const std::map<std::string, double>& refs);
double schema_quality_estimate(const ModelSchema& row, const std::map<std::string, double>& refs);
inline double schema_quality_estimate(const ModelSchema& row) {
  return schema_quality_estimate(row, benchmark_frontier_refs());
}

using ProfileMap = std::unordered_map<std::string, ModelProfile>;
// The estimate moved toward the observed quality by n / (n + 4), n = 2 * observations + prior.
double reliability(const ModelSchema& row, InferenceTask task, const ProfileMap& profiles);

// A curated remote row of a frontier provider, OpenRouter, or the maker's managed gateway (a
// well-formed alias row, `openrouter::is_managed_gateway_schema`), that is not a speech model.
bool is_trusted_quality_remote(const ModelSchema& row);

}  // namespace gax_inference
