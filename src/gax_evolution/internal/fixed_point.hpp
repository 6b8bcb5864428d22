// Fixed-point number text for the advisors' explanation templates.
#pragma once

#include <string>

namespace gax_evolution {

// `v` with exactly `decimals` digits after the point, correctly rounded from its binary value
// (an exact tie goes to the even digit); NaN prints as "NaN", infinities as "inf" and "-inf".
std::string fixed_point(double v, int decimals);

}  // namespace gax_evolution
