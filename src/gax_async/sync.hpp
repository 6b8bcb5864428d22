// Asynchronous locks and signals. All are safe to use from any thread and
// serve waiters in arrival order (FIFO): a later arrival never overtakes an
// earlier waiter. A waiting coroutine can be cancelled through Asio
// cancellation (for example by gax_async::timeout); it then leaves the queue
// and gets operation_aborted. Destroying a primitive fails its waiters with
// errc::owner_dead (guards already handed out stay valid).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "gax_async/task.hpp"
#include "gax_base/fork.hpp"

namespace gax_async {

namespace detail {
class MutexCore;
class RwLockCore;
class SemaphoreCore;
class NotifyCore;
class EventCore;

struct ReadHold {};
struct WriteHold {};
void release_hold(MutexCore& core, void*);
void release_hold(RwLockCore& core, ReadHold*);
void release_hold(RwLockCore& core, WriteHold*);

// What a lock hands out: holds it until destroyed or unlock() is called. One shape for every
// lock; `Kind` tells the holds of one core apart (read or write).
template <class Core, class Kind = void>
class Hold {
 public:
  Hold() = default;
  explicit Hold(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  Hold(Hold&& o) noexcept = default;
  Hold& operator=(Hold&& o) noexcept {
    if (this != &o) {
      unlock_unless_inherited();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Hold() { unlock_unless_inherited(); }
  void unlock() {
    if (auto c = std::move(core_)) release_hold(*c, static_cast<Kind*>(nullptr));
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  void unlock_unless_inherited() noexcept {
    try {
      unlock();
    } catch (const gax_base::HeldAcrossFork&) {
      // A thread of the parent was inside the lock at the fork: it stays as it is.
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace detail

class Mutex {
 public:
  // Holds the lock until destroyed or unlock() is called.
  using Guard = detail::Hold<detail::MutexCore>;

  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock();
  // From a plain (non-runtime) thread.
  Guard lock_blocking();
  // Takes the lock only when it is free and nobody waits; pair with unlock().
  bool try_lock();
  // Releases a lock taken with try_lock(); hands it to the first waiter.
  void unlock();
  std::optional<Guard> try_guard();
  bool is_locked() const;
  // Tasks and threads queued for the lock.
  std::size_t waiters() const;

 private:
  static Task<Guard> lock_on(std::shared_ptr<detail::MutexCore> c);
  std::shared_ptr<detail::MutexCore> core_;
};

// Many readers or one writer. A waiting writer blocks readers that arrive
// after it, so writers are never starved.
class RwLock {
 public:
  using ReadGuard = detail::Hold<detail::RwLockCore, detail::ReadHold>;
  using WriteGuard = detail::Hold<detail::RwLockCore, detail::WriteHold>;

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  ReadGuard read_blocking();
  WriteGuard write_blocking();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  std::size_t waiters() const;

 private:
  static Task<ReadGuard> read_on(std::shared_ptr<detail::RwLockCore> c);
  static Task<WriteGuard> write_on(std::shared_ptr<detail::RwLockCore> c);
  std::shared_ptr<detail::RwLockCore> core_;
};

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    ~Permit();
    // Gives the permits back now.
    void release();
    // Keeps the permits taken for good.
    void forget();
    std::size_t count() const { return core_ ? n_ : 0; }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<detail::SemaphoreCore> c, std::size_t n) : core_(std::move(c)), n_(n) {}
    void release_unless_inherited() noexcept;
    std::shared_ptr<detail::SemaphoreCore> core_;
    std::size_t n_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A request for more permits than the semaphore will ever hold waits until
  // add_permits() makes it possible.
  Task<Permit> acquire(std::size_t n = 1);
  Permit acquire_blocking(std::size_t n = 1);
  std::optional<Permit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available() const;
  std::size_t waiters() const;

 private:
  static Task<Permit> acquire_on(std::shared_ptr<detail::SemaphoreCore> c, std::size_t n);
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// Wakes waiting tasks. notify_one() with nobody waiting stores one wake-up
// for the next notified(); notify_waiters() wakes all current waiters and
// stores nothing.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Task<void> notified();
  void notify_one();
  void notify_waiters();
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

// A one-way flag: once set, every present and future wait completes.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const;
  Task<void> wait();
  void wait_blocking();

 private:
  std::shared_ptr<detail::EventCore> core_;
};

}  // namespace gax_async
