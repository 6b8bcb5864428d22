#include "gax_base/clock.hpp"

#include <algorithm>
#include <thread>

namespace gax_base {
namespace {

// A stop predicate is polled in slices this long while a real sleep waits.
constexpr std::chrono::milliseconds kStopPollSlice{10};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(MonotonicTime deadline, const Stop& stop) override {
    if (!stop) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    for (;;) {
      if (stop()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      std::this_thread::sleep_until(std::min<MonotonicTime>(deadline, now + kStopPollSlice));
    }
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto& clock = *new auto(std::make_shared<SystemClock>());
  return clock;
}

}  // namespace gax_base
