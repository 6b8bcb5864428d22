// Memory and cost of one concurrent level as it grows: 100, 1,000, 32,000 and 64,000 independent
// trivial tool calls in one level, with tools that answer at once and with tools that first let
// the runtime run other work (so every action of the level has begun before one ends).
//
// Each shape runs in a fresh process (this program started again with "--one"), so one shape's
// heap does not serve the next: after a warm-up run of 100 actions, the peak resident set is reset
// (clear_refs 5), and the first run of the shape reports its peak above the resident set before it
// (per action), its minor page faults, and its time; further runs give the best time per action.
// Prints the growth of the per-action time from 100 actions (1.00 = linear).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_base/clock.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_ir/actions.hpp"
#include "gax_services/system.hpp"
#include "gax_state/state_store.hpp"
#include "noop_tools.hpp"

extern char** environ;

namespace {

using gax_json::Value;

using gax_bench::NoopExecutor;

gax_ir::ActionProposal make_level(std::size_t width) {
  gax_ir::ActionProposal p;
  p.id = fmt::format("level-{}", width);
  p.source = "bench";
  p.actions.reserve(width);
  for (std::size_t w = 0; w < width; ++w) {
    gax_ir::Action a;
    a.id = fmt::format("a{}", w);
    a.type = gax_ir::ActionType::tool_call;
    a.tool = "noop";
    a.failure_behavior = gax_ir::FailureBehavior::skip;
    a.parameters.emplace("n", Value(static_cast<std::uint64_t>(w)));
    p.actions.push_back(std::move(a));
  }
  return p;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double run_once(const gax_ir::ActionProposal& p, bool waiting) {
  auto rt = gax_engine::Runtime::create(gax_base::system_clock(), gax_services::system_services().processes);
  rt->with_executor(std::make_shared<NoopExecutor>(waiting));
  gax_async::block_on(rt->register_tool("noop"));
  const auto t0 = std::chrono::steady_clock::now();
  auto result = rt->execute_blocking(p);
  const auto t1 = std::chrono::steady_clock::now();
  if (result.results.size() != p.actions.size() || result.cost.actions_executed != p.actions.size()) {
    std::fprintf(stderr, "unexpected result: %zu results, %u executed\n", result.results.size(),
                 result.cost.actions_executed);
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / p.actions.size();
}

// One shape in this process: "peak_bytes_per_action faults first_us best_us".
int run_one(std::size_t width, bool waiting) {
  spdlog::set_level(spdlog::level::warn);
  run_once(make_level(100), waiting);
  const auto p = make_level(width);
  reset_peak();
  const long rss0 = status_kib("VmRSS");
  const long f0 = minor_faults();
  const double first = run_once(p, waiting);
  const long faults = minor_faults() - f0;
  const long hwm = status_kib("VmHWM");
  double best = first;
  const int repeats = width <= 100 ? 200 : width <= 1000 ? 30 : 3;
  for (int r = 1; r < repeats; ++r) best = std::min(best, run_once(p, waiting));
  std::printf("%.1f %ld %.3f %.3f\n", (hwm - rss0) * 1024.0 / static_cast<double>(width), faults, first, best);
  return 0;
}

struct Measured {
  double peak_per_action = 0;
  long faults = 0;
  double first_us = 0;
  double best_us = 0;
};

Measured measure_in_child(const char* self, std::size_t width, bool waiting) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const std::string w = std::to_string(width);
  std::array<char*, 5> argv{const_cast<char*>(self), const_cast<char*>("--one"), const_cast<char*>(w.c_str()),
                            const_cast<char*>(waiting ? "waiting" : "noop"), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "shape of %zu actions failed\n", width);
    std::exit(1);
  }
  Measured m;
  std::istringstream in(out);
  in >> m.peak_per_action >> m.faults >> m.first_us >> m.best_us;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") {
    return run_one(std::strtoul(argv[2], nullptr, 10), std::string(argv[3]) == "waiting");
  }
  const std::size_t widths[] = {100, 1'000, 32'000, 64'000};
  for (bool waiting : {false, true}) {
    std::printf("%s tools, one concurrent level:\n", waiting ? "waiting" : "immediate");
    std::printf("  %8s %14s %12s %10s %12s %12s %8s\n", "actions", "peak B/action", "faults", "faults/act",
                "first us/act", "best us/act", "growth");
    double base = 0;
    for (auto w : widths) {
      const Measured m = measure_in_child("/proc/self/exe", w, waiting);
      if (w == 100) base = m.best_us;
      std::printf("  %8zu %14.0f %12ld %10.2f %12.2f %12.2f %8.2f\n", w, m.peak_per_action, m.faults,
                  static_cast<double>(m.faults) / static_cast<double>(w), m.first_us, m.best_us, m.best_us / base);
    }
  }
  std::printf(
      "aim: a level of 32,000 under 4 KB per action at its peak; per-action time at most 2x from 100 to 64,000\n");
  return 0;
}
