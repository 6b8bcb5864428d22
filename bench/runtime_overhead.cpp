// Overhead of the action runtime per action, with a host executor that does nothing.
//
// Shapes: 100 independent actions in one level, 10 levels of 100, and 10,000 and 64,000 actions
// in one level; then 1,000 and 64,000 tools that wait, so as many of a level's actions as run at
// once are open together. Prints microseconds per action, the growth from 100 to 10,000 and to 64,000
// actions (1.00 is linear),
// and the ratio against the floor: the same number of calls made directly on the executor from
// one coroutine, with no runtime in between.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_base/clock.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_ir/actions.hpp"
#include "gax_services/system.hpp"
#include "gax_state/state_store.hpp"
#include "gax_validator/validator.hpp"
#include "noop_tools.hpp"

namespace {

using gax_json::Value;

using gax_bench::NoopExecutor;
using gax_engine::executor::ToolCallContext;

// `levels` levels of `width` tool calls; every action of level i waits on the first action of
// level i-1, so the dependency levels are exactly these. With `behavior` abort (the default of an
// action) a level runs its actions one after another instead of together.
gax_ir::ActionProposal make_proposal(std::size_t levels, std::size_t width,
                                     gax_ir::FailureBehavior behavior = gax_ir::FailureBehavior::skip) {
  gax_ir::ActionProposal p;
  p.id = fmt::format("bench-{}x{}", levels, width);
  p.source = "bench";
  for (std::size_t l = 0; l < levels; ++l) {
    for (std::size_t w = 0; w < width; ++w) {
      gax_ir::Action a;
      a.id = fmt::format("a{}_{}", l, w);
      a.type = gax_ir::ActionType::tool_call;
      a.tool = "noop";
      a.failure_behavior = behavior;
      a.parameters.emplace("n", Value(static_cast<std::uint64_t>(w)));
      if (l > 0) a.state_dependencies.push_back(fmt::format("gate{}", l));
      if (w == 0 && l + 1 < levels) a.expected_effects.emplace(fmt::format("gate{}", l + 1), Value(true));
      p.actions.push_back(std::move(a));
    }
  }
  return p;
}

// CPU time of the whole process (every thread), in microseconds: steadier than wall time on a
// machine that is busy with other work.
double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

double g_last_cpu_us_per_action = 0.0;

double run_runtime_us_per_action(const gax_ir::ActionProposal& p, int repeats, bool waiting = false) {
  double best = 1e300;
  double total_cpu = 0.0;  // CPU time is counted in ticks: only a sum over many runs means something
  for (int r = 0; r < repeats; ++r) {
    auto rt = gax_engine::Runtime::create(gax_base::system_clock(), gax_services::system_services().processes);
    if (waiting) {
      rt->with_executor(std::make_shared<NoopExecutor>(true));
    } else {
      rt->with_executor(std::make_shared<NoopExecutor>());
    }
    gax_async::block_on(rt->register_tool("noop"));
    // The gates exist, as the validator wants every state dependency to.
    for (const auto& a : p.actions) {
      for (const auto& [k, v] : a.expected_effects) (void)rt->state->set(k, v, "setup");
    }
    const double c0 = cpu_us();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = rt->execute_blocking(p);
    const auto t1 = std::chrono::steady_clock::now();
    total_cpu += cpu_us() - c0;
    if (result.results.size() != p.actions.size() || result.cost.actions_executed != p.actions.size()) {
      std::fprintf(stderr, "unexpected result: %zu results, %u executed\n", result.results.size(),
                   result.cost.actions_executed);
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / p.actions.size());
  }
  g_last_cpu_us_per_action = total_cpu / (static_cast<double>(repeats) * p.actions.size());
  return best;
}

double run_direct_us_per_call(std::size_t calls, int repeats) {
  auto exec = std::make_shared<NoopExecutor>();
  auto loop = [](std::shared_ptr<NoopExecutor> e, std::size_t n) -> gax_async::Task<void> {
    for (std::size_t i = 0; i < n; ++i) {
      std::string tool = "noop";
      Value params;
      ToolCallContext ctx;
      auto r = co_await e->execute_classified(std::move(tool), std::move(params), std::move(ctx));
      (void)r;
    }
  };
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    gax_async::block_on(loop(exec, calls));
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
  }
  return best;
}

// The per-action phases of the pipeline, each timed alone over the actions of `p` (best of
// `repeats`, microseconds per action): what the runtime's own work per action is made of.
void print_phase_breakdown(const gax_ir::ActionProposal& p, int repeats, double measured_us) {
  using Clock = std::chrono::steady_clock;
  const double n = static_cast<double>(p.actions.size());
  auto best_of = [&](auto&& body) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = Clock::now();
      body();
      best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n);
    }
    return best;
  };
  struct Phase {
    const char* name;
    double us;
  };
  std::vector<Phase> phases;
  phases.push_back({"proposal identity (JSON value + digest), per action", best_of([&] {
                      auto id = gax_engine::executor::proposal_journal_identity(p);
                      if (!id) std::exit(1);
                    })});
  phases.push_back({"parameters digest", best_of([&] {
                      for (const auto& a : p.actions) (void)gax_engine::executor::action_params_digest(a);
                    })});
  phases.push_back({"action copy", best_of([&] {
                      for (const auto& a : p.actions) {
                        gax_ir::Action copy = a;
                        (void)copy;
                      }
                    })});
  auto state = gax_state::StateStore::create(gax_base::system_clock());
  for (const auto& a : p.actions) {
    for (const auto& [k, v] : a.expected_effects) (void)state->set(k, v, "setup");
  }
  const auto schema = gax_ir::ToolSchema::with_name("noop");
  const gax_validator::ToolLookup tools = [&](std::string_view name) -> const gax_ir::ToolSchema* {
    return name == "noop" ? &schema : nullptr;
  };
  phases.push_back({"validation", best_of([&] {
                      for (const auto& a : p.actions) (void)gax_validator::validate_action(a, *state, tools);
                    })});
  // A fresh log each round, as each run has: spans and the four events an action records
  // (validated, executing, succeeded, its span's end), with details of the usual size.
  phases.push_back({"span open + close", best_of([&] {
                      gax_eventlog::EventLog log(gax_base::system_clock());
                      const std::string trace = "trace";
                      for (const auto& a : p.actions) {
                        gax_eventlog::EventData attrs;
                        attrs.emplace("action_id", Value(a.id));
                        attrs.emplace("tool", Value(*a.tool));
                        auto id = log.begin_span("action.tool_call", trace, std::string("parent"), std::move(attrs));
                        log.end_span(id, gax_eventlog::SpanStatus::ok);
                      }
                    })});
  phases.push_back({"3 events (validated, executing, succeeded)", best_of([&] {
                      gax_eventlog::EventLog log(gax_base::system_clock());
                      for (const auto& a : p.actions) {
                        log.append(gax_eventlog::EventKind::action_validated, a.id, p.id, {});
                        gax_eventlog::EventData e;
                        e.emplace("attempt", Value(std::uint64_t{1}));
                        e.emplace("tool", Value(*a.tool));
                        e.emplace("tool_source", Value("user_defined"));
                        log.append(gax_eventlog::EventKind::action_executing, a.id, p.id, std::move(e));
                        gax_eventlog::EventData d;
                        d.reserve(11);
                        d.emplace("attempt", Value(std::uint64_t{1}));
                        d.emplace("attempted", Value(true));
                        d.emplace("stage", Value("dispatch"));
                        d.emplace("tool", Value(*a.tool));
                        d.emplace("tool_source", Value("user_defined"));
                        d.emplace("params_digest", Value(std::string(64, 'a')));
                        d.emplace("ok", Value(true));
                        log.append(gax_eventlog::EventKind::action_succeeded, a.id, p.id, std::move(d));
                      }
                    })});
  std::printf("phases of one action (alone, best of %d, %zu actions):\n", repeats, p.actions.size());
  double sum = 0.0;
  for (const auto& ph : phases) {
    std::printf("  %-52s %6.2f us\n", ph.name, ph.us);
    sum += ph.us;
  }
  std::printf("  %-52s %6.2f us  (tasks, locks, snapshot, results, ordering)\n", "rest of the measured run",
              std::max(0.0, measured_us - sum));
}

}  // namespace

int main(int argc, char** argv) {
  // An optional argument runs only the shapes whose name holds it (for profiling one shape).
  const std::string only = argc > 1 ? argv[1] : "";
  // The level the Python module runs at: per-action INFO records are off.
  spdlog::set_level(spdlog::level::warn);
  struct Shape {
    const char* name;
    std::size_t levels;
    std::size_t width;
    int repeats;
    gax_ir::FailureBehavior behavior = gax_ir::FailureBehavior::skip;
    bool waiting = false;
  } shapes[] = {
      {"100 actions, one level", 1, 100, 100},
      {"10 levels of 100", 10, 100, 10},
      {"10,000 actions, one level", 1, 10'000, 3},
      // The default failure behaviour: one level run in turn, as a proposal that sets none does.
      {"100 actions in turn (abort)", 1, 100, 100, gax_ir::FailureBehavior::abort},
      {"64,000 actions, one level", 1, 64'000, 1},
      // Tools that wait: as many of the level's actions as run at once are open together (all
      // 1,000, and 1,024 of the 64,000), and each one's span is ended
      // among tens of thousands of others.
      {"1,000 waiting, one level", 1, 1'000, 10, gax_ir::FailureBehavior::skip, true},
      {"64,000 waiting, one level", 1, 64'000, 1, gax_ir::FailureBehavior::skip, true},
  };
  // Warm the shared runtime and the allocator.
  run_runtime_us_per_action(make_proposal(1, 100), 2);
  const double floor_us = run_direct_us_per_call(10'000, 5);
  std::printf("direct executor call (floor): %.3f us/call\n", floor_us);
  std::vector<double> per_action;
  for (const auto& s : shapes) {
    if (!only.empty() && std::string(s.name).find(only) == std::string::npos) {
      per_action.push_back(0.0);
      continue;
    }
    const auto p = make_proposal(s.levels, s.width, s.behavior);
    const double us = run_runtime_us_per_action(p, only.empty() ? s.repeats : s.repeats * 20, s.waiting);
    per_action.push_back(us);
    std::printf("%-28s %8.2f us/action (mean cpu %.2f)   runtime/floor %.0fx\n", s.name, us, g_last_cpu_us_per_action,
                us / floor_us);
  }
  if (per_action[3] > 0.0)
    print_phase_breakdown(make_proposal(1, 100, gax_ir::FailureBehavior::abort), 200, per_action[3]);
  std::printf("growth per action 100 -> 10,000: %.2f (1.00 = linear)\n", per_action[2] / per_action[0]);
  std::printf("growth per action 100 -> 64,000: %.2f (1.00 = linear); the 64,000-action level took %.2f s\n",
              per_action[4] / per_action[0], per_action[4] * 64'000 / 1e6);
  std::printf(
      "waiting tools, growth per action 1,000 -> 64,000: %.2f (1.00 = linear); the 64,000-action level took "
      "%.2f s\n",
      per_action[6] / per_action[5], per_action[6] * 64'000 / 1e6);
  std::printf("aim: <= 10 us/action without a hash-chained log: %s\n",
              per_action[0] <= 10.0 && per_action[2] <= 10.0 ? "met" : "NOT met");
  return 0;
}
