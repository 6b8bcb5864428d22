// Helpers over single-precision embedding vectors.
#pragma once

#include <span>
#include <vector>

namespace gax_memory {
inline namespace linalg {

// Scales the vector to unit length. A vector whose sum of squares is zero or not a number is
// returned unchanged.
std::vector<float> l2_normalize(std::span<const float> vector);

// The plain dot product of two vectors of the same length: the cosine only for unit vectors.
// Different lengths, two empty vectors and a non-finite sum all give 0.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace linalg
}  // namespace gax_memory
