// The one fake clock of the tests: time moves only when the test says so. Sleepers wake when
// an advance reaches their deadline (or their stop predicate answers true), so a test orders
// events by the clock it holds, never by real sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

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
  // Calls `wake` when an advance reaches `deadline` (at once when the clock is there, or moves
  // there itself with auto-advance on). The alarm must not outlive the clock.
  std::unique_ptr<Alarm> wake_at(MonotonicTime deadline, std::function<void()> wake) const override;

  // Moves both clocks forward by `d` and wakes the sleepers it reaches.
  void advance(Duration d);
  // Sets wall time alone (a jump of the system clock); monotonic time stays.
  void set_system(std::chrono::system_clock::time_point t);
  // With auto-advance on, each sleep moves the clock to its deadline; `on_advance`, when given,
  // is then told how far (on the sleeper's thread, before the sleeper goes on), so a test can see
  // the waits of the code under test and act between them.
  void set_auto_advance(bool on, std::function<void(Duration)> on_advance = {});
  // Each monotonic reading afterwards moves the clock forward by `d` once it has been read (zero:
  // off), for code that measures elapsed time by reading the clock as it goes: reading n gives
  // start + (n - 1) * d.
  void set_step_per_read(Duration d);
  // How many threads are in sleep_until, plus the wake-ups not yet due: a test waits for this
  // before it advances.
  int sleepers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::chrono::system_clock::time_point system_;
  mutable MonotonicTime monotonic_;
  bool auto_advance_ = false;
  Duration step_per_read_{0};
  std::function<void(Duration)> on_advance_;
  int sleepers_ = 0;
  struct Pending {
    MonotonicTime deadline;
    std::function<void()> wake;
  };
  mutable std::map<std::uint64_t, Pending> alarms_;
  mutable std::uint64_t next_alarm_ = 0;

  class ManualAlarm;
  // Moves both clocks by `d` (mu_ held) and hands back the wake-ups it made due.
  std::vector<std::function<void()>> move_locked(Duration d) const;
};

}  // namespace gax_testing
