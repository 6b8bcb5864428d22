#include "gax_async/sync.hpp"

#include <cstdint>

#include "gax_async/internal/wait_queue.hpp"
#include "gax_base/fork.hpp"

namespace gax_async {

namespace detail {

class MutexCore : public WaitQueue {
 public:
  bool try_lock() {
    std::lock_guard lock(mutex_);
    return take_if_free_locked();
  }
  // Throws gax_base::HeldAcrossFork in a forked child when the lock is held by a task of the
  // process it was forked from: that task is not here, so the lock would never be let go.
  void refuse_if_held_across_fork() const {
    std::lock_guard lock(mutex_);
    if (locked_ && generation_ != gax_base::fork_generation())
      throw gax_base::HeldAcrossFork(
          "an asynchronous lock was held by a task of the parent process when this process was forked; "
          "make a new one in this process instead of the one inherited");
  }
  // Hands the lock straight to the first waiter, so nobody can overtake it.
  void release() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (!empty_locked(0)) {
      generation_ = gax_base::fork_generation();
      grant_front_locked(0, wake);
    } else {
      locked_ = false;
    }
  }
  bool locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }
  // From the destructor: a core held across a fork is left as it is.
  void abort_waiters() {
    Wakeups wake;
    auto lock = lock_unless_inherited();
    if (lock.owns_lock()) grant_all_locked(0, wake, owner_gone());
  }

 private:
  bool try_grant_locked(Waiter&, Wakeups&) override { return take_if_free_locked(); }
  // Free and nobody queued: a newcomer never overtakes a waiter.
  bool take_if_free_locked() {
    if (locked_ || !empty_locked(0)) return false;
    locked_ = true;
    generation_ = gax_base::fork_generation();
    return true;
  }
  bool locked_ = false;
  std::uint64_t generation_ = 0;  // the fork generation its holder took it in
};

class RwLockCore : public WaitQueue {
 public:
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  bool try_acquire(int kind) {
    std::lock_guard lock(mutex_);
    return admit_locked(kind);
  }
  void release_read() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    --readers_;
    grant_waiting_locked(wake);
  }
  void release_write() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    writer_ = false;
    grant_waiting_locked(wake);
  }
  // From the destructor: a core held across a fork is left as it is.
  void abort_waiters() {
    Wakeups wake;
    auto lock = lock_unless_inherited();
    if (lock.owns_lock()) grant_all_locked(0, wake, owner_gone());
  }

 private:
  // A newcomer gets in only when nobody is queued before it.
  bool admit_locked(int kind) {
    if (!empty_locked(0) || writer_) return false;
    if (kind == kRead) {
      ++readers_;
      return true;
    }
    if (readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  // Grants from the head: one writer, or a run of consecutive readers.
  void grant_waiting_locked(Wakeups& wake) {
    while (!empty_locked(0) && !writer_) {
      if (front_locked(0).kind == kWrite) {
        if (readers_ > 0) return;
        writer_ = true;
        grant_front_locked(0, wake);
        return;
      }
      ++readers_;
      grant_front_locked(0, wake);
    }
  }
  bool try_grant_locked(Waiter& w, Wakeups&) override { return admit_locked(w.kind); }
  // A cancelled writer at the head may have been holding back readers.
  void on_cancel_locked(Wakeups& wake) override { grant_waiting_locked(wake); }

  std::size_t readers_ = 0;
  bool writer_ = false;
};

class SemaphoreCore : public WaitQueue {
 public:
  explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}

  bool try_acquire(std::size_t n) {
    std::lock_guard lock(mutex_);
    return take_if_free_locked(n);
  }
  void release(std::size_t n) {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    permits_ += n;
    grant_waiting_locked(wake);
  }
  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }
  // From the destructor: a core held across a fork is left as it is.
  void abort_waiters() {
    Wakeups wake;
    auto lock = lock_unless_inherited();
    if (lock.owns_lock()) grant_all_locked(0, wake, owner_gone());
  }

 private:
  void grant_waiting_locked(Wakeups& wake) {
    while (!empty_locked(0) && permits_ >= front_locked(0).amount) {
      permits_ -= front_locked(0).amount;
      grant_front_locked(0, wake);
    }
  }
  bool try_grant_locked(Waiter& w, Wakeups&) override { return take_if_free_locked(w.amount); }
  // Enough permits and nobody queued: a newcomer never overtakes a waiter.
  bool take_if_free_locked(std::size_t n) {
    if (!empty_locked(0) || permits_ < n) return false;
    permits_ -= n;
    return true;
  }
  // A cancelled large request at the head may have held back smaller ones.
  void on_cancel_locked(Wakeups& wake) override { grant_waiting_locked(wake); }

  std::size_t permits_;
};

class NotifyCore : public WaitQueue {
 public:
  void notify_one() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (!empty_locked(0)) {
      grant_front_locked(0, wake);
    } else {
      stored_ = true;
    }
  }
  void notify_waiters() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    grant_all_locked(0, wake);
  }
  // From the destructor: a core held across a fork is left as it is.
  void abort_waiters() {
    Wakeups wake;
    auto lock = lock_unless_inherited();
    if (lock.owns_lock()) grant_all_locked(0, wake, owner_gone());
  }

 private:
  bool try_grant_locked(Waiter&, Wakeups&) override {
    if (!stored_) return false;
    stored_ = false;
    return true;
  }
  bool stored_ = false;
};

class EventCore : public WaitQueue {
 public:
  void set() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    set_ = true;
    grant_all_locked(0, wake);
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // From the destructor: a core held across a fork is left as it is.
  void abort_waiters() {
    Wakeups wake;
    auto lock = lock_unless_inherited();
    if (lock.owns_lock()) grant_all_locked(0, wake, owner_gone());
  }

 private:
  bool try_grant_locked(Waiter&, Wakeups&) override { return set_; }
  bool set_ = false;
};

static Task<void> wait_plain(std::shared_ptr<WaitQueue> c) { co_await c->wait(0, 0, 0, nullptr); }

void release_hold(MutexCore& core, void*) { core.release(); }
void release_hold(RwLockCore& core, ReadHold*) { core.release_read(); }
void release_hold(RwLockCore& core, WriteHold*) { core.release_write(); }

}  // namespace detail

// ---- Mutex

Mutex::Mutex() : core_(std::make_shared<detail::MutexCore>()) {}
Mutex::~Mutex() { core_->abort_waiters(); }

// The tasks hold the shared core, not the object, so they stay valid
// whatever happens to the object's address before they are awaited.
Task<Mutex::Guard> Mutex::lock() { return lock_on(core_); }
Task<Mutex::Guard> Mutex::lock_on(std::shared_ptr<detail::MutexCore> c) {
  if (!c->try_lock()) {
    c->refuse_if_held_across_fork();
    co_await c->wait(0, 0, 0, nullptr);
  }
  co_return Guard(std::move(c));
}
Mutex::Guard Mutex::lock_blocking() {
  core_->refuse_if_held_across_fork();
  core_->wait_blocking(0, 0, 0, nullptr);
  return Guard(core_);
}
bool Mutex::try_lock() { return core_->try_lock(); }
void Mutex::unlock() { core_->release(); }
std::optional<Mutex::Guard> Mutex::try_guard() {
  if (!core_->try_lock()) return std::nullopt;
  return Guard(core_);
}
bool Mutex::is_locked() const { return core_->locked(); }
std::size_t Mutex::waiters() const { return core_->waiting(); }

// ---- RwLock

using detail::RwLockCore;

RwLock::RwLock() : core_(std::make_shared<RwLockCore>()) {}
RwLock::~RwLock() { core_->abort_waiters(); }

Task<RwLock::ReadGuard> RwLock::read() { return read_on(core_); }
Task<RwLock::ReadGuard> RwLock::read_on(std::shared_ptr<detail::RwLockCore> c) {
  if (!c->try_acquire(RwLockCore::kRead)) co_await c->wait(0, RwLockCore::kRead, 0, nullptr);
  co_return ReadGuard(std::move(c));
}
Task<RwLock::WriteGuard> RwLock::write() { return write_on(core_); }
Task<RwLock::WriteGuard> RwLock::write_on(std::shared_ptr<detail::RwLockCore> c) {
  if (!c->try_acquire(RwLockCore::kWrite)) co_await c->wait(0, RwLockCore::kWrite, 0, nullptr);
  co_return WriteGuard(std::move(c));
}
RwLock::ReadGuard RwLock::read_blocking() {
  core_->wait_blocking(0, RwLockCore::kRead, 0, nullptr);
  return ReadGuard(core_);
}
RwLock::WriteGuard RwLock::write_blocking() {
  core_->wait_blocking(0, RwLockCore::kWrite, 0, nullptr);
  return WriteGuard(core_);
}
std::optional<RwLock::ReadGuard> RwLock::try_read() {
  if (!core_->try_acquire(RwLockCore::kRead)) return std::nullopt;
  return ReadGuard(core_);
}
std::optional<RwLock::WriteGuard> RwLock::try_write() {
  if (!core_->try_acquire(RwLockCore::kWrite)) return std::nullopt;
  return WriteGuard(core_);
}

std::size_t RwLock::waiters() const { return core_->waiting(); }

// ---- Semaphore

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}
Semaphore::~Semaphore() { core_->abort_waiters(); }

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release_unless_inherited();
    core_ = std::move(o.core_);
    n_ = o.n_;
  }
  return *this;
}
Semaphore::Permit::~Permit() { release_unless_inherited(); }
void Semaphore::Permit::release_unless_inherited() noexcept {
  try {
    release();
  } catch (const gax_base::HeldAcrossFork&) {
    // A thread of the parent was inside the semaphore at the fork: it stays as it is.
  }
}
void Semaphore::Permit::release() {
  if (auto c = std::move(core_)) c->release(n_);
}
void Semaphore::Permit::forget() { core_.reset(); }

Task<Semaphore::Permit> Semaphore::acquire(std::size_t n) { return acquire_on(core_, n); }
Task<Semaphore::Permit> Semaphore::acquire_on(std::shared_ptr<detail::SemaphoreCore> c, std::size_t n) {
  if (!c->try_acquire(n)) co_await c->wait(0, 0, n, nullptr);
  co_return Permit(std::move(c), n);
}
Semaphore::Permit Semaphore::acquire_blocking(std::size_t n) {
  core_->wait_blocking(0, 0, n, nullptr);
  return Permit(core_, n);
}
std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  if (!core_->try_acquire(n)) return std::nullopt;
  return Permit(core_, n);
}
void Semaphore::add_permits(std::size_t n) { core_->release(n); }
std::size_t Semaphore::available() const { return core_->available(); }
std::size_t Semaphore::waiters() const { return core_->waiting(); }

// ---- Notify

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
Notify::~Notify() { core_->abort_waiters(); }
Task<void> Notify::notified() { return detail::wait_plain(core_); }
void Notify::notify_one() { core_->notify_one(); }
void Notify::notify_waiters() { core_->notify_waiters(); }
std::size_t Notify::waiters() const { return core_->waiting(); }

// ---- Event

Event::Event() : core_(std::make_shared<detail::EventCore>()) {}
Event::~Event() { core_->abort_waiters(); }
void Event::set() { core_->set(); }
bool Event::is_set() const { return core_->is_set(); }
Task<void> Event::wait() { return detail::wait_plain(core_); }
void Event::wait_blocking() { core_->wait_blocking(0, 0, 0, nullptr); }

}  // namespace gax_async
