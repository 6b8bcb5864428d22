// The one fake clock of the tests: time moves only when the test says so. Sleepers wake when
// an advance reaches their deadline (or their stop predicate answers true), so a test orders
// events by the clock it holds, never by real sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gax_base/clock.hpp"

namespace gax_testing {

class ManualClock final : public gax_base::Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z wall time and an arbitrary monotonic origin.
  ManualClock();
  static std::shared_ptr<ManualClock> make() { return std::make_shared<ManualClock>(); }

  std::chrono::system_clock::time_point system_now() const override;
  MonotonicTime monotonic_now() const override;
  // Waits for the test to advance the clock to `deadline`; with auto-advance on, moves the clock
  // there itself and returns (for code under test that sleeps on the test's own thread).
  bool sleep_until(MonotonicTime deadline, const Stop& stop = {}) override;

  // Moves both clocks forward by `d` and wakes the sleepers it reaches.
  void advance(Duration d);
  // Sets wall time alone (a jump of the system clock); monotonic time stays.
  void set_system(std::chrono::system_clock::time_point t);
  void set_auto_advance(bool on);
  // How many threads are in sleep_until now: a test waits for this before it advances.
  int sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point system_;
  MonotonicTime monotonic_;
  bool auto_advance_ = false;
  int sleepers_ = 0;
};

}  // namespace gax_testing
