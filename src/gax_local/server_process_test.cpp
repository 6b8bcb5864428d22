#include "gax_local/server_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "gax_async/runtime.hpp"
#include "gax_local/admission.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;

fs::path script(const gax_testing::TempDir& d, const std::string& name, const std::string& body) {
  auto p = d.write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

std::vector<pid_t> members(pid_t pgid) {
  auto m = process_group_members(pgid);
  return m ? *m : std::vector<pid_t>{};
}

// A server that starts a grandchild in its group, reports on stderr and keeps running.
ServerLaunch launch_of(const fs::path& exe, const gax_testing::TempDir& d, std::optional<fs::path> home) {
  ServerLaunch l;
  l.executable = exe;
  l.runtime_model = "org/model";
  l.port = 4242;
  l.family_hint = "Qwen3";
  l.hub_dir = d / "hub";
  l.home = std::move(home);
  return l;
}

TEST(ServerLaunch, CommandLineParserAndLogPaths) {
  struct Case {
    const char* hint;
    std::optional<std::string> parser;
  };
  for (const auto& c : std::vector<Case>{{"QWEN", "qwen3"},
                                         {"deepseek-qwen", "qwen3"},
                                         {"Gemma-3", "gemma4"},
                                         {"glm", "glm4"},
                                         {"DeepSeek", "deepseek_r1"},
                                         {"oss-gpt", "gpt_oss"},
                                         {"gpt-4", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(reasoning_parser(c.hint), c.parser) << c.hint;
  ServerLaunch l;
  l.executable = "/bin/vllm-mlx";
  l.runtime_model = "org/m";
  l.port = 8001;
  EXPECT_EQ(server_argv(l), (std::vector<std::string>{"/bin/vllm-mlx", "serve", "org/m", "--port", "8001",
                                                      "--enable-auto-tool-choice", "--tool-call-parser", "auto"}));
  EXPECT_EQ(log_path(fs::path("/h"), 8001, "stderr"), fs::path("/h/logs/vllm-mlx-8001.stderr.log"));
  EXPECT_EQ(log_path(std::nullopt, 8001, "stderr"), std::nullopt);
  auto port = alloc_loopback_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_GT(*port, 0);
}

TEST(ServerLaunch, ChildSeesCacheAndXetSettingsAndWritesToItsLogs) {
  gax_testing::TempDir d;
  auto exe = script(d, "bin/vllm-mlx",
                    "echo \"args=$*\" >&2\necho \"cache=$HF_HUB_CACHE xet=$HF_HUB_DISABLE_XET\" >&2\necho out\n");
  auto l = launch_of(exe, d, d / "home");
  l.disable_xet = true;
  auto child = spawn_server(l);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  gax_async::block_on(child->wait());
  const auto err = gax_testing::read_file(d / "home/logs/vllm-mlx-4242.stderr.log");
  EXPECT_NE(err.find("args=serve org/model --port 4242 --enable-auto-tool-choice --tool-call-parser auto "
                     "--reasoning-parser qwen3"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("cache=" + d.str("hub") + " xet=1"), std::string::npos) << err;
  EXPECT_EQ(gax_testing::read_file(d / "home/logs/vllm-mlx-4242.stdout.log"), "out\n");
  // Without a product home nothing is written anywhere.
  auto quiet = spawn_server(launch_of(exe, d, std::nullopt));
  ASSERT_TRUE(quiet.has_value());
  gax_async::block_on(quiet->wait());
  EXPECT_FALSE(fs::exists(d / "logs"));
}

TEST(ServerLaunch, ChildGetsTheAllowListedEnvironmentOnly) {
  gax_home::MapEnv env({{"PATH", "/usr/bin:/bin"},
                        {"HOME", "/home/u"},
                        {"LC_ALL", "C.UTF-8"},
                        {"HF_TOKEN", "hf-secret"},
                        {"HTTPS_PROXY", "http://proxy:3128"},
                        {"OPENAI_API_KEY", "sk-other"},
                        {"AWS_SECRET_ACCESS_KEY", "aws"},
                        {"GAX_SOMETHING", "x"}});
  const auto picked = server_environment(env);
  EXPECT_EQ(picked, (std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                        {"HOME", "/home/u"},
                                                        {"LC_ALL", "C.UTF-8"},
                                                        {"HF_TOKEN", "hf-secret"},
                                                        {"HTTPS_PROXY", "http://proxy:3128"}}));
  // The child sees those and the cache setting, nothing of this process's own environment.
  gax_testing::TempDir d;
  auto exe = script(d, "bin/vllm-mlx", "env >&2\n");
  auto l = launch_of(exe, d, d / "home");
  l.env = picked;
  auto child = spawn_server(l);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  gax_async::block_on(child->wait());
  std::istringstream lines(gax_testing::read_file(d / "home/logs/vllm-mlx-4242.stderr.log"));
  std::map<std::string, std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The shell's own (PWD, SHLVL, _) aside.
  for (const char* own : {"PWD", "OLDPWD", "SHLVL", "_"}) seen.erase(own);
  auto want = picked;
  want["HF_HUB_CACHE"] = d.str("hub");
  EXPECT_EQ(seen, want);
}

TEST(ServerProcess, StopTearsDownTheWholeGroupAndItsRecord) {
  gax_testing::TempDir d;
  auto exe = script(d, "bin/vllm-mlx", "sleep 300 &\nexec sleep 300\n");
  auto child = spawn_server(launch_of(exe, d, std::nullopt));
  ASSERT_TRUE(child.has_value());
  const pid_t pgid = child->pid();
  auto lifeline = spawn_lifeline(pgid);
  ASSERT_NE(lifeline, nullptr);
  auto record = record_server_process(d / "records", "org/model", 4242, pgid, lifeline.get());
  ASSERT_TRUE(record.has_value());
  const auto text = gax_testing::read_file(*record);
  EXPECT_TRUE(text.starts_with("{\"owner_pid\":" + std::to_string(::getpid()) + ",\"owner_started\":\"")) << text;
  EXPECT_NE(text.find(",\"watcher_pid\":" + std::to_string(lifeline->pid()) + ","), std::string::npos);
  EXPECT_TRUE(text.ends_with(",\"model_id\":\"org/model\",\"port\":4242}")) << text;
  ManagedServer server(std::move(*child), std::move(lifeline), record, 4242);
  // The leader, its grandchild and the watcher share the group.
  ASSERT_TRUE(gax_testing::eventually([&] { return members(pgid).size() == 3; }));
  EXPECT_EQ(server.is_alive(), true);
  EXPECT_EQ(server.requires_endpoint_health_for_reuse(), false);
  EXPECT_GT(server.rss_bytes().value_or(0), 0u);
  EXPECT_TRUE(gax_async::block_on(server.stop()));
  EXPECT_TRUE(members(pgid).empty());  // checked in the process table
  EXPECT_FALSE(fs::exists(*record));
}

TEST(ServerProcess, SurvivingGroupIsAliveAfterTheLeaderExits) {
  gax_testing::TempDir d;
  auto exe = script(d, "bin/vllm-mlx", "sleep 300 &\nexit 0\n");
  auto child = spawn_server(launch_of(exe, d, std::nullopt));
  ASSERT_TRUE(child.has_value());
  const pid_t pgid = child->pid();
  ManagedServer server(std::move(*child), spawn_lifeline(pgid), std::nullopt, 1);
  ASSERT_TRUE(gax_testing::eventually([&] { return server.requires_endpoint_health_for_reuse() == true; }));
  EXPECT_EQ(server.is_alive(), true);  // the grandchild still runs
  EXPECT_EQ(server.fully_exited(), false);
  ASSERT_TRUE(server.start_kill_all().has_value());
  EXPECT_TRUE(gax_testing::eventually([&] { return server.fully_exited() == true; }));
  EXPECT_TRUE(members(pgid).empty());
}

TEST(ServerProcess, DroppingTheLifelineKillsTheGroup) {
  gax_testing::TempDir d;
  auto exe = script(d, "bin/vllm-mlx", "sleep 300 &\nexec sleep 300\n");
  auto child = spawn_server(launch_of(exe, d, std::nullopt));
  ASSERT_TRUE(child.has_value());
  const pid_t pgid = child->pid();
  auto lifeline = spawn_lifeline(pgid);
  ASSERT_TRUE(gax_testing::eventually([&] { return members(pgid).size() == 3; }));
  lifeline.reset();  // as when this process dies: the watcher's input closes
  EXPECT_TRUE(gax_testing::eventually([&] {
    (void)child->try_wait();
    return members(pgid).empty();
  }));
}

TEST(Reaper, TeardownKeepsTheAllocationPendingUntilEveryGroupIsGone) {
  gax_testing::TempDir d;
  auto exe = script(d, "bin/vllm-mlx", "sleep 300 &\nexec sleep 300\n");
  auto coordinator = AdmissionCoordinator::create({.hardware = {65536}});
  std::vector<pid_t> groups;
  for (int i = 0; i < 2; ++i) {
    auto child = spawn_server(launch_of(exe, d, std::nullopt));
    ASSERT_TRUE(child.has_value());
    groups.push_back(child->pid());
    ManagedServer server(std::move(*child), spawn_lifeline(groups.back()), std::nullopt, 1);
    enqueue_teardown("org/model", std::move(server), coordinator);
  }
  EXPECT_TRUE(coordinator->teardown_pending("org/model"));
  EXPECT_TRUE(
      gax_testing::eventually([&] { return !coordinator->teardown_pending("org/model"); }, std::chrono::seconds(20)));
  // A killed grandchild may stay a zombie until init has reaped it: gone from every group soon.
  for (pid_t g : groups)
    EXPECT_TRUE(gax_testing::eventually([&] { return members(g).empty(); }, std::chrono::seconds(20))) << g;
}

// A forked child that starts threads cannot run under AddressSanitizer (see fork_child.hpp).
using gax_testing::kForkedChildrenCannotStartThreads;
using gax_testing::kForkedThreadsSkip;

// The reaper's thread is its process's: a forked child hands its teardowns to a reaper of its own,
// never to the parent's queue (no thread serves it there) nor its condition variable.
TEST(Reaper, AForkedChildTearsDownThroughAReaperOfItsOwn) {
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << "AddressSanitizer cannot serve a forked child's threads";
  gax_testing::TempDir d;
  auto exe = script(d, "bin/vllm-mlx", "exec sleep 300\n");
  auto teardown = [&](const std::string& model) {
    auto coordinator = AdmissionCoordinator::create({.hardware = {65536}});
    auto child = spawn_server(launch_of(exe, d, std::nullopt));
    if (!child) return 3;
    const pid_t pgid = child->pid();
    ManagedServer server(std::move(*child), spawn_lifeline(pgid), std::nullopt, 1);
    enqueue_teardown(model, std::move(server), coordinator);
    if (!gax_testing::eventually([&] { return !coordinator->teardown_pending(model); }, std::chrono::seconds(20)))
      return 4;
    return gax_testing::eventually([&] { return members(pgid).empty(); }, std::chrono::seconds(20)) ? 0 : 5;
  };
  // The parent's reaper runs, and waits for work, when the child is forked.
  ASSERT_EQ(teardown("org/parent"), 0);
  EXPECT_EQ(gax_testing::child_status([&] { return teardown("org/child"); }, std::chrono::seconds(45)), 0);
  EXPECT_EQ(teardown("org/after"), 0);
}

TEST(ProcReaders, StatFieldsRssAndDirectorySizes) {
  EXPECT_EQ(linux_stat_field("42 (odd) name) S 1 42 42 0", 2), "42");
  EXPECT_EQ(linux_stat_field("no parens", 0), std::nullopt);
  EXPECT_GT(process_rss_bytes(::getpid()).value_or(0), 0u);
  EXPECT_TRUE(process_started(::getpid()).has_value());
  gax_testing::TempDir d;
  auto file = d.write("f", "abc");
  EXPECT_EQ(dir_bytes(file), std::nullopt);
  d.mkdir("empty");
  EXPECT_EQ(dir_bytes(d / "empty"), 0u);
  d.write("repo/blobs/b1", std::string(10, 'x'));
  d.write("repo/snapshots/r/real", "zz");
  fs::create_symlink(file, d / "repo/link");
  EXPECT_EQ(dir_bytes(d / "repo"), 10u);  // two listed folders' subfolders only; links not counted
  auto before = progress_mark(d / "f", d / "repo");
  d.write("repo/blobs/b2", "y");
  EXPECT_NE(progress_mark(d / "f", d / "repo"), before);
  EXPECT_EQ(progress_mark(std::nullopt, d / "repo"), dir_bytes(d / "repo"));
}

}  // namespace
}  // namespace gax_local
