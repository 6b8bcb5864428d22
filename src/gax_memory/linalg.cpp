#include "gax_memory/internal/linalg.hpp"

#include <cmath>

namespace gax_memory {
inline namespace linalg {

std::vector<float> l2_normalize(std::span<const float> vector) {
  float sum = 0.0f;
  for (float x : vector) sum += x * x;
  std::vector<float> out(vector.begin(), vector.end());
  // `sum > 0` is false for NaN, which keeps such input unchanged.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : out) x /= norm;
  }
  return out;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  if (!std::isfinite(dot)) return 0.0f;
  return dot;
}

}  // namespace linalg
}  // namespace gax_memory
