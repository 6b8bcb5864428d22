// Cooperative cancellation shared by handle: every copy of a token cancels
// and observes the same state. A child token is cancelled with its parent
// (and can be cancelled on its own without touching the parent).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "gax_async/coro.hpp"

namespace gax_async {

namespace detail {
class CancelCore;
}

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool cancelled() const;
  // Completes once the token is cancelled.
  Task<void> wait_cancelled() const;
  // For plain threads (refused on a runtime thread).
  void wait_cancelled_blocking() const;
  CancellationToken child_token() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.core_ == b.core_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::CancelCore> core_;
};

// Completes once `stop` is requested (for a token that cannot be stopped: only when cancelled). Lets
// a blocking job that waits on a task of the runtime (block_on) race it against its own stop.
Task<void> stop_requested(std::stop_token stop);

// Runs `t` until the token is cancelled: its result, or nullopt when the
// token was cancelled first (then `t` was cancelled too).
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> until_cancelled(CancellationToken token, Task<T> t) {
  co_return co_await until(token.wait_cancelled(), std::move(t));
}
// True when `t` finished before the token was cancelled.
inline Task<bool> until_cancelled(CancellationToken token, Task<void> t) {
  co_return co_await until(token.wait_cancelled(), std::move(t));
}

}  // namespace gax_async
