#include "gax_gguf/sample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "gax_base/random.hpp"

namespace gax_gguf {

float rand_f32() {
  // One draw of the system's strong generator per sampled token: no state here to seed or guard.
  std::uint8_t b[4];
  gax_base::fill_random(b);
  const std::uint32_t u =
      std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  return static_cast<float>(u >> 8) * 0x1.0p-24f;
}

std::uint32_t sample_token(std::span<const float> logits, const SamplingParams& params,
                           const std::function<float()>& uniform) {
  const std::size_t n = logits.size();
  if (n == 0) return 0;
  if (params.temperature <= 0.0) {
    // Greedy: the first of the largest logits.
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (logits[i] > logits[best]) best = i;
    }
    return static_cast<std::uint32_t>(best);
  }
  std::vector<float> l(n);
  const auto temp = static_cast<float>(params.temperature);
  for (std::size_t i = 0; i < n; ++i) l[i] = logits[i] / temp;
  auto larger_first = [](const std::vector<float>& v) {
    std::vector<std::size_t> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    // A NaN compares as equal to everything, so it keeps its place among its neighbours.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });
    return order;
  };
  if (params.top_k != 0 && params.top_k < n) {
    // Exactly k candidates survive, ties at the border broken by the lower index.
    const auto order = larger_first(l);
    for (std::size_t r = params.top_k; r < n; ++r) l[order[r]] = -std::numeric_limits<float>::infinity();
  }
  float m = -std::numeric_limits<float>::infinity();
  for (float x : l) {
    if (!std::isnan(x) && x > m) m = x;
  }
  std::vector<float> p(n);
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) s += (p[i] = std::exp(l[i] - m));
  for (auto& x : p) x /= s;
  if (params.top_p < 1.0) {
    const auto order = larger_first(p);
    const auto limit = static_cast<float>(params.top_p);
    float run = 0.0f;
    std::size_t kept = n;
    for (std::size_t r = 0; r < n; ++r) {
      run += p[order[r]];
      if (limit < run) {
        kept = r + 1;
        break;
      }
    }
    for (std::size_t r = kept; r < n; ++r) p[order[r]] = 0.0f;
    float total = 0.0f;
    for (float x : p) total += x;
    if (total > 0.0f) {
      for (auto& x : p) x /= total;
    }
  }
  const float r = uniform();
  float run = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    run += p[i];
    if (run >= r) return static_cast<std::uint32_t>(i);
  }
  std::size_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= p[best]) best = i;
  }
  return static_cast<std::uint32_t>(best);
}

std::string truncate_at_stop(std::string_view text, const std::vector<std::string>& stops) {
  std::size_t cut = text.size();
  for (const auto& s : stops) {
    if (s.empty()) continue;
    cut = std::min(cut, text.find(s));
  }
  return std::string(text.substr(0, cut));
}

}  // namespace gax_gguf
