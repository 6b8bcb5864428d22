#include "gax_async/cancel.hpp"

#include <vector>

#include "gax_async/internal/wait_queue.hpp"

namespace gax_async {

namespace detail {

class CancelCore : public WaitQueue {
 public:
  void cancel() {
    std::vector<std::weak_ptr<CancelCore>> children;
    {
      Wakeups wake;
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      children.swap(children_);
      grant_all_locked(0, wake);
    }
    for (auto& weak : children) {
      if (auto c = weak.lock()) c->cancel();
    }
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // Links `child` below this token; false when this one is already cancelled.
  bool adopt(const std::shared_ptr<CancelCore>& child) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    // Forget children that are gone, so long-lived parents do not grow.
    std::erase_if(children_, [](const std::weak_ptr<CancelCore>& w) { return w.expired(); });
    children_.push_back(child);
    return true;
  }

 private:
  bool try_grant_locked(Waiter&, Wakeups&) override { return cancelled_; }
  bool cancelled_ = false;
  std::vector<std::weak_ptr<CancelCore>> children_;
};

}  // namespace detail

CancellationToken::CancellationToken() : core_(std::make_shared<detail::CancelCore>()) {}

void CancellationToken::cancel() const { core_->cancel(); }
bool CancellationToken::cancelled() const { return core_->cancelled(); }

namespace {
Task<void> wait_on(std::shared_ptr<detail::CancelCore> c) {
  if (c->cancelled()) co_return;
  co_await c->wait(0, 0, 0, nullptr);
}
}  // namespace

Task<void> CancellationToken::wait_cancelled() const { return wait_on(core_); }

void CancellationToken::wait_cancelled_blocking() const {
  if (core_->cancelled()) return;
  core_->wait_blocking(0, 0, 0, nullptr);
}

Task<void> stop_requested(std::stop_token stop) {
  CancellationToken fired;
  // Run by request_stop() on whichever thread asks, or here at once when it already has.
  std::stop_callback forward(stop, [fired] { fired.cancel(); });
  co_await fired.wait_cancelled();
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::CancelCore>();
  if (!core_->adopt(child)) child->cancel();
  return CancellationToken(child);
}

}  // namespace gax_async
