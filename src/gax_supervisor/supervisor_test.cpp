#include "gax_supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <mutex>

#include "gax_async/runtime.hpp"
#include "gax_base/id.hpp"
#include "gax_manifest/signature.hpp"
#include "gax_supervisor/checks.hpp"
#include "gax_supervisor/manifest_store.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_supervisor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sleeps are recorded and pass at once (after a yield); the monotonic reading moves by what was slept.
class TestClock : public Clock {
 public:
  Task<void> sleep(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
      offset_ += d;
    }
    co_await gax_async::sleep_for(1ms);
  }
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lk(mu_);
    return base_ + offset_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // Run once, on the supervising thread, in the instant between a child's spawn and its record as
  // running (the start time is read there).
  void on_next_start_time(std::function<void()> f) {
    std::lock_guard lk(mu_);
    on_start_time_ = std::move(f);
  }
  std::int64_t unix_seconds() override {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f = std::exchange(on_start_time_, nullptr);
    }
    if (f) f();
    return Clock::unix_seconds();
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void()> on_start_time_;
  std::chrono::nanoseconds offset_{0};
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
};

// Agent programs are shell scripts in the test's own folder of the build tree: the command check
// refuses the world-writable scratch directories.
class Scripts {
 public:
  Scripts() : dir_(fs::current_path() / "test_agents" / gax_base::uuid_v4()) { fs::create_directories(dir_); }
  ~Scripts() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& body) const {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  fs::path path(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

// The process whose command line holds `needle` (a path unique to one test), if any.
std::optional<pid_t> process_running(const std::string& needle) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string cmdline = gax_testing::read_file(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

template <class T>
T run(gax_async::Task<T> t) {
  return gax_async::block_on(std::move(t));
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (sup_) run(sup_->stop_all());
  }
  void open() {
    SupervisorOptions o;
    o.clock = clock_;
    o.run_dir = home_ / "run";
    o.run_dir_set = true;
    auto s = Supervisor::with_paths(home_ / "agents.json", home_ / "logs", o);
    ASSERT_TRUE(s) << s.error().message();
    sup_ = *s;
  }
  AgentSpec spec(const std::string& id, const std::string& command) {
    AgentSpec s;
    s.id = id;
    s.name = id;
    s.command = command;
    return s;
  }
  ManagedAgent upsert(AgentSpec s) {
    auto r = run(sup_->upsert(std::move(s)));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(ManagedAgent{});
  }
  ManagedAgent wait(const std::string& id, std::vector<AgentStatus> targets) {
    auto r = run(sup_->wait_for(id, std::move(targets), 10s, 10ms));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(ManagedAgent{});
  }
  bool status_is(const std::string& id, AgentStatus st) {
    return gax_testing::eventually([&] { auto a = sup_->get(id); return a && a->status == st; }, 20s);
  }

  gax_testing::TempDir home_;
  Scripts scripts_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<Supervisor> sup_;
};

TEST_F(SupervisorTest, FreshHomeIsLaidOutAndASecondOpenIsLocked) {
  EXPECT_TRUE(fs::is_directory(home_ / "logs"));
  EXPECT_TRUE(fs::exists(home_ / "agents.json.lock"));
  EXPECT_TRUE(fs::is_directory(home_ / "agents"));
  EXPECT_FALSE(fs::exists(home_ / "agents.json"));
  auto again = Supervisor::with_paths(home_ / "agents.json", home_ / "logs");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "another supervisor already owns this manifest (lock file: " +
                                         (home_ / "agents.json.lock").string() + "). Refusing to spawn duplicates.");
  sup_.reset();
  EXPECT_TRUE(Supervisor::with_paths(home_ / "agents.json", home_ / "logs"));
}

TEST_F(SupervisorTest, StartRunsTheProgramInItsOwnSessionAndStopEndsItCleanly) {
  const auto cmd = scripts_.write("hello", "echo hello; echo oops >&2; exec sleep 1000");
  auto created = upsert(spec("hello", cmd));
  EXPECT_TRUE(created.reveal_token);
  EXPECT_EQ(created.spec.token.size(), 43u);
  auto started = run(sup_->start("hello"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, AgentStatus::starting);
  auto running = wait("hello", {AgentStatus::running});
  ASSERT_TRUE(running.pid);
  const pid_t pid = static_cast<pid_t>(*running.pid);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(gax_testing::read_file(home_ / "run/hello.supervisor.pid"), std::to_string(pid));
  // A second start of a running agent spawns nothing.
  EXPECT_EQ(run(sup_->start("hello"))->pid, running.pid);
  ASSERT_TRUE(gax_testing::eventually([&] { return gax_testing::read_file(home_ / "logs/hello.stdout.log") == "hello\n"; }));
  auto stopped = run(sup_->stop("hello", StopSignal::term));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, AgentStatus::stopped);
  EXPECT_FALSE(stopped->pid);
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_FALSE(fs::exists(home_ / "run/hello.supervisor.pid"));
  auto tail = run(sup_->read_log("hello", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->lines, (std::vector<std::string>{"hello", "oops"}));
  EXPECT_EQ(tail->stdout_path, (home_ / "logs/hello.stdout.log").string());
}

TEST_F(SupervisorTest, CrashesRestartWithDoublingBackOffUntilTheBudgetIsSpent) {
  const auto count = scripts_.path("count");
  const auto cmd = scripts_.write("crash", "echo run >> '" + count.string() + "'; exit 1");
  auto s = spec("crash", cmd);
  s.max_restarts = 2;
  upsert(s);
  ASSERT_TRUE(run(sup_->start("crash")));
  ASSERT_TRUE(status_is("crash", AgentStatus::errored));
  auto a = *sup_->get("crash");
  EXPECT_EQ(a.restart_count, 3u);
  EXPECT_EQ(a.last_exit_code, 1);
  EXPECT_EQ(gax_testing::read_file(count), "run\nrun\nrun\n");
  auto sleeps = clock_->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], 5s);
  EXPECT_LT(sleeps[0], 5s + 625ms);
  EXPECT_GE(sleeps[1], 10s);
  EXPECT_LT(sleeps[1], 10s + 1250ms);
  // Nothing printed on stdout: its empty log was removed after each exit.
  EXPECT_FALSE(fs::exists(home_ / "logs/crash.stdout.log"));
  // Starting an errored agent begins a new budget.
  ASSERT_TRUE(run(sup_->start("crash")));
  EXPECT_TRUE(status_is("crash", AgentStatus::errored));
  EXPECT_EQ(gax_testing::read_file(count), "run\nrun\nrun\nrun\nrun\nrun\n");
}

TEST_F(SupervisorTest, RestartPolicyDecidesAfterAnExit) {
  struct C {
    RestartPolicy policy;
    std::string body;
    AgentStatus end;
    std::int32_t code;
  };
  const C cases[] = {
      {RestartPolicy::on_failure, "exit 0", AgentStatus::stopped, 0},
      {RestartPolicy::never, "exit 3", AgentStatus::stopped, 3},
      {RestartPolicy::always, "exit 0", AgentStatus::errored, 0},
      {RestartPolicy::on_failure, "kill -9 $$", AgentStatus::errored, -1},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(i++);
    auto s = spec(id, scripts_.write(id, c.body));
    s.restart = c.policy;
    s.max_restarts = 1;
    upsert(s);
    ASSERT_TRUE(run(sup_->start(id)));
    ASSERT_TRUE(status_is(id, c.end)) << id;
    EXPECT_EQ(sup_->get(id)->last_exit_code, c.code) << id;
  }
}

TEST_F(SupervisorTest, SpawnFailuresAreRetriedWhateverThePolicy) {
  const auto cmd = scripts_.write("gone", "exit 0");
  auto s = spec("gone", cmd);
  s.restart = RestartPolicy::never;
  s.max_restarts = 2;
  upsert(s);
  fs::remove(cmd);
  ASSERT_TRUE(run(sup_->start("gone")));
  ASSERT_TRUE(status_is("gone", AgentStatus::errored));
  EXPECT_EQ(sup_->get("gone")->last_exit_code, -1);
  EXPECT_EQ(sup_->get("gone")->restart_count, 3u);
}

TEST_F(SupervisorTest, ALongRunResetsTheRestartCount) {
  const auto gate = scripts_.path("gate");
  const auto cmd = scripts_.write("long", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done; rm -f '" +
                                              gate.string() + "'; exit 1");
  auto s = spec("long", cmd);
  s.max_restarts = 5;
  upsert(s);
  ASSERT_TRUE(run(sup_->start("long")));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(status_is("long", AgentStatus::running));
    const auto before = sup_->get("long")->restart_count;
    if (round == 2) clock_->advance(61s);
    std::ofstream(gate) << "go";
    ASSERT_TRUE(gax_testing::eventually([&] { return sup_->get("long")->restart_count != before; }, 20s));
    EXPECT_EQ(sup_->get("long")->restart_count, round == 2 ? 1u : before + 1) << round;
  }
}

TEST_F(SupervisorTest, AStopWhileTheChildIsBeingSpawnedEndsThatChild) {
  const auto cmd = scripts_.write("late", "while :; do sleep 1; done");
  upsert(spec("late", cmd));
  std::optional<pid_t> child;
  clock_->on_next_start_time([&] {
    // The child exists but is not recorded yet: a stop now finds no pid to signal. It runs to
    // its end (its bounded wait for the supervision task included) before the task goes on.
    // (The spawn may return before the child has exec'd its program: looked for until it has.)
    EXPECT_TRUE(gax_testing::eventually([&] { return (child = process_running(cmd)).has_value(); }, 20s));
    std::thread stopper([&] { EXPECT_TRUE(gax_async::drive_here(sup_->stop("late", StopSignal::kill))); });
    stopper.join();
  });
  ASSERT_TRUE(run(sup_->start("late")));
  ASSERT_TRUE(gax_testing::eventually([&] { return sup_->get("late")->status == AgentStatus::stopped; }, 20s));
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(gax_testing::eventually([&] { return !pid_alive(*child); }, 20s));
  EXPECT_FALSE(sup_->get("late")->pid.has_value());
  // Cleared by the supervision task once it has reaped the child.
  EXPECT_TRUE(gax_testing::eventually([&] { return !fs::exists(home_ / "run/late.supervisor.pid"); }, 20s));
}

TEST_F(SupervisorTest, TermIsFollowedByKillAfterTheGracePeriod) {
  const auto cmd = scripts_.write("stubborn", "trap '' TERM; echo ready; while :; do sleep 0.05; done");
  upsert(spec("stubborn", cmd));
  ASSERT_TRUE(run(sup_->start("stubborn")));
  auto running = wait("stubborn", {AgentStatus::running});
  ASSERT_TRUE(gax_testing::eventually([&] { return gax_testing::read_file(home_ / "logs/stubborn.stdout.log") == "ready\n"; }));
  auto stopped = run(sup_->stop("stubborn", StopSignal::term));
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(pid_alive(static_cast<pid_t>(*running.pid)));
  auto sleeps = clock_->sleeps();
  // 10 s of 200 ms polls, then SIGKILL (the shorter sleeps are the test's own status polls).
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 200ms), 50);
}

TEST_F(SupervisorTest, KillStopsAtOnceAndAStopInBackOffSendsNothing) {
  upsert(spec("k", scripts_.write("k", "exec sleep 1000")));
  ASSERT_TRUE(run(sup_->start("k")));
  auto running = wait("k", {AgentStatus::running});
  ASSERT_TRUE(run(sup_->stop("k", StopSignal::kill)));
  auto sleeps = clock_->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 200ms), 0);
  EXPECT_FALSE(pid_alive(static_cast<pid_t>(*running.pid)));
  EXPECT_FALSE(run(sup_->stop("nobody", StopSignal::term)));
}

TEST_F(SupervisorTest, ALiveInstanceInAPidFileBlocksTheStart) {
  const auto cmd = scripts_.write("guarded", "exec sleep 1000");
  upsert(spec("guarded", cmd));
  fs::create_directories(home_ / "run");
  std::ofstream(home_ / "run/guarded.pid") << ::getpid() << "\n";
  ASSERT_TRUE(run(sup_->start("guarded")));
  ASSERT_TRUE(gax_testing::eventually([&] { return sup_->get("guarded")->blocked_by_pid.has_value(); }, 10s));
  auto a = *sup_->get("guarded");
  EXPECT_EQ(a.status, AgentStatus::backoff);
  EXPECT_EQ(*a.blocked_by_pid, ::getpid());
  ASSERT_TRUE(gax_testing::eventually([&] { return !clock_->sleeps().empty(); }));
  EXPECT_EQ(clock_->sleeps()[0], 5s);
  EXPECT_TRUE(fs::exists(home_ / "run/guarded.pid"));  // the agent's own file is never removed
  ASSERT_TRUE(run(sup_->stop("guarded", StopSignal::term)));
  // Pid files holding 0, 1 or a negative number name no instance: the agent starts.
  for (std::string_view content : {"0", "1", "-5", "12ab"}) {
    std::ofstream(home_ / "run/guarded.supervisor.pid") << content;
    fs::remove(home_ / "run/guarded.pid");
    ASSERT_TRUE(run(sup_->start("guarded")));
    ASSERT_TRUE(status_is("guarded", AgentStatus::running)) << content;
    ASSERT_TRUE(run(sup_->stop("guarded", StopSignal::kill)));
  }
}

TEST_F(SupervisorTest, ChildEnvironmentIsAllowListedPlusWhatTheSpecGrants) {
  ::setenv("SUPERVISOR_TEST_API_KEY", "host-secret", 1);
  const auto cmd = scripts_.write("env", "env");
  auto s = spec("env", cmd);
  s.restart = RestartPolicy::never;
  s.env = {{"GRANTED", "yes"}, {"GAX_WORK_CONTEXT", "forged"}};
  s.token = "tok";
  upsert(s);
  ASSERT_TRUE(run(sup_->start("env")));
  ASSERT_TRUE(status_is("env", AgentStatus::stopped));
  ::unsetenv("SUPERVISOR_TEST_API_KEY");
  const std::string out = gax_testing::read_file(home_ / "logs/env.stdout.log");
  EXPECT_NE(out.find("GAX_AGENT_ID=env\n"), std::string::npos) << out;
  EXPECT_NE(out.find("GAX_AGENT_TOKEN=tok\n"), std::string::npos);
  EXPECT_NE(out.find("GRANTED=yes\n"), std::string::npos);
  EXPECT_NE(out.find("PATH="), std::string::npos);
  EXPECT_EQ(out.find("SUPERVISOR_TEST_API_KEY"), std::string::npos);
  EXPECT_EQ(out.find("GAX_WORK_CONTEXT"), std::string::npos);
}

TEST_F(SupervisorTest, UpsertKeepsTokensAndWorkContextsAndReportsTheRealState) {
  const auto cmd = scripts_.write("u", "exec sleep 1000");
  auto first = upsert(spec("u", cmd));
  const std::string token = first.spec.token;
  auto s = spec("u", cmd);
  s.method_allowlist = std::vector<std::string>{"agents.list"};
  auto second = upsert(s);
  EXPECT_EQ(second.spec.token, token);
  EXPECT_FALSE(second.reveal_token);
  auto third = upsert(spec("u", cmd));  // no list: the stored one is inherited with the token
  EXPECT_EQ(third.spec.method_allowlist, (std::vector<std::string>{"agents.list"}));
  auto explicit_token = spec("u", cmd);
  explicit_token.token = "U";
  EXPECT_EQ(upsert(explicit_token).spec.token, "U");

  auto with_context = spec("u", cmd);
  with_context.work_context = gax_context::WorkContext{"https://api.example.com", "acct", std::nullopt};
  auto refused = run(sup_->upsert(with_context));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "agent work context is immutable; create a new agent to change ownership");

  ASSERT_TRUE(run(sup_->start("u")));
  auto running = wait("u", {AgentStatus::running});
  auto during = upsert(spec("u", cmd));
  EXPECT_EQ(during.status, AgentStatus::running);
  EXPECT_EQ(during.pid, running.pid);

  auto bad = spec("u", "/tmp/x");
  EXPECT_EQ(run(sup_->upsert(bad)).error().kind, SupervisorError::Kind::invalid_command);
  auto bad_list = spec("u", cmd);
  bad_list.method_allowlist = std::vector<std::string>{"x.y", "z"};
  EXPECT_EQ(run(sup_->upsert(bad_list)).error().message(),
            "invalid method_allowlist entries (not agent-usable daemon methods): x.y, z");
}

TEST_F(SupervisorTest, AFailedPersistLeavesNothingChanged) {
  const auto cmd = scripts_.write("p", "exit 0");
  upsert(spec("p", cmd));
  // agents.json replaced by a directory: the rename cannot go over it.
  fs::remove(home_ / "agents.json");
  fs::create_directories(home_ / "agents.json/blocker");
  auto r = run(sup_->upsert(spec("q", cmd)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("supervisor I/O error: ")) << r.error().message();
  EXPECT_FALSE(sup_->get("q"));
  auto changed = spec("p", cmd);
  changed.args = {"new"};
  ASSERT_FALSE(run(sup_->upsert(changed)));
  EXPECT_TRUE(sup_->get("p")->spec.args.empty());
  fs::remove_all(home_ / "agents.json");
}

TEST_F(SupervisorTest, RemovePersistsAndReapsTheManifestDirectory) {
  const auto cmd = scripts_.write("r", "exit 0");
  upsert(spec("r", cmd));
  upsert(spec("keep", cmd));
  EXPECT_TRUE(fs::exists(home_ / "agents/r/manifest.toml"));
  EXPECT_EQ(*run(sup_->remove("r")), true);
  EXPECT_FALSE(fs::exists(home_ / "agents/r"));
  EXPECT_TRUE(fs::exists(home_ / "agents/keep/manifest.toml"));
  EXPECT_EQ(gax_testing::read_file(home_ / "agents.json").find("\"r\""), std::string::npos);
  const auto before = gax_testing::read_file(home_ / "agents.json");
  EXPECT_EQ(*run(sup_->remove("r")), false);
  EXPECT_EQ(gax_testing::read_file(home_ / "agents.json"), before);
  EXPECT_EQ(run(sup_->remove("a b")).error().kind, SupervisorError::Kind::invalid_id);
}

TEST_F(SupervisorTest, WaitForTimesOutWithTheLastStatus) {
  upsert(spec("w", scripts_.write("w", "exit 0")));
  auto r = run(sup_->wait_for("w", {AgentStatus::running}, 0ns, 0ns));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out after 0ns waiting for agent w to reach a target status (last status: Stopped)");
  EXPECT_TRUE(run(sup_->wait_for("w", {AgentStatus::stopped}, 0ns, 0ns)));
  EXPECT_EQ(run(sup_->wait_for("nope", {AgentStatus::stopped}, 1s, 0ns)).error().message(), "agent nope not found");
  auto slow = run(sup_->wait_for("w", {AgentStatus::running}, 1s, 0ns));
  ASSERT_FALSE(slow);
  EXPECT_EQ(clock_->sleeps().front(), 10ms);
}

TEST_F(SupervisorTest, ReopeningBuildsTheTableFromLegacyDocumentAndManifests) {
  const auto cmd = scripts_.write("x", "exit 0");
  sup_.reset();
  std::ofstream(home_ / "agents.json") << R"({"agents":[{"id":"b","name":"B","command":")" << cmd
                                       << R"("},{"id":"a","name":"legacy-a","command":")" << cmd << R"("}]})";
  auto m = from_legacy_spec(spec("a", cmd));
  m.agent.name = "manifest-a";
  ASSERT_TRUE(write_manifest(home_ / "agents", m));
  open();
  EXPECT_EQ(sup_->get("a")->spec.name, "manifest-a");
  EXPECT_EQ(sup_->get("b")->spec.name, "B");
  EXPECT_TRUE(fs::exists(home_ / "agents/b/manifest.toml"));
  struct stat st{};
  ::stat((home_ / "agents.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read-only views see the document, as stopped agents, sorted.
  auto listed = Supervisor::list_from_manifest(home_ / "agents.json");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].spec.name, "legacy-a");
  // A broken document fails the open with the reader's message.
  sup_.reset();
  std::ofstream(home_ / "agents.json") << "{\"agents\": [";
  auto broken = Supervisor::with_paths(home_ / "agents.json", home_ / "logs");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("supervisor JSON error: EOF while parsing a list at line 1"))
      << broken.error().message();
  fs::remove(home_ / "agents.json");
  open();
}

TEST_F(SupervisorTest, InstallStoresTheManifestItselfAndStartsWhenAsked) {
  const auto cmd = scripts_.write("inst", "exec sleep 1000");
  auto record_only = gax_manifest::manifest_from_json(
      R"({"agent":{"id":"rec","name":"R"},"transport":{"kind":"external_process","interpreter":"sh","health_url":"http://h"}})");
  auto r = run(sup_->install_manifest(*record_only, HostCapabilities::daemon_default(std::string(kHostVersion))));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->agent);
  EXPECT_FALSE(sup_->get("rec"));
  EXPECT_TRUE(fs::exists(home_ / "agents/rec/manifest.toml"));

  auto m = gax_manifest::manifest_from_json(R"({"agent":{"id":"inst","name":"I","description":"kept"},)"
                                            R"("lifecycle":{"stateful":true},"capabilities":{"optional":{"a2ui":["nope"]}},)"
                                            R"("transport":{"kind":"external_process","command":")" + cmd +
                                            R"(","auto_start":true}})");
  ASSERT_TRUE(m);
  auto installed = run(sup_->install_manifest(*m, HostCapabilities::daemon_default(std::string(kHostVersion))));
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_TRUE(installed->agent);
  EXPECT_TRUE(installed->agent->reveal_token);
  EXPECT_EQ(installed->agent->spec.token.size(), 43u);
  EXPECT_EQ(installed->missing_optional.size(), 1u);
  EXPECT_TRUE(status_is("inst", AgentStatus::running));
  auto stored = read_stored_manifest(home_ / "agents", "inst");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->agent.description, std::optional<std::string>("kept"));
  ASSERT_TRUE(stored->lifecycle);
  EXPECT_TRUE(stored->lifecycle->stateful);
  EXPECT_EQ(stored->external()->token, installed->agent->spec.token);
}

TEST(LogWindow, CountsBackFromTheNewestLine) {
  gax_testing::TempDir d;
  auto abc = d.write("abc", "a\nb\nc\n");
  struct C {
    std::uint64_t n, offset;
    std::vector<std::string> lines;
    bool more;
  };
  const C cases[] = {{2, 0, {"b", "c"}, true}, {3, 0, {"a", "b", "c"}, false}, {0, 0, {"a", "b", "c"}, false},
                     {2, 1, {"a", "b"}, false}, {2, 5, {}, false},              {0, 1, {"a", "b"}, false}};
  for (const auto& c : cases) {
    auto w = read_stream_window_sync(abc, c.n, c.offset);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->lines, c.lines) << c.n << "/" << c.offset;
    EXPECT_EQ(w->total, 3u);
    EXPECT_EQ(w->more, c.more) << c.n << "/" << c.offset;
  }
  EXPECT_EQ(read_stream_window_sync(d.write("crlf", "a\r\nb"), 0, 0)->lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_stream_window_sync(d / "missing", 0, 0)->total, 0u);
  EXPECT_EQ(read_stream_window_sync(d.write("bad", "\xff\n"), 0, 0)->lines, std::vector<std::string>{"\xEF\xBF\xBD"});
  // Beyond the ceiling: the partial first line of the scanned part is dropped and more is set.
  std::string big(9 * 1024 * 1024 / 100 * 100, 'x');
  for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
  auto w = read_stream_window_sync(d.write("big", big), 0, 0);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->more);
  const std::uint64_t first_whole = (big.size() - kLogScanCeiling + 99) / 100 * 100;
  EXPECT_EQ(w->total, (big.size() - first_whole) / 100);
  for (const auto& l : w->lines) ASSERT_EQ(l.size(), 99u);
}

}  // namespace
}  // namespace gax_supervisor
