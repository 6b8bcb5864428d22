// The peak of what a piece of code holds through operator new: a bound on memory a test can
// assert that does not depend on the machine's speed or load. A test binary that calls
// peak_bytes_of links this file's operator new and delete, which count every block while a
// measurement runs (and cost one header word per block at all times).
#pragma once

#include <cstddef>
#include <functional>

namespace gax_testing {

// The most bytes held at once while `fn` runs, beyond what was held before it. Blocks taken by
// other threads meanwhile count too; measurements do not nest.
std::size_t peak_bytes_of(const std::function<void()>& fn);

}  // namespace gax_testing
