// Multi-producer multi-consumer channel, unbounded by default. Items reach
// receivers in send order; waiting receivers are served in arrival order.
// Closing (or destroying the channel) lets receivers drain what was sent,
// then they get nullopt; sends after close fail.
//
// A receive that loses a race (for example inside gax_async::until) after an
// item was handed to it drops that item: do not race recv() against other
// work when every item matters.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "gax_async/coro.hpp"
#include "gax_async/internal/wait_queue.hpp"

namespace gax_async {

namespace detail {

template <class T>
struct SendSlot {
  std::optional<T> item;
  bool sent = false;
};

template <class T>
class ChannelCore : public WaitQueue {
 public:
  static constexpr int kReceivers = 0;
  static constexpr int kSenders = 1;

  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  // 0 = accepted, 1 = full, 2 = closed.
  int try_send(T& v) {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (closed_) return 2;
    if (!has_room_locked()) return 1;
    deliver_locked(std::move(v), wake);
    return 0;
  }
  std::optional<T> try_recv() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    if (buf_.empty()) return std::nullopt;
    return take_locked(wake);
  }
  // Whether a receive would finish at once (item or closed).
  bool ready() const {
    std::lock_guard lock(mutex_);
    return !buf_.empty() || closed_;
  }
  void close() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Receivers wait only while the buffer is empty: they get nullopt.
    grant_all_locked(kReceivers, wake);
    // Senders still holding their items learn they were refused.
    grant_all_locked(kSenders, wake);
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return buf_.size();
  }

 private:
  bool has_room_locked() const { return capacity_ == 0 || (buf_.size() < capacity_ && empty_locked(kSenders)); }
  void deliver_locked(T&& v, Wakeups& wake) {
    if (!empty_locked(kReceivers)) {
      *static_cast<std::optional<T>*>(front_locked(kReceivers).slot) = std::move(v);
      grant_front_locked(kReceivers, wake);
    } else {
      buf_.push_back(std::move(v));
    }
  }
  T take_locked(Wakeups& wake) {
    T v = std::move(buf_.front());
    buf_.pop_front();
    // Room appeared: move waiting senders' items in, in their order.
    while (capacity_ != 0 && buf_.size() < capacity_ && !empty_locked(kSenders)) {
      auto* s = static_cast<SendSlot<T>*>(front_locked(kSenders).slot);
      buf_.push_back(std::move(*s->item));
      s->item.reset();
      s->sent = true;
      grant_front_locked(kSenders, wake);
    }
    return v;
  }
  bool try_grant_locked(Waiter& w, Wakeups& wake) override {
    if (w.list == kReceivers) {
      if (!buf_.empty()) {
        *static_cast<std::optional<T>*>(w.slot) = take_locked(wake);
        return true;
      }
      return closed_;
    }
    auto* s = static_cast<SendSlot<T>*>(w.slot);
    if (closed_) return true;
    if (!has_room_locked()) return false;
    deliver_locked(std::move(*s->item), wake);
    s->item.reset();
    s->sent = true;
    return true;
  }

  std::size_t capacity_;
  std::deque<T> buf_;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class Channel {
 public:
  // capacity 0: unbounded.
  explicit Channel(std::size_t capacity = 0) : core_(std::make_shared<detail::ChannelCore<T>>(capacity)) {}
  ~Channel() {
    try {
      core_->close();
    } catch (const gax_base::HeldAcrossFork&) {
      // A thread of the parent was inside the channel at the fork: it stays as it is.
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never waits: false when the channel is closed (or, when bounded, full).
  bool send(T v) { return core_->try_send(v) == 0; }

  // Waits for room in a bounded channel; false when it is (or gets) closed.
  Task<bool> send_async(T v) { return send_on(core_, std::move(v)); }

  // The next item; nullopt once the channel is closed and drained.
  Task<std::optional<T>> recv() { return recv_on(core_); }

  // For dedicated threads (refused on a runtime thread).
  std::optional<T> recv_blocking() {
    if (auto v = core_->try_recv()) return v;
    std::optional<T> out;
    core_->wait_blocking(detail::ChannelCore<T>::kReceivers, 0, 0, &out);
    return out;
  }

  std::optional<T> try_recv() { return core_->try_recv(); }
  void close() { core_->close(); }
  bool is_closed() const { return core_->closed(); }
  std::size_t size() const { return core_->size(); }
  // Receivers and senders currently waiting.
  std::size_t waiters() const { return core_->waiting(); }

 private:
  // The tasks hold the shared core, so they do not depend on this object.
  static Task<bool> send_on(std::shared_ptr<detail::ChannelCore<T>> c, T v) {
    if (int r = c->try_send(v); r != 1) co_return r == 0;
    detail::SendSlot<T> s;
    s.item.emplace(std::move(v));
    co_await c->wait(detail::ChannelCore<T>::kSenders, 0, 0, &s);
    co_return s.sent;
  }

  static Task<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelCore<T>> c) {
    if (auto v = c->try_recv()) co_return v;
    std::optional<T> out;
    co_await c->wait(detail::ChannelCore<T>::kReceivers, 0, 0, &out);
    co_return out;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

}  // namespace gax_async
