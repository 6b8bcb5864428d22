#include <cxxabi.h>

#include "gax_base/clock.hpp"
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

double elapsed_ms(const gax_base::Clock& clock, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(clock.monotonic_now() - start).count();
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

std::string join_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& x) {
    return std::string("join error: ") + x.what();
  } catch (...) {
    return "join error: unknown exception";
  }
}

}  // namespace detail
}  // namespace gax_multi
