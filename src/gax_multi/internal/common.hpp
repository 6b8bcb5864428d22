// What the pattern files share: failed outputs, the bounded fan-out of agent
// runs, the diagnostic span, the JSON-object finder and one agent's run over
// a fresh runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/fanout.hpp"
#include "gax_multi/patterns.hpp"

namespace gax_base {
class Clock;
}  // namespace gax_base

namespace gax_multi::detail {

// name, empty answer, `error`, nothing else.
AgentOutput failed_output(std::string name, std::string error, double duration_ms = 0.0);

// "- {name}: {excerpt}" lines of the answered outputs, joined with "\n".
std::string answer_lines(const std::vector<AgentOutput>& outputs, std::size_t max_bytes,
                         std::string_view exclude_name = {}, bool exclude = false);

// Milliseconds from `start` to `clock`'s monotonic now, as a float.
double elapsed_ms(const gax_base::Clock& clock, std::chrono::steady_clock::time_point start);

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

// The failure text of an agent run that threw: "join error: {what}".
std::string join_error(const std::exception_ptr& e);

// The bounded fan-out of agent runs: job(i) for every i in [0, n) with at most
// `limit` in flight; their results, or "join error: ..." for a run that threw,
// in index order. A cancellation of the awaiting operation propagates.
template <class T>
gax_async::Task<std::vector<std::expected<T, std::string>>> run_bounded(
    std::size_t n, std::size_t limit, std::function<gax_async::Task<T>(std::size_t)> job) {
  auto run = co_await gax_async::run_bounded<T>(n, limit, std::move(job));
  std::vector<std::expected<T, std::string>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (run.errors[i]) {
      out.push_back(std::unexpected(join_error(run.errors[i])));
    } else {
      out.push_back(std::move(*run.values[i]));
    }
  }
  co_return out;
}

}  // namespace gax_multi::detail
