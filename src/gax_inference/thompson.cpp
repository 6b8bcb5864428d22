#include "gax_inference/internal/thompson.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace gax_inference {

std::string_view to_string(RoutingStrategy s) {
  switch (s) {
    case RoutingStrategy::SchemaBased: return "SchemaBased";
    case RoutingStrategy::ProfileBased: return "ProfileBased";
    case RoutingStrategy::Exploration: return "Exploration";
    case RoutingStrategy::Explicit: return "Explicit";
  }
  return {};
}

namespace {
std::mt19937_64& generator() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}
}  // namespace

std::uint64_t thread_random_u64() { return generator()(); }
void seed_thread_random(std::uint64_t seed) { generator().seed(seed); }
double thread_random_unit() { return static_cast<double>(thread_random_u64() >> 11) * 0x1.0p-53; }

double sample_gamma(double shape) {
  if (shape < 1.0) {
    const double u = thread_random_unit();
    const double g = sample_gamma(shape + 1.0);
    return g * std::pow(u, 1.0 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  while (true) {
    const double u1 = thread_random_unit();
    const double u2 = thread_random_unit();
    const double x = std::sqrt(-2.0 * std::log(std::max(u1, 1e-300))) * std::cos(2.0 * std::numbers::pi * u2);
    double v = 1.0 + c * x;
    if (v <= 0) continue;
    v = v * v * v;
    const double u = thread_random_unit();
    if (u < 1.0 - 0.0331 * x * x * x * x) return d * v;
    if (std::log(u) < x * x / 2.0 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

ThompsonChoice select_with_thompson_sampling(std::uint64_t min_profile_calls,
                                             const std::vector<std::pair<std::string, double>>& scores,
                                             const ProfileMap& profiles, double prior_strength) {
  if (scores.empty()) return {};
  double best = -std::numeric_limits<double>::infinity();
  ThompsonChoice choice{scores.front().first, RoutingStrategy::SchemaBased};
  for (const auto& [id, score] : scores) {
    const double s = std::clamp(score, 0.0, 1.0);
    auto it = profiles.find(id);
    const ModelProfile* p = it == profiles.end() ? nullptr : &it->second;
    const double successes = p ? static_cast<double>(p->success_count) : 0.0;
    const double failures = p ? static_cast<double>(p->fail_count) : 0.0;
    const double alpha = std::max(prior_strength * s + successes, 0.01);
    const double beta = std::max(prior_strength * (1.0 - s) + failures, 0.01);
    const double a = sample_gamma(alpha);
    const double b = sample_gamma(beta);
    const double theta = a + b == 0.0 ? 0.5 : a / (a + b);
    if (theta > best) {
      best = theta;
      RoutingStrategy strategy = RoutingStrategy::SchemaBased;
      if (p && p->total_calls >= min_profile_calls && p->total_calls > 0)
        strategy = RoutingStrategy::ProfileBased;
      else if (p && p->total_calls > 0)
        strategy = RoutingStrategy::Exploration;
      choice = ThompsonChoice{id, strategy};
    }
  }
  return choice;
}

}  // namespace gax_inference
