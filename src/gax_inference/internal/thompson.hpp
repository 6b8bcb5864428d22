// Thompson sampling over route scores: each score is a Beta prior of weight `prior_strength`,
// updated by the model's observed successes and failures; the highest sampled rate wins.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gax_inference/internal/quality.hpp"

namespace gax_inference {

enum class RoutingStrategy : std::uint8_t { SchemaBased, ProfileBased, Exploration, Explicit };
std::string_view to_string(RoutingStrategy s);

// The random source of the routing thread: uniform 64-bit integers (a per-thread generator,
// seeded from the system once per thread; tests seed it).
std::uint64_t thread_random_u64();
void seed_thread_random(std::uint64_t seed);
// Uniform in [0, 1).
double thread_random_unit();

// One Gamma(shape, 1) variate: Marsaglia and Tsang, with the boost for shapes below one.
double sample_gamma(double shape);

struct ThompsonChoice {
  std::string model_id;
  RoutingStrategy strategy = RoutingStrategy::SchemaBased;
};
ThompsonChoice select_with_thompson_sampling(std::uint64_t min_profile_calls,
                                             const std::vector<std::pair<std::string, double>>& scores,
                                             const ProfileMap& profiles, double prior_strength);

}  // namespace gax_inference
