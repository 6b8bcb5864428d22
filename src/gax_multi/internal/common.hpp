// What the pattern files share: failed outputs, the bounded fan-out of agent
// runs, the diagnostic span, the JSON-object finder and one agent's run over
// a fresh runtime.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cxxabi.h>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_multi/patterns.hpp"

namespace gax_multi::detail {

// name, empty answer, `error`, nothing else.
AgentOutput failed_output(std::string name, std::string error, double duration_ms = 0.0);

// "- {name}: {excerpt}" lines of the answered outputs, joined with "\n".
std::string answer_lines(const std::vector<AgentOutput>& outputs, std::size_t max_bytes,
                         std::string_view exclude_name = {}, bool exclude = false);

// Milliseconds since `start` as a float.
double elapsed_ms(std::chrono::steady_clock::time_point start);

// The diagnostic span of one pattern run ("multi.swarm", ...): logged at
// info level on entry and exit.
class Span {
 public:
  explicit Span(const char* name);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  const char* name_;
};

// Registers each tool the agent definition lists on the runtime, in order.
gax_async::Task<void> register_tools(const std::shared_ptr<Runtime>& rt, const std::vector<std::string>& tools);

// One agent run on a fresh runtime over the shared infrastructure (with the
// spec's tools registered when `with_tools`) and a fresh mailbox.
gax_async::Task<AgentResult> run_fresh(const RunnerRef& runner, const SharedInfra& infra, const AgentSpec& spec,
                                       std::string task, bool with_tools);

// A cancellation of the awaiting operation (Ctrl-C, a dropped run) must end
// the fan-out, not become one agent's failure.
inline bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && se->code() == boost::asio::error::operation_aborted;
}

// Runs job(i) for every i in [0, n) with at most `limit` in flight (limit >=
// 1), on this task's executor, and returns their results in index order. A
// job that throws gets "join error: {what}" as its failure. Only `limit`
// coroutines exist at once, however large n is.
template <class T>
gax_async::Task<std::vector<std::expected<T, std::string>>> run_bounded(
    std::size_t n, std::size_t limit, std::function<gax_async::Task<T>(std::size_t)> job) {
  namespace asio = boost::asio;
  auto results = std::make_shared<std::vector<std::optional<std::expected<T, std::string>>>>(n);
  if (n == 0) co_return std::vector<std::expected<T, std::string>>{};
  auto next = std::make_shared<std::size_t>(0);
  auto shared_job = std::make_shared<std::function<gax_async::Task<T>(std::size_t)>>(std::move(job));
  auto worker = [](std::shared_ptr<std::size_t> next, std::size_t n,
                   std::shared_ptr<std::vector<std::optional<std::expected<T, std::string>>>> results,
                   std::shared_ptr<std::function<gax_async::Task<T>(std::size_t)>> job) -> gax_async::Task<void> {
    for (;;) {
      const std::size_t i = (*next)++;  // every worker runs on this one executor
      if (i >= n) co_return;
      try {
        T value = co_await (*job)(i);
        (*results)[i].emplace(std::move(value));
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        (*results)[i].emplace(std::unexpected(std::string("join error: ") + e.what()));
      } catch (...) {
        (*results)[i].emplace(std::unexpected(std::string("join error: unknown exception")));
      }
    }
  };
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<gax_async::Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  const std::size_t workers = std::min(limit, n);
  ops.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    ops.push_back(asio::co_spawn(ex, worker(next, n, results, shared_job), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  std::vector<std::expected<T, std::string>> out;
  out.reserve(n);
  for (auto& r : *results) {
    if (r) {
      out.push_back(std::move(*r));
    } else {
      out.push_back(std::unexpected(std::string("internal: missing join result")));
    }
  }
  co_return out;
}

}  // namespace gax_multi::detail
