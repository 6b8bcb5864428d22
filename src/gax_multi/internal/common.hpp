// What the pattern files share: failed outputs, the bounded fan-out of agent
// runs, the diagnostic span, the JSON-object finder and one agent's run over
// a fresh runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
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
// 1), on this task's executor. Returns, in index order, the failure of each
// job: "join error: {what}" for one that threw, nothing for one that
// completed. Only `limit` coroutines exist at once, however large n is. A
// cancellation of the awaiting operation propagates. Compiled once: the
// spawning and joining is the costly part to instantiate.
gax_async::Task<std::vector<std::optional<std::string>>> run_bounded_jobs(
    std::size_t n, std::size_t limit, std::function<gax_async::Task<void>(std::size_t)> job);

template <class T>
gax_async::Task<void> store_job_result(std::shared_ptr<std::vector<std::optional<T>>> values,
                                       std::shared_ptr<std::function<gax_async::Task<T>(std::size_t)>> job,
                                       std::size_t i) {
  T value = co_await (*job)(i);
  (*values)[i].emplace(std::move(value));
}

// run_bounded_jobs over jobs with a result: their results (or failures) in
// index order.
template <class T>
gax_async::Task<std::vector<std::expected<T, std::string>>> run_bounded(
    std::size_t n, std::size_t limit, std::function<gax_async::Task<T>(std::size_t)> job) {
  auto values = std::make_shared<std::vector<std::optional<T>>>(n);
  auto shared_job = std::make_shared<std::function<gax_async::Task<T>(std::size_t)>>(std::move(job));
  std::function<gax_async::Task<void>(std::size_t)> store = [values, shared_job](std::size_t i) {
    return store_job_result<T>(values, shared_job, i);
  };
  auto failures = co_await run_bounded_jobs(n, limit, std::move(store));
  std::vector<std::expected<T, std::string>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (failures[i]) {
      out.push_back(std::unexpected(std::move(*failures[i])));
    } else if ((*values)[i]) {
      out.push_back(std::move(*(*values)[i]));
    } else {
      out.push_back(std::unexpected(std::string("internal: missing join result")));
    }
  }
  co_return out;
}

}  // namespace gax_multi::detail
