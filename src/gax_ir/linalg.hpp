// Small vector helpers on 32-bit floats.
#pragma once

#include <vector>

namespace gax_ir::linalg {

// The vector scaled to unit length: squares summed in 32-bit float in index order, each element
// divided by the root of the sum when it is positive; returned unchanged otherwise (all zeros, or
// empty).
std::vector<float> l2_normalize(std::vector<float> v);

}  // namespace gax_ir::linalg
