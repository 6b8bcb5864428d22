// One value from one sender to one receiver. Dropping the sender without
// sending wakes the receiver with nullopt; send() fails once the receiver is
// gone.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "gax_async/coro.hpp"
#include "gax_async/internal/wait_queue.hpp"

namespace gax_async {

namespace detail {

template <class T>
class OneshotCore : public WaitQueue {
 public:
  bool send(T& v) {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || sent_ || sender_gone_) return false;
    sent_ = true;
    if (!empty_locked(0)) {
      *static_cast<std::optional<T>*>(front_locked(0).slot) = std::move(v);
      grant_front_locked(0, wake);
    } else {
      value_.emplace(std::move(v));
    }
    return true;
  }
  // drop_sender and drop_receiver run from destructors: a core held across a fork
  // is left as it is.
  void drop_sender() {
    Wakeups wake;
    auto lock = lock_unless_inherited();
    if (!lock.owns_lock()) return;
    sender_gone_ = true;
    if (!sent_) grant_all_locked(0, wake);
  }
  void drop_receiver() {
    std::optional<T> dropped;
    auto lock = lock_unless_inherited();
    if (!lock.owns_lock()) return;
    receiver_gone_ = true;
    dropped.swap(value_);
  }
  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }
  // The receive would finish at once.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return value_.has_value() || sent_ || sender_gone_;
  }

 private:
  bool try_grant_locked(Waiter& w, Wakeups&) override {
    if (value_) {
      *static_cast<std::optional<T>*>(w.slot) = std::exchange(value_, std::nullopt);
      return true;
    }
    return sent_ || sender_gone_;
  }

  std::optional<T> value_;
  bool sent_ = false;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // False when the receiver is gone or a value was already sent.
  bool send(T v) { return core_ && core_->send(v); }
  // The receiver is gone: sending is pointless.
  bool is_closed() const { return !core_ || core_->receiver_gone(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  void reset() {
    if (auto c = std::move(core_)) c->drop_sender();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { reset(); }

  // The value, or nullopt when the sender was dropped without sending (or
  // the value was already taken).
  Task<std::optional<T>> recv() { return recv_on(core_); }
  // For plain threads (refused on a runtime thread).
  std::optional<T> recv_blocking() {
    if (!core_) return std::nullopt;
    if (auto v = core_->try_recv()) return v;
    std::optional<T> out;
    core_->wait_blocking(0, 0, 0, &out);
    return out;
  }
  std::optional<T> try_recv() { return core_ ? core_->try_recv() : std::nullopt; }

 private:
  static Task<std::optional<T>> recv_on(std::shared_ptr<detail::OneshotCore<T>> c) {
    if (!c) co_return std::nullopt;
    if (auto v = c->try_recv()) co_return v;
    std::optional<T> out;
    co_await c->wait(0, 0, 0, &out);
    co_return out;
  }
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}
  void reset() {
    if (auto c = std::move(core_)) c->drop_receiver();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace gax_async
