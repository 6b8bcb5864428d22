// Polls a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace gax_testing {

// True as soon as pred() holds; false if it still does not after `limit`.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace gax_testing
