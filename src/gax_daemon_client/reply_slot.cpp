#include "gax_base/fork.hpp"
#include "gax_daemon_client/internal/client_state.hpp"

namespace gax_daemon_client {

namespace {

// Watches the bounded waits of every client: one task on the shared runtime,
// running only while some call waits, ends each wait whose limit passed.
class IdleSweeper {
 public:
  static IdleSweeper& get() {
    static auto* const s = [] {
      auto* made = new IdleSweeper();  // leaked: waits may outlive every static
      gax_base::on_fork(gax_base::ForkLevel::state, {nullptr, nullptr, &forget_parents_waits, made});
      return made;
    }();
    return *s;
  }
  void watch(const std::shared_ptr<ReplySlot>& s) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      watched_.push_back(s);
      const unsigned gen = gax_async::process_generation();
      if (!running_ || generation_ != gen) {
        running_ = true;
        generation_ = gen;
        start = true;
      }
    }
    if (!start) return;
    try {
      gax_async::spawn(sweep());
    } catch (...) {
      std::lock_guard lk(mu_);
      running_ = false;  // the next wait tries again
      throw;
    }
  }

 private:
  // How late a limit may be noticed at most.
  static constexpr auto kTick = std::chrono::milliseconds(20);

  Task<void> sweep() {
    for (;;) {
      co_await gax_async::sleep_for(kTick);
      std::vector<std::shared_ptr<ReplySlot>> expired;
      {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        std::erase_if(watched_, [&](const std::weak_ptr<ReplySlot>& w) {
          auto s = w.lock();
          if (!s || s->settled.load(std::memory_order_relaxed)) return true;
          if (now < s->deadline()) return false;
          expired.push_back(std::move(s));
          return true;
        });
        if (watched_.empty() && expired.empty()) {
          running_ = false;
          co_return;
        }
      }
      for (auto& s : expired) ReplySlot::complete(s, ReplySlot::State::timed_out);
    }
  }

  // A forked child: the waits watched are the parent's, on executors whose threads stayed behind
  // (their locks perhaps held), and the sweep that ran them is gone. They are left as they are.
  static void forget_parents_waits(void* self) {
    auto* s = static_cast<IdleSweeper*>(self);
    new std::vector<std::weak_ptr<ReplySlot>>(std::move(s->watched_));  // leaked on purpose
    s->watched_.clear();
    s->running_ = false;
  }

  // Taken before a fork (the sections take no other lock), so the child's is free.
  gax_base::ForkSafeMutex& mu_ = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  std::vector<std::weak_ptr<ReplySlot>> watched_;
  bool running_ = false;
  unsigned generation_ = 0;
};

}  // namespace

Task<bool> ReplySlot::wait(std::optional<std::chrono::nanoseconds> bound, bool extends) {
  {
    std::lock_guard lk(mu);
    if (state != State::waiting) co_return state != State::timed_out;
  }
  if (bound) {
    limit = std::chrono::duration_cast<Clock::duration>(*bound);
    progress_extends = extends;
    started = Clock::now();
    IdleSweeper::get().watch(shared_from_this());
  }
  boost::system::error_code ec;
  auto start_waiting = [this](auto handler) {
    std::lock_guard lk(mu);
    if (state != State::waiting) {
      auto run = [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); };
      asio::post(ex, std::move(run));
      return;
    }
    auto cs = asio::get_associated_cancellation_slot(handler);
    if (cs.is_connected()) {
      cancel_slot = cs;
      cs.assign([weak = weak_from_this()](asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        auto s = weak.lock();
        if (!s) return;
        asio::dispatch(s->ex, [s] {
          std::lock_guard lk(s->mu);
          s->wake(asio::error::operation_aborted);
        });
      });
    }
    waiter.emplace(std::move(handler));
  };
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start_waiting), token);
  std::unique_lock lk(mu);
  if (state == State::timed_out) co_return false;
  if (state != State::waiting) co_return true;
  lk.unlock();
  throw boost::system::system_error(ec ? ec : boost::system::error_code(asio::error::operation_aborted));
}

}  // namespace gax_daemon_client
