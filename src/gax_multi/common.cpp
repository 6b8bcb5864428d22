#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <cxxabi.h>

#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_multi/internal/common.hpp"

namespace gax_multi {

bool answered(const AgentOutput& o) { return !o.error && !o.answer.empty(); }

namespace detail {

AgentOutput failed_output(std::string name, std::string error, double duration_ms) {
  AgentOutput o;
  o.name = std::move(name);
  o.error = std::move(error);
  o.duration_ms = duration_ms;
  return o;
}

std::string answer_lines(const std::vector<AgentOutput>& outputs, std::size_t max_bytes, std::string_view exclude_name,
                         bool exclude) {
  std::string out;
  bool first = true;
  for (const auto& o : outputs) {
    if (!answered(o)) continue;
    if (exclude && o.name == exclude_name) continue;
    if (!first) out += '\n';
    first = false;
    out += "- ";
    out += o.name;
    out += ": ";
    out += excerpt(o.answer, max_bytes);
  }
  return out;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Span::Span(const char* name) : name_(name) { gax_base::logger(gax_base::log_target::multi)->info("{}: enter", name_); }
Span::~Span() { gax_base::logger(gax_base::log_target::multi)->info("{}: exit", name_); }

gax_async::Task<void> register_tools(const std::shared_ptr<Runtime>& rt, const std::vector<std::string>& tools) {
  for (const auto& t : tools) co_await rt->register_tool(t);
}

gax_async::Task<AgentResult> run_fresh(const RunnerRef& runner, const SharedInfra& infra, const AgentSpec& spec,
                                       std::string task, bool with_tools) {
  auto rt = infra.make_runtime();
  if (with_tools) co_await register_tools(rt, spec.tools);
  auto mailbox = std::make_shared<Mailbox>();
  co_return co_await runner->run_in(spec, std::move(task), std::move(rt), std::move(mailbox));
}

namespace {

using Job = std::function<gax_async::Task<void>(std::size_t)>;
using Failures = std::vector<std::optional<std::string>>;

// One of run_bounded_jobs's workers: takes the next index until none is left.
gax_async::Task<void> bounded_worker(std::shared_ptr<std::size_t> next, std::size_t n,
                                     std::shared_ptr<Failures> failures, std::shared_ptr<Job> job) {
  for (;;) {
    const std::size_t i = (*next)++;  // every worker runs on this one executor
    if (i >= n) co_return;
    try {
      co_await (*job)(i);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      (*failures)[i] = std::string("join error: ") + e.what();
    } catch (...) {
      (*failures)[i] = std::string("join error: unknown exception");
    }
  }
}

}  // namespace

gax_async::Task<Failures> run_bounded_jobs(std::size_t n, std::size_t limit, Job job) {
  namespace asio = boost::asio;
  if (n == 0) co_return Failures{};
  auto failures = std::make_shared<Failures>(n);
  auto next = std::make_shared<std::size_t>(0);
  auto shared_job = std::make_shared<Job>(std::move(job));
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<gax_async::Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  const std::size_t workers = std::min(limit, n);
  ops.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    ops.push_back(asio::co_spawn(ex, bounded_worker(next, n, failures, shared_job), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  co_return std::move(*failures);
}

}  // namespace detail
}  // namespace gax_multi
