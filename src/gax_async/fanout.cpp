#include "gax_async/fanout.hpp"

#include <cxxabi.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "gax_async/coro.hpp"

namespace gax_async {

namespace {

using Job = std::function<Task<void>(std::size_t)>;
using Errors = std::vector<std::exception_ptr>;

struct FanOutState {
  FanOutState(std::size_t n, Job j, AfterThrow a) : errors(n), job(std::move(j)), after_throw(a) {}
  std::size_t next = 0;  // every worker runs on the one executor: no lock needed
  bool stopped = false;
  Errors errors;
  Job job;
  AfterThrow after_throw;
};

// One worker of the fan-out: takes the next index until none is left.
Task<void> fan_out_worker(std::shared_ptr<FanOutState> st, std::size_t n) {
  for (;;) {
    if (st->stopped) co_return;
    const std::size_t i = st->next++;
    if (i >= n) co_return;
    try {
      co_await st->job(i);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      st->errors[i] = std::current_exception();
    } catch (...) {
      st->errors[i] = std::current_exception();
    }
    if (st->errors[i] && st->after_throw == AfterThrow::start_no_more) st->stopped = true;
  }
}

}  // namespace

Task<Errors> run_bounded_jobs(std::size_t n, std::size_t limit, Job job, AfterThrow after_throw) {
  namespace asio = boost::asio;
  if (n == 0) co_return Errors{};
  if (limit == 0) limit = 1;
  auto st = std::make_shared<FanOutState>(n, std::move(job), after_throw);
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  const std::size_t workers = std::min(limit, n);
  ops.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) ops.push_back(asio::co_spawn(ex, fan_out_worker(st, n), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  co_return std::move(st->errors);
}

}  // namespace gax_async
