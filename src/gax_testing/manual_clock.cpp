#include "gax_testing/manual_clock.hpp"

namespace gax_testing {
namespace {
// A stop predicate is asked again this often while the clock stands still.
constexpr std::chrono::milliseconds kStopPoll{5};
}  // namespace

ManualClock::ManualClock()
    : system_(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}), monotonic_(std::chrono::hours(1000)) {}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lk(mu_);
  return system_;
}

gax_base::Clock::MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lk(mu_);
  return monotonic_;
}

bool ManualClock::sleep_until(MonotonicTime deadline, const Stop& stop) {
  std::unique_lock lk(mu_);
  if (auto_advance_ && monotonic_ < deadline) {
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - monotonic_);
    monotonic_ = deadline;
    cv_.notify_all();
  }
  ++sleepers_;
  bool reached = true;
  for (;;) {
    if (monotonic_ >= deadline) break;
    if (stop) {
      lk.unlock();
      const bool stopped = stop();
      lk.lock();
      if (stopped) {
        reached = false;
        break;
      }
      if (monotonic_ >= deadline) break;
      cv_.wait_for(lk, kStopPoll);
    } else {
      cv_.wait(lk);
    }
  }
  --sleepers_;
  return reached;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lk(mu_);
  monotonic_ += d;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  cv_.notify_all();
}

void ManualClock::set_system(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  system_ = t;
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lk(mu_);
  auto_advance_ = on;
}

int ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace gax_testing
