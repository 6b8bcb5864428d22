#include "gax_testing/manual_clock.hpp"

#include <optional>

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
  std::unique_lock lk(mu_);
  const MonotonicTime read = monotonic_;
  if (step_per_read_ == Duration{0}) return read;
  auto due = move_locked(step_per_read_);
  lk.unlock();
  for (auto& wake : due) wake();
  return read;
}

void ManualClock::set_step_per_read(Duration d) {
  std::lock_guard lk(mu_);
  step_per_read_ = d;
}

class ManualClock::ManualAlarm final : public gax_base::Clock::Alarm {
 public:
  ManualAlarm(const ManualClock* clock, std::optional<std::uint64_t> id) : clock_(clock), id_(id) {}
  ~ManualAlarm() override {
    if (!id_) return;
    std::lock_guard lk(clock_->mu_);
    clock_->alarms_.erase(*id_);
  }

 private:
  const ManualClock* clock_;
  std::optional<std::uint64_t> id_;
};

std::vector<std::function<void()>> ManualClock::move_locked(Duration d) const {
  monotonic_ += d;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  cv_.notify_all();
  std::vector<std::function<void()>> due;
  for (auto it = alarms_.begin(); it != alarms_.end();) {
    if (it->second.deadline <= monotonic_) {
      due.push_back(std::move(it->second.wake));
      it = alarms_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::unique_ptr<gax_base::Clock::Alarm> ManualClock::wake_at(MonotonicTime deadline, std::function<void()> wake) const {
  std::unique_lock lk(mu_);
  std::vector<std::function<void()>> due;
  std::function<void(Duration)> told;
  Duration moved{0};
  if (auto_advance_ && monotonic_ < deadline) {
    moved = deadline - monotonic_;
    due = move_locked(moved);
    told = on_advance_;
  }
  if (monotonic_ < deadline) {
    const std::uint64_t id = next_alarm_++;
    alarms_.emplace(id, Pending{deadline, std::move(wake)});
    return std::make_unique<ManualAlarm>(this, id);
  }
  lk.unlock();
  if (told) told(moved);
  for (auto& w : due) w();
  wake();
  return std::make_unique<ManualAlarm>(this, std::nullopt);
}

bool ManualClock::sleep_until(MonotonicTime deadline, const Stop& stop) {
  std::unique_lock lk(mu_);
  if (auto_advance_ && monotonic_ < deadline) {
    const Duration moved = deadline - monotonic_;
    auto due = move_locked(moved);
    auto told = on_advance_;
    lk.unlock();
    if (told) told(moved);
    for (auto& w : due) w();
    lk.lock();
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
  std::unique_lock lk(mu_);
  auto due = move_locked(d);
  lk.unlock();
  for (auto& w : due) w();
}

void ManualClock::set_system(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  system_ = t;
}

void ManualClock::set_auto_advance(bool on, std::function<void(Duration)> on_advance) {
  std::lock_guard lk(mu_);
  auto_advance_ = on;
  on_advance_ = std::move(on_advance);
}

int ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_ + static_cast<int>(alarms_.size());
}

}  // namespace gax_testing
