#include "gax_evolution/internal/fixed_point.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

namespace gax_evolution {

std::string fixed_point(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (decimals < 0) decimals = 0;
  // glibc prints the exact binary value rounded half to even, as the templates require.
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.*f", decimals, v);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", decimals, v);
  return std::string(big.data(), static_cast<std::size_t>(n));
}

}  // namespace gax_evolution
