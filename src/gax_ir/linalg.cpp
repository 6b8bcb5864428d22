#include "gax_ir/linalg.hpp"

#include <cmath>

namespace gax_ir::linalg {

std::vector<float> l2_normalize(std::vector<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : v) x /= norm;
  }
  return v;
}

}  // namespace gax_ir::linalg
