// Runs job(i) for i in [0, n) with at most `limit` in flight on this task's
// executor; results come back in index order whatever order they finished in.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gax_async/task.hpp"

namespace gax_workflow::detail {

template <class T>
gax_async::Task<std::vector<T>> run_bounded(std::size_t n, std::size_t limit,
                                            std::function<gax_async::Task<T>(std::size_t)> job) {
  namespace asio = boost::asio;
  if (n == 0) co_return std::vector<T>{};
  if (limit == 0) limit = 1;
  auto results = std::make_shared<std::vector<std::optional<T>>>(n);
  auto next = std::make_shared<std::size_t>(0);
  auto shared_job = std::make_shared<std::function<gax_async::Task<T>(std::size_t)>>(std::move(job));
  auto worker = [](std::shared_ptr<std::size_t> next, std::size_t n, std::shared_ptr<std::vector<std::optional<T>>> results,
                   std::shared_ptr<std::function<gax_async::Task<T>(std::size_t)>> job) -> gax_async::Task<void> {
    for (;;) {
      const std::size_t i = (*next)++;  // all workers share this one executor
      if (i >= n) co_return;
      T value = co_await (*job)(i);
      (*results)[i].emplace(std::move(value));
    }
  };
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<gax_async::Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  const std::size_t workers = std::min(limit, n);
  for (std::size_t w = 0; w < workers; ++w)
    ops.push_back(asio::co_spawn(ex, worker(next, n, results, shared_job), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  std::vector<T> out;
  out.reserve(n);
  for (auto& r : *results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace gax_workflow::detail
