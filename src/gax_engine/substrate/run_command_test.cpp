#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_engine/substrate/internal/substrate.hpp"
#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_engine/tools/internal/test_support.hpp"
#include "gax_process/process.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_engine::substrate {
namespace {

using gax_async::block_on;
using gax_engine::testing::ScopedCwd;
using gax_engine::testing::TempDir;
using Clock = std::chrono::steady_clock;

Result<SubstrateCommandOutput> run(std::string cmd, std::optional<double> timeout = std::nullopt) {
  LocalSubstrate local(::gax_engine::testing::test_processes());
  return block_on(local.run_command(std::move(cmd), timeout));
}

// True when the process is gone or only a zombie waiting for its reaper.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunCommand, ReportsExitCodesAndSignals) {
  auto r = run("exit 3");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "");
  EXPECT_EQ(r->stderr_text, "");
  r = run("kill -9 $$");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, -1);
}

TEST(RunCommand, CapturesBothStreamsAndReplacesInvalidUtf8) {
  auto r = run("printf 'a\\377b'; printf 'oops\\n' >&2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r->stderr_text, "oops\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunCommand, InheritsEnvironmentAndWorkingDirectoryButNotInput) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  setenv("GAX_ENGINE_TEST_VALUE", "it's here", 1);
  auto r = run("printf '%s|' \"$GAX_ENGINE_TEST_VALUE\"; pwd; cat");
  unsetenv("GAX_ENGINE_TEST_VALUE");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "it's here|" + std::filesystem::current_path().string() + "\n");
}

TEST(RunCommand, OutputIsKeptUpToTheLimitAndNotReadPastIt) {
  // Half a gigabyte offered on each stream in turn: the first kCommandOutputLimit bytes are kept.
  auto r = run("head -c 536870912 /dev/zero | tr '\\0' o; head -c 536870912 /dev/zero | tr '\\0' e >&2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text.size(), kCommandOutputLimit);
  EXPECT_EQ(r->stdout_text.find_first_not_of('o'), std::string::npos);
  EXPECT_TRUE(r->stdout_cut);
  EXPECT_EQ(r->stderr_text.size(), kCommandOutputLimit);
  EXPECT_TRUE(r->stderr_cut);
  // A writer that never ends is stopped by the closed pipe, well before its deadline.
  const auto start = Clock::now();
  r = run("cat /dev/zero", 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(r->stdout_text.size(), kCommandOutputLimit);
  EXPECT_TRUE(r->stdout_cut);
  // One that ignores the closed pipe still ends at its deadline.
  r = run("trap '' PIPE; while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command timed out after 1s");
  r = run("echo short");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->stdout_cut);
  EXPECT_FALSE(r->stderr_cut);
}

TEST(RunCommand, TimeoutFailsAndEndsTheWholeProcessGroup) {
  TempDir dir;
  const auto pid_file = dir / "bg.pid";
  const auto start = Clock::now();
  auto r = run("sleep 30 & echo $! > '" + pid_file.string() + "'; wait", 0.5);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command timed out after 0.5s");
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
  EXPECT_LT(elapsed, std::chrono::seconds(4));
  const pid_t bg = std::stoi(gax_engine::testing::slurp(pid_file));
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = process_ended(bg);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "background child " << bg << " outlived the timeout";
}

TEST(RunCommand, ATermIgnoringCommandIsKilledAfterTheGrace) {
  const auto start = Clock::now();
  auto r = run("trap '' TERM; sleep 30", 0.2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command timed out after 0.2s");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(RunCommand, ZeroOrNegativeOrNoTimeoutWaitsForTheEnd) {
  for (std::optional<double> t : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-1.0)}) {
    auto r = run("sleep 0.3; echo done", t);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "done\n");
  }
  auto r = run("echo quick", 1e300);  // a deadline too far to represent means none
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "quick\n");
}

// Keeps what the substrate asks of it and answers with the output (or error) the test sets; starts
// nothing.
class RecordingSpawner final : public gax_services::ProcessSpawner {
 public:
  struct Call {
    gax_process::Spec spec;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds grace;
  };
  std::vector<Call> calls;
  std::expected<gax_process::Output, std::string> reply = gax_process::Output{};

  std::expected<gax_process::Child, std::string> spawn(const gax_process::Spec&) override {
    return std::unexpected(std::string("spawn is not expected here"));
  }
  Task<std::expected<gax_process::Output, std::string>> run(gax_process::Spec spec, std::chrono::milliseconds timeout,
                                                            std::chrono::milliseconds grace) override {
    calls.push_back(Call{std::move(spec), timeout, grace});
    co_return reply;
  }
};

TEST(RunCommandSpawner, CommandsStartThroughTheSpawnerTheSubstrateWasGiven) {
  auto spawner = std::make_shared<RecordingSpawner>();
  gax_process::Output out;
  out.status.code = 7;
  out.out = "a\xFF";
  out.err = "warn";
  out.err_cut = true;
  spawner->reply = out;
  LocalSubstrate local(spawner);
  auto r = block_on(local.run_command("echo hi", 2.5));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->stdout_text, "a\xEF\xBF\xBD");
  EXPECT_EQ(r->stderr_text, "warn");
  EXPECT_FALSE(r->stdout_cut);
  EXPECT_TRUE(r->stderr_cut);
  ASSERT_EQ(spawner->calls.size(), 1u);
  const auto& call = spawner->calls[0];
  EXPECT_EQ(call.spec.argv, (std::vector<std::string>{"sh", "-c", "echo hi"}));
  EXPECT_EQ(call.spec.group, gax_process::Spec::Group::new_process_group);
  EXPECT_EQ(call.spec.in, gax_process::Spec::Stdio::null);
  EXPECT_EQ(call.spec.out, gax_process::Spec::Stdio::pipe);
  EXPECT_EQ(call.spec.err, gax_process::Spec::Stdio::pipe);
  EXPECT_EQ(call.spec.output_limit, kCommandOutputLimit);
  EXPECT_EQ(call.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(call.grace, kCommandKillGrace);

  // No limit is zero to the spawner; its time-out and its errors come back in the substrate's words.
  (void)block_on(local.run_command("true", std::nullopt));
  EXPECT_EQ(spawner->calls.back().timeout, std::chrono::milliseconds(0));
  out.timed_out = true;
  spawner->reply = out;
  auto late = block_on(local.run_command("sleep 9", 0.1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "command timed out after 0.1s");
  spawner->reply = std::unexpected(std::string("fork: Resource temporarily unavailable"));
  auto refused = block_on(local.run_command("true", 1.0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to run command: fork: Resource temporarily unavailable");

  LocalSubstrate without(nullptr);
  auto none = block_on(without.run_command("true", 1.0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "failed to run command: no process spawner");
}

TEST(RunCommandSpawner, TheRuntimeHandsItsSpawnerToTheSubstrateItBuilds) {
  auto spawner = std::make_shared<RecordingSpawner>();
  auto rt = executor::Runtime::create(gax_testing::ManualClock::make(), spawner);
  EXPECT_EQ(rt->processes, spawner);
  std::shared_ptr<Substrate> sub = rt->substrate.value;
  ASSERT_TRUE(sub);
  EXPECT_TRUE(block_on(sub->run_command("echo from the runtime", std::nullopt)));
  ASSERT_EQ(spawner->calls.size(), 1u);
  EXPECT_EQ(spawner->calls[0].spec.argv.back(), "echo from the runtime");
}

}  // namespace
}  // namespace gax_engine::substrate
