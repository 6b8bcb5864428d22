// FIFO waiter queues shared by the async primitives (Mutex, RwLock, Semaphore,
// Notify, Event, CancellationToken, Channel, oneshot).
//
// A primitive derives from WaitQueue, keeps its own state under `mutex_`, and
// decides in try_grant_locked() whether an arriving waiter may proceed at once.
// Otherwise the waiter is queued and later granted by the primitive with
// pop_front_locked() + Wakeups. Completions run after the lock is released and
// resume a coroutine on its own executor (never inline), so a grant never runs
// foreign code under the primitive's lock.
//
// A forked child inherits the primitives of the objects it inherits. The lock is
// held only for a few steps, but a thread of the parent may be inside them at the
// fork: in the child every call on that primitive then fails at once with
// gax_base::HeldAcrossFork, and the clean-up of a destructor leaves it alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "gax_base/fork.hpp"

namespace gax_async::detail {

using Completion = std::move_only_function<void(boost::system::error_code)>;

struct Waiter;
using WaiterList = std::list<std::shared_ptr<Waiter>>;

struct Waiter {
  Completion done;
  int list = 0;            // which of the queue's two FIFO lists it waits in
  int kind = 0;            // owner-defined (reader / writer, ...)
  std::size_t amount = 0;  // owner-defined (permits, ...)
  void* slot = nullptr;    // owner-defined destination, e.g. the receiver's item
  bool queued = false;
  WaiterList::iterator pos;
};

// Completions gathered under a primitive's lock and run when this goes out of
// scope, after the lock was released.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();
  void add(Waiter& w, boost::system::error_code ec = {});

 private:
  std::vector<std::pair<Completion, boost::system::error_code>> items_;
};

// Error a waiter gets when the primitive it waits on is destroyed.
boost::system::error_code owner_gone();

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  virtual ~WaitQueue() = default;

  // Suspends until granted. Throws boost::system::system_error with
  // operation_aborted when the awaiting operation is cancelled (Asio
  // cancellation slot), or owner_gone() when aborted by the primitive.
  boost::asio::awaitable<void> wait(int list, int kind, std::size_t amount, void* slot);

  // Same, blocking the calling thread. Refused (std::logic_error) on a runtime
  // thread, where it could deadlock the runtime.
  void wait_blocking(int list, int kind, std::size_t amount, void* slot);

  // Number of queued waiters (both lists).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return lists_[0].size() + lists_[1].size();
  }

 protected:
  // With mutex_ held, for an arriving waiter: true grants it at once. FIFO
  // fairness (not overtaking queued waiters) is the primitive's decision.
  virtual bool try_grant_locked(Waiter& w, Wakeups& wake) = 0;
  // With mutex_ held, after a waiter left a queue through cancellation; lets
  // a primitive grant waiters that the departed one was blocking.
  virtual void on_cancel_locked(Wakeups& /*wake*/) {}

  bool empty_locked(int list) const { return lists_[list].empty(); }
  std::size_t size_locked(int list) const { return lists_[list].size(); }
  Waiter& front_locked(int list) { return *lists_[list].front(); }
  // Removes the front waiter of `list` and schedules its completion.
  void grant_front_locked(int list, Wakeups& wake, boost::system::error_code ec = {});
  // Completes every waiter of `list` with `ec` (or success when ec is empty).
  void grant_all_locked(int list, Wakeups& wake, boost::system::error_code ec = {});

  // For the clean-up paths that must not throw (a destructor, a cancellation):
  // owns nothing when the lock was held across a fork.
  std::unique_lock<gax_base::ForkAwareMutex> lock_unless_inherited() const noexcept {
    return gax_base::lock_unless_inherited(mutex_);
  }

  mutable gax_base::ForkAwareMutex mutex_;

 private:
  friend struct CancelWaiter;
  void enqueue_locked(const std::shared_ptr<Waiter>& w);
  void cancel(const std::shared_ptr<Waiter>& w);

  WaiterList lists_[2];
};

}  // namespace gax_async::detail
