#include "gax_async/internal/wait_queue.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <stdexcept>
#include <string>

#include "gax_async/coro.hpp"

namespace gax_async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

Wakeups::~Wakeups() {
  for (auto& [done, ec] : items_) done(ec);
}

void Wakeups::add(Waiter& w, error_code ec) {
  if (w.done) items_.emplace_back(std::move(w.done), ec);
  w.done = nullptr;
}

error_code owner_gone() { return make_error_code(boost::system::errc::owner_dead); }

// Installed in the awaiting operation's cancellation slot. Holds only weak
// references: the slot may outlive both the queue and the waiter.
struct CancelWaiter {
  std::weak_ptr<WaitQueue> queue;
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    auto q = queue.lock();
    auto w = waiter.lock();
    if (q && w) q->cancel(w);
  }
};

void WaitQueue::enqueue_locked(const std::shared_ptr<Waiter>& w) {
  auto& l = lists_[w->list];
  w->pos = l.insert(l.end(), w);
  w->queued = true;
}

void WaitQueue::grant_front_locked(int list, Wakeups& wake, error_code ec) {
  auto& l = lists_[list];
  if (l.empty()) return;
  std::shared_ptr<Waiter> w = std::move(l.front());
  l.pop_front();
  w->queued = false;
  wake.add(*w, ec);
}

void WaitQueue::grant_all_locked(int list, Wakeups& wake, error_code ec) {
  while (!lists_[list].empty()) grant_front_locked(list, wake, ec);
}

void WaitQueue::cancel(const std::shared_ptr<Waiter>& w) {
  Wakeups wake;
  // Run from the awaiting operation's cancellation, which must not throw; a waiter
  // of a queue held across a fork is the parent's and stays as it is.
  auto lock = lock_unless_inherited();
  if (!lock.owns_lock()) return;
  // A waiter already granted keeps its grant: its success is on its way.
  if (!w->queued) return;
  lists_[w->list].erase(w->pos);
  w->queued = false;
  wake.add(*w, asio::error::operation_aborted);
  on_cancel_locked(wake);
}

asio::awaitable<void> WaitQueue::wait(int list, int kind, std::size_t amount, void* slot) {
  // Keeps the queue alive while suspended. The initiation captures only
  // plain values: GCC 12 mishandles non-trivial captures of an initiation
  // passed to async_initiate inside a coroutine (destroys them twice).
  auto keep = shared_from_this();
  WaitQueue* self = keep.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [self, list, kind, amount, slot](auto handler) {
        auto w = std::make_shared<Waiter>();
        w->list = list;
        w->kind = kind;
        w->amount = amount;
        w->slot = slot;
        auto cancel_slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // Always resumed through a post: a grant never runs the waiter inline
        // inside the granting thread's call.
        w->done = [h = std::move(handler), ex](error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        Wakeups wake;
        std::lock_guard lock(self->mutex_);
        if (self->try_grant_locked(*w, wake)) {
          wake.add(*w);
          return;
        }
        self->enqueue_locked(w);
        if (cancel_slot.is_connected()) {
          cancel_slot.template emplace<CancelWaiter>(CancelWaiter{self->weak_from_this(), w});
        }
      },
      asio::use_awaitable);
}

void WaitQueue::wait_blocking(int list, int kind, std::size_t amount, void* slot) {
  check_not_runtime_thread("a blocking wait");
  struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
  };
  auto sig = std::make_shared<Signal>();
  auto w = std::make_shared<Waiter>();
  w->list = list;
  w->kind = kind;
  w->amount = amount;
  w->slot = slot;
  w->done = [sig](error_code ec) {
    std::lock_guard lock(sig->m);
    sig->done = true;
    sig->ec = ec;
    sig->cv.notify_all();
  };
  {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (try_grant_locked(*w, wake)) return;
    enqueue_locked(w);
  }
  std::unique_lock lock(sig->m);
  sig->cv.wait(lock, [&] { return sig->done; });
  if (sig->ec) throw boost::system::system_error(sig->ec);
}

}  // namespace gax_async::detail
