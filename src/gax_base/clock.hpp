// The one clock seam: UTC now, monotonic now and sleeps. Library code asks the clock it was
// handed (through the process-facing services) instead of the real clocks, so a test can set
// midnight, a leap in wall time or a timer's expiry without waiting for it.
// `system_clock()` is the real one; tests use gax_testing::ManualClock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "gax_base/time.hpp"

namespace gax_base {

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  // Ends a sleep early when it answers true; asked at least every few milliseconds.
  using Stop = std::function<bool()>;

  virtual ~Clock() = default;

  // Wall time, UTC.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // Time that never goes back, for deadlines and durations.
  virtual MonotonicTime monotonic_now() const = 0;
  // Blocks until the monotonic time reaches `deadline`: true then, false when `stop` ended the
  // wait first. A deadline already past returns true at once.
  virtual bool sleep_until(MonotonicTime deadline, const Stop& stop = {}) = 0;

  // A wake-up arranged by wake_at; dropping it withdraws the wake-up (a call already under way on
  // another thread may still finish, so the callback keeps alive what it touches).
  class Alarm {
   public:
    virtual ~Alarm() = default;
  };
  // Arranges for `wake` to be called once, from the thread that moves this clock's monotonic time
  // to `deadline` or past it (at once, here, when it is there already). Answers null when the
  // clock keeps real time: then nothing but a real timer can tell when the deadline comes, and the
  // caller arms one (gax_async::sleep_until arms the runtime's). A clock whose time moves only when
  // told (a test's) serves the wake-up itself, so asynchronous sleeps follow it too.
  virtual std::unique_ptr<Alarm> wake_at(MonotonicTime deadline, std::function<void()> wake) const {
    (void)deadline;
    (void)wake;
    return nullptr;
  }

  // Wall time as the timestamps the records carry (what now_utc() gives for the real clock).
  Timestamp utc_now() const { return std::chrono::time_point_cast<TimestampDuration>(system_now()); }
  bool sleep_for(Duration d, const Stop& stop = {}) { return sleep_until(monotonic_now() + d, stop); }
};

// The operating system's clocks; one instance shared by the process.
std::shared_ptr<Clock> system_clock();

}  // namespace gax_base
