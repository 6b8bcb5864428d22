#include "gax_async/clock_sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>

namespace gax_async {
namespace {

namespace casio = boost::asio;

// Returns once the clock has reached `deadline`. Each round arms a timer: a real clock sets it to
// the time left; a clock that serves wake-ups itself leaves it at "never" and its wake-up, posted
// to the timer's executor, moves the expiry to "already" (which also ends a wait not yet begun).
Task<void> reach_deadline(const gax_base::Clock& clock, gax_base::Clock::MonotonicTime deadline) {
  const auto ex = co_await casio::this_coro::executor;
  for (;;) {
    const auto now = clock.monotonic_now();
    if (now >= deadline) co_return;
    auto bell = std::make_shared<casio::steady_timer>(ex, casio::steady_timer::time_point::max());
    std::function<void()> ring = [bell] {
      casio::post(bell->get_executor(), [bell] { bell->expires_at(casio::steady_timer::time_point::min()); });
    };
    const auto alarm = clock.wake_at(deadline, std::move(ring));
    if (!alarm) bell->expires_after(deadline - now);
    auto [ec] = co_await bell->async_wait(casio::as_tuple(casio::use_awaitable));
    // An abort is the bell's own wake-up unless the wait itself was cancelled from outside.
    const auto state = co_await casio::this_coro::cancellation_state;
    if (state.cancelled() != casio::cancellation_type::none)
      throw boost::system::system_error(casio::error::operation_aborted);
    (void)ec;
  }
}

}  // namespace

Task<bool> sleep_until(const gax_base::Clock& clock, gax_base::Clock::MonotonicTime deadline,
                       CancellationToken cancel) {
  if (cancel.cancelled()) co_return false;
  if (clock.monotonic_now() >= deadline) co_return true;
  const bool reached = co_await until_cancelled(cancel, reach_deadline(clock, deadline));
  co_return reached;
}

Task<void> reach(const gax_base::Clock& clock, gax_base::Clock::MonotonicTime deadline) {
  (void)co_await sleep_until(clock, deadline, CancellationToken{});
}

}  // namespace gax_async
