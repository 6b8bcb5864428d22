#include "gax_supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/id.hpp"
#include "gax_home/home.hpp"
#include "gax_manifest/signature.hpp"
#include "gax_process/process.hpp"
#include "gax_supervisor/checks.hpp"
#include "gax_supervisor/manifest_store.hpp"
#include "gax_supervisor/test_support.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_supervisor {

struct SupervisorTestAccess {
  static gax_base::ForkAwareMutex& table_lock(Supervisor& s) { return s.mu_; }
  static gax_base::ForkAwareMutex& persist_lock(Supervisor& s) { return s.persist_mu_; }
};

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's ManualClock, seen through a recorder: every sleep is recorded and passes at once (the
// clock moves itself to its deadline; the sleeper goes on after a turn of its executor), and a
// hook can run at the instant a child's start time is read.
class TestClock final : public gax_base::Clock {
 public:
  TestClock() { inner_->set_auto_advance(true); }

  std::chrono::system_clock::time_point system_now() const override {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f = std::exchange(on_start_time_, nullptr);
    }
    if (f) f();
    return inner_->system_now();
  }
  MonotonicTime monotonic_now() const override { return inner_->monotonic_now(); }
  bool sleep_until(MonotonicTime deadline, const Stop& stop) override { return inner_->sleep_until(deadline, stop); }
  std::unique_ptr<Alarm> wake_at(MonotonicTime deadline, std::function<void()> wake) const override {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - inner_->monotonic_now());
    std::function<void(std::chrono::nanoseconds)> hook;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
      hook = on_sleep_;
    }
    if (hook) hook(d);
    return inner_->wake_at(deadline, std::move(wake));
  }

  // Called on every sleep, on the sleeping thread.
  void on_sleep(std::function<void(std::chrono::nanoseconds)> f) {
    std::lock_guard lk(mu_);
    on_sleep_ = std::move(f);
  }
  void advance(std::chrono::nanoseconds d) { inner_->advance(d); }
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

 private:
  std::shared_ptr<gax_testing::ManualClock> inner_ = gax_testing::ManualClock::make();
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
  mutable std::function<void()> on_start_time_;
  std::function<void(std::chrono::nanoseconds)> on_sleep_;
};

using testing::Scripts;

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

// The process runs (a zombie waiting for its parent does not).
bool runs(pid_t pid) {
  auto info = process_info(pid);
  return info && info->running();
}

// A pid a script wrote to a file, once it is there.
std::optional<pid_t> pid_in(const fs::path& file) {
  std::optional<pid_t> out;
  gax_testing::eventually(
      [&] {
        const std::string text = gax_testing::read_file(file);
        if (text.empty() || text.back() != '\n') return false;
        out = static_cast<pid_t>(std::stol(text));
        return true;
      },
      20s);
  return out;
}

mode_t mode_bits(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

template <class T>
T run(gax_async::Task<T> t) {
  return gax_async::block_on(std::move(t));
}

// The value of a result the test expects to hold one; a missing one fails the test (an
// exception GoogleTest reports), never reads what is not there.
template <class R>
auto must(R&& r) {
  if (!r) throw std::runtime_error("expected a value, got none");
  return *std::forward<R>(r);
}
template <class T>
SupervisorError error_of(const std::expected<T, SupervisorError>& r) {
  if (r) throw std::runtime_error("expected an error, got a value");
  return r.error();
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GAX_REQUIRE_PROGRAM_FOLDER(scripts_);
    open();
  }
  void TearDown() override {
    if (sup_) run(sup_->stop_all());
  }
  SupervisorOptions options() {
    SupervisorOptions o;
    o.clock = clock_;
    o.env = env_;
    o.run_dir = home_ / "run";
    o.run_dir_set = true;
    return o;
  }
  void open() {
    auto s = Supervisor::with_paths(home_ / "agents.json", home_ / "logs", options());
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
  // Waits in real time: the supervisor's clock passes its sleeps at once, so polls on it would
  // run its time out before a child had a chance to start.
  ManagedAgent wait(const std::string& id, std::vector<AgentStatus> targets) {
    std::optional<ManagedAgent> seen;
    const bool reached = gax_testing::eventually(
        [&] {
          auto a = sup_->get(id);
          if (!a || std::find(targets.begin(), targets.end(), a->status) == targets.end()) return false;
          seen = *a;
          return true;
        },
        20s);
    EXPECT_TRUE(reached) << "agent " << id << " never reached a target status";
    return seen.value_or(ManagedAgent{});
  }
  bool status_is(const std::string& id, AgentStatus st) {
    return gax_testing::eventually(
        [&] {
          auto a = sup_->get(id);
          return a && a->status == st;
        },
        20s);
  }

  gax_testing::TempDir home_;
  Scripts scripts_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  // The environment agent definitions are read in: PATH only, unless a test sets more.
  std::shared_ptr<gax_home::MapEnv> env_ =
      std::make_shared<gax_home::MapEnv>(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  std::shared_ptr<Supervisor> sup_;
};

TEST_F(SupervisorTest, FreshHomeIsLaidOutAndASecondOpenIsLocked) {
  EXPECT_TRUE(fs::is_directory(home_ / "logs"));
  EXPECT_TRUE(fs::exists(home_ / "agents.json.lock"));
  EXPECT_TRUE(fs::is_directory(home_ / "agents"));
  EXPECT_FALSE(fs::exists(home_ / "agents.json"));
  auto again = Supervisor::with_paths(home_ / "agents.json", home_ / "logs", options());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "another supervisor already owns this manifest (lock file: " +
                                         (home_ / "agents.json.lock").string() + "). Refusing to spawn duplicates.");
  sup_.reset();
  EXPECT_TRUE(Supervisor::with_paths(home_ / "agents.json", home_ / "logs", options()));
}

// The user's supervisor lives under the product home of the environment it is handed, and
// keeps its pid files in run/ there; a supervisor is never opened without a clock.
TEST(UserSupervisor, OpensUnderTheGivenHomeAndNeedsAClock) {
  gax_testing::TempDir tmp;
  const gax_home::MapEnv env(std::map<std::string, std::string>{{"GAX_HOME", tmp.str("home")}});
  const auto root = *gax_home::root(env);
  EXPECT_EQ(*Supervisor::user_default_manifest_path(env), root / "agents.json");
  EXPECT_EQ(Supervisor::user_default_manifest_path(gax_home::MapEnv{}).error().message(),
            SupervisorError::home_unresolved().message());
  {
    auto sup = Supervisor::user_default(std::make_shared<gax_home::MapEnv>(env), gax_testing::ManualClock::make());
    ASSERT_TRUE(sup) << sup.error().message();
    EXPECT_EQ((*sup)->manifest_path(), root / "agents.json");
    EXPECT_TRUE(fs::is_directory(root / "logs"));
  }
  auto unclocked = Supervisor::with_paths(tmp / "other/agents.json", tmp / "other/logs", SupervisorOptions{});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().message(), "a supervisor needs a clock and an environment");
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
  // The pid file names this very process: its pid, start time after boot and start time.
  auto record = read_supervisor_pid_record(home_ / "run/hello.supervisor.pid");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, pid);
  EXPECT_EQ(record->start_ticks, must(process_info(pid)).start_ticks);
  EXPECT_EQ(record->started_at, running.started_at);
  // A second start of a running agent spawns nothing.
  auto again = run(sup_->start("hello"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, running.pid);
  ASSERT_TRUE(
      gax_testing::eventually([&] { return gax_testing::read_file(home_ / "logs/hello.stdout.log") == "hello\n"; }));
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
    EXPECT_EQ(must(sup_->get(id)).last_exit_code, c.code) << id;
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
  EXPECT_EQ(must(sup_->get("gone")).last_exit_code, -1);
  EXPECT_EQ(must(sup_->get("gone")).restart_count, 3u);
}

TEST_F(SupervisorTest, ALongRunResetsTheRestartCount) {
  const auto gate = scripts_.path("gate");
  const auto cmd = scripts_.write(
      "long", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done; rm -f '" + gate.string() + "'; exit 1");
  auto s = spec("long", cmd);
  s.max_restarts = 5;
  upsert(s);
  ASSERT_TRUE(run(sup_->start("long")));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(status_is("long", AgentStatus::running));
    const auto before = must(sup_->get("long")).restart_count;
    if (round == 2) clock_->advance(61s);
    std::ofstream(gate) << "go";
    ASSERT_TRUE(gax_testing::eventually([&] { return must(sup_->get("long")).restart_count != before; }, 20s));
    EXPECT_EQ(must(sup_->get("long")).restart_count, round == 2 ? 1u : before + 1) << round;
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
  ASSERT_TRUE(gax_testing::eventually([&] { return must(sup_->get("late")).status == AgentStatus::stopped; }, 20s));
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(gax_testing::eventually([&] { return !pid_alive(*child); }, 20s));
  EXPECT_FALSE(must(sup_->get("late")).pid.has_value());
  // Cleared by the supervision task once it has reaped the child.
  EXPECT_TRUE(gax_testing::eventually([&] { return !fs::exists(home_ / "run/late.supervisor.pid"); }, 20s));
}

TEST_F(SupervisorTest, TermIsFollowedByKillAfterTheGracePeriod) {
  const auto cmd = scripts_.write("stubborn", "trap '' TERM; echo ready; while :; do sleep 0.05; done");
  upsert(spec("stubborn", cmd));
  ASSERT_TRUE(run(sup_->start("stubborn")));
  auto running = wait("stubborn", {AgentStatus::running});
  ASSERT_TRUE(
      gax_testing::eventually([&] { return gax_testing::read_file(home_ / "logs/stubborn.stdout.log") == "ready\n"; }));
  auto stopped = run(sup_->stop("stubborn", StopSignal::term));
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(pid_alive(static_cast<pid_t>(*running.pid)));
  auto sleeps = clock_->sleeps();
  // 10 s of 200 ms polls, then SIGKILL.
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
  ASSERT_TRUE(gax_testing::eventually([&] { return must(sup_->get("guarded")).blocked_by_pid.has_value(); }, 10s));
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
  // The host environment comes from the services' seam: its allow-listed names (a whole LC_
  // family included) pass, everything else stays behind.
  env_->set("SUPERVISOR_TEST_API_KEY", "host-secret");
  env_->set("LC_SUPERVISOR_TEST", "passes");
  const auto cmd = scripts_.write("env", "env");
  auto s = spec("env", cmd);
  s.restart = RestartPolicy::never;
  s.env = {{"GRANTED", "yes"}, {"GAX_WORK_CONTEXT", "forged"}};
  s.token = "tok";
  upsert(s);
  ASSERT_TRUE(run(sup_->start("env")));
  ASSERT_TRUE(status_is("env", AgentStatus::stopped));
  env_->unset("SUPERVISOR_TEST_API_KEY");
  env_->unset("LC_SUPERVISOR_TEST");
  const std::string out = gax_testing::read_file(home_ / "logs/env.stdout.log");
  EXPECT_NE(out.find("GAX_AGENT_ID=env\n"), std::string::npos) << out;
  EXPECT_NE(out.find("GAX_AGENT_TOKEN=tok\n"), std::string::npos);
  EXPECT_NE(out.find("GRANTED=yes\n"), std::string::npos);
  EXPECT_NE(out.find("PATH="), std::string::npos);
  EXPECT_NE(out.find("LC_SUPERVISOR_TEST=passes\n"), std::string::npos);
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

  auto bad = run(sup_->upsert(spec("u", "/tmp/x")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SupervisorError::Kind::invalid_command);
  auto bad_list = spec("u", cmd);
  bad_list.method_allowlist = std::vector<std::string>{"x.y", "z"};
  auto refused_list = run(sup_->upsert(bad_list));
  ASSERT_FALSE(refused_list);
  EXPECT_EQ(refused_list.error().message(),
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
  EXPECT_FALSE(fs::exists(home_ / "agents/q"));
  auto changed = spec("p", cmd);
  changed.args = {"new"};
  ASSERT_FALSE(run(sup_->upsert(changed)));
  EXPECT_TRUE(must(sup_->get("p")).spec.args.empty());
  fs::remove_all(home_ / "agents.json");
}

TEST_F(SupervisorTest, RemovePersistsAndReapsTheManifestDirectory) {
  const auto cmd = scripts_.write("r", "exit 0");
  upsert(spec("r", cmd));
  upsert(spec("keep", cmd));
  EXPECT_TRUE(fs::exists(home_ / "agents/r/manifest.toml"));
  struct stat kept_before {};
  ASSERT_EQ(::stat((home_ / "agents/keep/manifest.toml").c_str(), &kept_before), 0);
  EXPECT_EQ(must(run(sup_->remove("r"))), true);
  // Only what changed is written: the other agents' manifests are the very same files.
  struct stat kept_after {};
  ASSERT_EQ(::stat((home_ / "agents/keep/manifest.toml").c_str(), &kept_after), 0);
  EXPECT_EQ(kept_after.st_ino, kept_before.st_ino);
  EXPECT_FALSE(fs::exists(home_ / "agents/r"));
  EXPECT_TRUE(fs::exists(home_ / "agents/keep/manifest.toml"));
  EXPECT_EQ(gax_testing::read_file(home_ / "agents.json").find("\"r\""), std::string::npos);
  const auto before = gax_testing::read_file(home_ / "agents.json");
  EXPECT_EQ(must(run(sup_->remove("r"))), false);
  EXPECT_EQ(gax_testing::read_file(home_ / "agents.json"), before);
  EXPECT_EQ(error_of(run(sup_->remove("a b"))).kind, SupervisorError::Kind::invalid_id);
}

TEST_F(SupervisorTest, WaitForTimesOutWithTheLastStatus) {
  upsert(spec("w", scripts_.write("w", "exit 0")));
  auto r = run(sup_->wait_for("w", {AgentStatus::running}, 0ns, 0ns));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "timed out after 0ns waiting for agent w to reach a target status (last status: Stopped)");
  EXPECT_TRUE(run(sup_->wait_for("w", {AgentStatus::stopped}, 0ns, 0ns)));
  EXPECT_EQ(error_of(run(sup_->wait_for("nope", {AgentStatus::stopped}, 1s, 0ns))).message(), "agent nope not found");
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
  ::chmod((home_ / "agents.json").c_str(), 0644);
  open();
  EXPECT_EQ(must(sup_->get("a")).spec.name, "manifest-a");
  EXPECT_EQ(must(sup_->get("b")).spec.name, "B");
  EXPECT_TRUE(fs::exists(home_ / "agents/b/manifest.toml"));
  // Loading reads; it changes nothing.
  EXPECT_EQ(mode_bits(home_ / "agents.json"), 0644u);
  // Read-only views see the document, as stopped agents, sorted.
  auto listed = Supervisor::list_from_manifest(home_ / "agents.json");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].spec.name, "legacy-a");
  // A broken document fails the open with the reader's message.
  sup_.reset();
  std::ofstream(home_ / "agents.json") << "{\"agents\": [";
  auto broken = Supervisor::with_paths(home_ / "agents.json", home_ / "logs", options());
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

  auto m =
      gax_manifest::manifest_from_json(R"({"agent":{"id":"inst","name":"I","description":"kept"},)"
                                       R"("lifecycle":{"stateful":true},"capabilities":{"optional":{"a2ui":["nope"]}},)"
                                       R"("transport":{"kind":"external_process","command":")" +
                                       cmd + R"(","auto_start":true}})");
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

// ---------------------------------------------------------------------------------------------
// What is stored is what was accepted.

TEST_F(SupervisorTest, ARefusedInstallLeavesNothingBehind) {
  const auto cmd = scripts_.write("wc", "exec sleep 1000");
  const auto host = HostCapabilities::daemon_default(std::string(kHostVersion));
  auto scratch = gax_manifest::manifest_from_json(
      R"({"agent":{"id":"tmpcmd","name":"T"},"transport":{"kind":"external_process","command":"/tmp/agent-x"}})");
  ASSERT_TRUE(scratch);
  auto refused = run(sup_->install_manifest(*scratch, host));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SupervisorError::Kind::invalid_command);
  EXPECT_FALSE(fs::exists(home_ / "agents/tmpcmd"));
  EXPECT_EQ(gax_testing::read_file(home_ / "agents.json").find("tmpcmd"), std::string::npos);

  auto with_context = [&](const std::string& account) {
    return gax_manifest::manifest_from_json(
        R"({"agent":{"id":"wc","name":"W"},"transport":{"kind":"external_process","command":")" + cmd +
        R"(","work_context":{"api_base":"https://api.example.com","account_id":")" + account + R"("}}})");
  };
  auto first = with_context("acct");
  ASSERT_TRUE(first);
  ASSERT_TRUE(run(sup_->install_manifest(*first, host)));
  const std::string stored = gax_testing::read_file(home_ / "agents/wc/manifest.toml");
  auto second = with_context("other");
  ASSERT_TRUE(second);
  auto changed = run(sup_->install_manifest(*second, host));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "agent work context is immutable; create a new agent to change ownership");
  EXPECT_EQ(gax_testing::read_file(home_ / "agents/wc/manifest.toml"), stored);

  // The next supervisor finds what was accepted, and nothing else.
  sup_.reset();
  open();
  EXPECT_FALSE(sup_->get("tmpcmd"));
  auto wc = sup_->get("wc");
  ASSERT_TRUE(wc);
  ASSERT_TRUE(wc->spec.work_context);
  EXPECT_EQ(wc->spec.work_context->account_id, "acct");
}

TEST_F(SupervisorTest, DefinitionsFoundOnDiskPassTheInstallChecks) {
  const auto cmd = scripts_.write("d", "exec sleep 1000");
  sup_.reset();
  const fs::path agents = home_ / "agents";
  // Written straight into the agents folder and agents.json, past every check of an upsert.
  ASSERT_TRUE(write_manifest(agents, from_legacy_spec(spec("tmpcmd", "/tmp/agent-x"))));
  // The checks of the file would see only the part before the NUL: an existing program.
  ASSERT_TRUE(write_manifest(agents, from_legacy_spec(spec("nul", cmd + std::string(1, '\0') + "/../../tmp/x"))));
  ASSERT_TRUE(write_manifest(agents, from_legacy_spec(spec("moved", cmd))));
  fs::rename(agents / "moved", agents / "elsewhere");  // its id is not its folder's name
  ASSERT_TRUE(write_manifest(agents, from_legacy_spec(spec("unsigned", cmd))));
  auto too_new =
      gax_manifest::manifest_from_json(R"({"agent":{"id":"toonew","name":"N"},"runtime":{"gax_min_version":"9.0.0"},)"
                                       R"("transport":{"kind":"external_process","command":")" +
                                       cmd + R"("}})");
  ASSERT_TRUE(too_new);
  ASSERT_TRUE(write_manifest(agents, *too_new));
  std::ofstream(home_ / "agents.json") << R"({"agents":[{"id":"legacy","name":"L","command":"/tmp/agent-y"}]})";
  ::chmod((home_ / "agents.json").c_str(), 0600);

  env_->set("GAX_TRUSTED_PUBLISHER_KEYS", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  open();
  EXPECT_TRUE(sup_->list().empty());
  // An install meets the same rule.
  auto unsigned_install = run(sup_->install_manifest(from_legacy_spec(spec("fresh", cmd)),
                                                     HostCapabilities::daemon_default(std::string(kHostVersion))));
  env_->unset("GAX_TRUSTED_PUBLISHER_KEYS");
  ASSERT_FALSE(unsigned_install);
  EXPECT_EQ(unsigned_install.error().message(), "missing publisher info on signed manifest");
  EXPECT_FALSE(fs::exists(agents / "fresh"));
  sup_.reset();
  open();
  std::vector<std::string> ids;
  for (const auto& a : sup_->list()) ids.push_back(a.spec.id);
  EXPECT_EQ(ids, std::vector<std::string>{"unsigned"});
  // A refused manifest stays as it was: not replaced by an upsert, not reaped by a removal.
  auto over = run(sup_->upsert(spec("tmpcmd", cmd)));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("refused when loaded"), std::string::npos) << over.error().message();
  EXPECT_TRUE(must(run(sup_->remove("unsigned"))));
  for (const char* kept :
       {"tmpcmd/manifest.toml", "nul/manifest.toml", "elsewhere/manifest.toml", "toonew/manifest.toml"})
    EXPECT_TRUE(fs::exists(agents / kept)) << kept;
  // Removing it is how it goes; then the id is free again.
  EXPECT_TRUE(must(run(sup_->remove("tmpcmd"))));
  EXPECT_FALSE(fs::exists(agents / "tmpcmd"));
  upsert(spec("tmpcmd", cmd));
  EXPECT_EQ(must(sup_->get("tmpcmd")).spec.command, cmd);
  // A refused agents.json entry has no folder to keep: its id takes a good definition at once.
  upsert(spec("legacy", cmd));
  EXPECT_EQ(must(sup_->get("legacy")).spec.command, cmd);
}

TEST_F(SupervisorTest, AnAcknowledgedUpdateSurvivesTheNextLoad) {
  const auto cmd = scripts_.write("m", "exec sleep 1000");
  upsert(spec("m", cmd));
  auto changed = spec("m", cmd);
  changed.args = {"acknowledged"};
  upsert(changed);

  // Too large for the manifest: refused at once, not acknowledged and then lost.
  auto huge = spec("m", cmd);
  huge.args = {"huge"};
  huge.backoff_secs = std::uint64_t{1} << 63;
  auto refused = run(sup_->upsert(huge));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid backoff_secs 9223372036854775808: at most 9223372036854775807 seconds");
  auto largest = spec("big", cmd);
  largest.backoff_secs = (std::uint64_t{1} << 63) - 1;
  upsert(largest);

  // The manifest cannot be written (its folder is a file): the update fails and is undone,
  // agents.json included.
  fs::remove_all(home_ / "agents/m");
  std::ofstream(home_ / "agents/m") << "not a folder";
  auto lost = spec("m", cmd);
  lost.args = {"lost"};
  auto failed = run(sup_->upsert(lost));
  ASSERT_FALSE(failed);
  EXPECT_EQ(must(sup_->get("m")).spec.args, std::vector<std::string>{"acknowledged"});
  EXPECT_EQ(gax_testing::read_file(home_ / "agents.json").find("lost"), std::string::npos);
  // A new agent whose folder cannot be written is not kept anywhere.
  std::ofstream(home_ / "agents/n") << "not a folder";
  ASSERT_FALSE(run(sup_->upsert(spec("n", cmd))));
  EXPECT_FALSE(sup_->get("n"));
  EXPECT_EQ(gax_testing::read_file(home_ / "agents.json").find("\"n\""), std::string::npos);

  fs::remove(home_ / "agents/m");
  sup_.reset();
  open();
  EXPECT_EQ(must(sup_->get("m")).spec.args, std::vector<std::string>{"acknowledged"});
  EXPECT_EQ(must(sup_->get("big")).spec.backoff_secs, (std::uint64_t{1} << 63) - 1);
  EXPECT_FALSE(sup_->get("n"));
}

// ---------------------------------------------------------------------------------------------
// Folders: checked, made 0700 when missing, never re-moded, links never followed.

TEST_F(SupervisorTest, FoldersAreCheckedNotReModedAndLinksAreRefused) {
  const auto cmd = scripts_.write("f", "exit 0");
  sup_.reset();
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
  open();
  upsert(spec("f", cmd));
  EXPECT_EQ(mode_bits(home_.path()), 0755u);
  EXPECT_EQ(mode_bits(home_ / "agents/f"), 0700u);
  EXPECT_EQ(mode_bits(home_ / "agents/f/manifest.toml"), 0600u);

  // A link in agents/ to a folder of someone's choosing: neither loaded nor re-moded.
  sup_.reset();
  gax_testing::TempDir other;
  ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
  ASSERT_TRUE(write_manifest(other.path(), from_legacy_spec(spec("evil", cmd))));
  ASSERT_EQ(::chmod((other / "evil").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((other / "evil/manifest.toml").c_str(), 0644), 0);
  fs::create_directory_symlink(other / "evil", home_ / "agents/evil");
  open();
  EXPECT_FALSE(sup_->get("evil"));
  EXPECT_TRUE(must(sup_->get("f")).spec.id == "f");
  EXPECT_EQ(mode_bits(other / "evil"), 0755u);
  EXPECT_EQ(mode_bits(other / "evil/manifest.toml"), 0644u);
  EXPECT_FALSE(run(sup_->upsert(spec("evil", cmd))));
  EXPECT_TRUE(fs::is_symlink(home_ / "agents/evil"));

  // A home others can write is refused, and left as it is.
  sup_.reset();
  ASSERT_EQ(::chmod(home_.path().c_str(), 0777), 0);
  EXPECT_FALSE(Supervisor::with_paths(home_ / "agents.json", home_ / "logs", options()));
  EXPECT_EQ(mode_bits(home_.path()), 0777u);
  ASSERT_EQ(::chmod(home_.path().c_str(), 0700), 0);
  open();
}

// ---------------------------------------------------------------------------------------------
// Stopping ends the whole group.

TEST_F(SupervisorTest, AStopEndsGroupMembersThatIgnoreTerm) {
  const auto member = scripts_.path("member");
  const auto cmd = scripts_.write(
      "group", "sh -c \"trap '' TERM; echo \\$\\$ > '" + member.string() + "'; while :; do sleep 0.05; done\" & wait");
  upsert(spec("group", cmd));
  ASSERT_TRUE(run(sup_->start("group")));
  auto running = wait("group", {AgentStatus::running});
  ASSERT_TRUE(running.pid);
  auto m = pid_in(member);
  ASSERT_TRUE(m);
  auto stopped = run(sup_->stop("group", StopSignal::term));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status, AgentStatus::stopped);
  EXPECT_FALSE(runs(*m));
  EXPECT_FALSE(group_has_live_members(static_cast<pid_t>(*running.pid)));
}

TEST_F(SupervisorTest, WhatAKilledLeaderLeftRunningEndsWithIt) {
  const auto child = scripts_.path("child");
  auto s = spec("leader", scripts_.write("leader", "sleep 1000 & echo $! > '" + child.string() + "'; wait"));
  s.restart = RestartPolicy::never;
  upsert(s);
  ASSERT_TRUE(run(sup_->start("leader")));
  auto running = wait("leader", {AgentStatus::running});
  ASSERT_TRUE(running.pid);
  auto c = pid_in(child);
  ASSERT_TRUE(c);
  ASSERT_EQ(::kill(static_cast<pid_t>(*running.pid), SIGKILL), 0);
  ASSERT_TRUE(status_is("leader", AgentStatus::stopped));
  EXPECT_TRUE(gax_testing::eventually([&] { return !runs(*c); }, 20s));
}

TEST_F(SupervisorTest, ACallerThatStopsWaitingHurriesTheEscalationAndWaitsForItsEnd) {
  const auto cmd = scripts_.write("deaf", "trap '' TERM; echo ready; while :; do sleep 0.05; done");
  upsert(spec("deaf", cmd));
  ASSERT_TRUE(run(sup_->start("deaf")));
  auto running = wait("deaf", {AgentStatus::running});
  ASSERT_TRUE(running.pid);
  ASSERT_TRUE(
      gax_testing::eventually([&] { return gax_testing::read_file(home_ / "logs/deaf.stdout.log") == "ready\n"; }));
  // The caller gives up (Ctrl-C) once the grace period has begun. The stop is not cut short: it
  // goes straight to SIGKILL, and the caller's wait ends once the group is gone, well before the
  // grace period would have.
  gax_async::Event interrupt;
  clock_->on_sleep([&](std::chrono::nanoseconds d) {
    if (d == 200ms) interrupt.set();
  });
  auto given_up = run(gax_async::until(interrupt.wait(), sup_->stop("deaf", StopSignal::term)));
  clock_->on_sleep(nullptr);
  EXPECT_FALSE(given_up);
  EXPECT_FALSE(group_has_live_members(static_cast<pid_t>(*running.pid)));
  EXPECT_TRUE(status_is("deaf", AgentStatus::stopped));
}

// ---------------------------------------------------------------------------------------------
// Agents left running by a supervisor that has gone.

TEST_F(SupervisorTest, AnAgentLeftByAGoneSupervisorIsAdoptedNotRunTwice) {
  const auto cmd = scripts_.write("orphan", "exec sleep 1000");
  upsert(spec("orphan", cmd));
  upsert(spec("impostor", cmd));
  sup_.reset();
  // What a supervisor killed without a teardown leaves: the agent in its own session and its pid file.
  auto start_orphan = [&] {
    gax_process::Spec ps;
    ps.argv = {cmd};
    ps.group = gax_process::Spec::Group::new_session;
    ps.out = gax_process::Spec::Stdio::null;
    ps.err = gax_process::Spec::Stdio::null;
    ps.kill_on_drop = false;
    auto child = gax_process::spawn(ps);
    EXPECT_TRUE(child) << child.error();
    if (!child || child->pid() <= 1) return std::optional<pid_t>();
    const pid_t pid = child->pid();
    EXPECT_TRUE(gax_testing::eventually(
        [&] {
          auto i = process_info(pid);
          return i && i->group == pid;
        },
        20s));
    return std::optional<pid_t>(pid);
  };
  const auto orphan_started = start_orphan();
  ASSERT_TRUE(orphan_started);
  const pid_t orphan = *orphan_started;
  write_supervisor_pid_file(home_ / "run", "orphan", orphan, 1234);
  // A pid file whose start time does not match names some other process: not adopted.
  const auto stranger_started = start_orphan();
  ASSERT_TRUE(stranger_started);
  const pid_t stranger = *stranger_started;
  {
    auto info = process_info(stranger);
    ASSERT_TRUE(info);
    std::ofstream(home_ / "run/impostor.supervisor.pid") << stranger << "\n" << info->start_ticks + 1 << " 1\n";
  }
  // The view of a process that holds no supervisor says so too.
  auto viewed = Supervisor::list_from_manifest(home_ / "agents.json");
  ASSERT_TRUE(viewed);
  ASSERT_EQ(viewed->size(), 2u);
  EXPECT_EQ((*viewed)[0].spec.id, "impostor");
  EXPECT_EQ((*viewed)[0].status, AgentStatus::stopped);
  EXPECT_EQ((*viewed)[1].status, AgentStatus::running);
  EXPECT_EQ((*viewed)[1].pid, std::optional<std::uint32_t>(static_cast<std::uint32_t>(orphan)));
  open();
  auto adopted = must(sup_->get("orphan"));
  EXPECT_EQ(adopted.status, AgentStatus::running);
  EXPECT_EQ(adopted.pid, std::optional<std::uint32_t>(static_cast<std::uint32_t>(orphan)));
  EXPECT_EQ(adopted.started_at, std::optional<std::int64_t>(1234));
  EXPECT_EQ(must(sup_->get("impostor")).status, AgentStatus::stopped);
  // Starting it again starts nothing.
  EXPECT_EQ(must(run(sup_->start("orphan"))).pid, adopted.pid);
  auto stopped = run(sup_->stop("orphan", StopSignal::term));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status, AgentStatus::stopped);
  EXPECT_FALSE(runs(orphan));
  EXPECT_TRUE(gax_testing::eventually([&] { return !fs::exists(home_ / "run/orphan.supervisor.pid"); }, 20s));
  ::kill(-stranger, SIGKILL);
  EXPECT_TRUE(gax_testing::eventually([&] { return !runs(stranger); }, 20s));
}

TEST_F(SupervisorTest, AnAdoptedAgentThatEndsFollowsItsRestartPolicy) {
  const auto cmd = scripts_.write("once", "exec sleep 1000");
  auto s = spec("once", cmd);
  s.restart = RestartPolicy::never;
  upsert(s);
  sup_.reset();
  gax_process::Spec ps;
  ps.argv = {cmd};
  ps.group = gax_process::Spec::Group::new_session;
  ps.out = gax_process::Spec::Stdio::null;
  ps.err = gax_process::Spec::Stdio::null;
  ps.kill_on_drop = false;
  auto child = gax_process::spawn(ps);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  ASSERT_TRUE(gax_testing::eventually(
      [&] {
        auto i = process_info(pid);
        return i && i->group == pid;
      },
      20s));
  write_supervisor_pid_file(home_ / "run", "once", pid, 1);
  open();
  ASSERT_EQ(must(sup_->get("once")).status, AgentStatus::running);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(status_is("once", AgentStatus::stopped));
  EXPECT_FALSE(must(sup_->get("once")).pid);
  EXPECT_TRUE(gax_testing::eventually([&] { return !fs::exists(home_ / "run/once.supervisor.pid"); }, 20s));
}

// ----- A forked child -----------------------------------------------------------------------------

// A forked child that starts threads cannot run under AddressSanitizer (see fork_child.hpp).
using gax_testing::kForkedChildrenCannotStartThreads;
using gax_testing::kForkedThreadsSkip;

bool names_the_fork(const SupervisorError& e) { return e.message().find("was forked") != std::string::npos; }

// The supervisor is process-wide, so a forked child may use the one it inherited: where a thread of
// the parent held one of its locks at the fork, every call that needs that lock fails at once with
// the error naming the fork (the views, which return no error, throw it); the calls that need only
// the other lock, and another supervisor whose locks were free, work as usual; and the parent's goes
// on once its holder has let go.
TEST_F(SupervisorTest, ALockAParentThreadHeldAtTheForkFailsTheChildsCallsAtOnce) {
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << "AddressSanitizer cannot serve a forked child's threads";
  const auto cmd = scripts_.write("p", "exit 0");
  upsert(spec("p", cmd));
  gax_testing::TempDir other_home;
  auto other = Supervisor::with_paths(other_home / "agents.json", other_home / "logs", options());
  ASSERT_TRUE(other) << other.error().message();
  struct Case {
    const char* lock;
    gax_base::ForkAwareMutex& (*of)(Supervisor&);
  };
  for (const Case& c :
       {Case{"table", &SupervisorTestAccess::table_lock}, Case{"persist", &SupervisorTestAccess::persist_lock}}) {
    SCOPED_TRACE(c.lock);
    const bool table = std::string_view(c.lock) == "table";
    const int status = gax_testing::child_status_while_held(
        [&](const std::function<void()>& park) {
          std::lock_guard held(c.of(*sup_));
          park();
        },
        [&] {
          // A new agent: its persist needs both locks; nothing of it stays when it fails.
          auto added = run(sup_->upsert(spec("q", cmd)));
          if (added || !names_the_fork(added.error())) return 3;
          if (table) {
            if (gax_testing::refused_across_fork([&] { (void)sup_->list(); }) != 0) return 4;
            for (auto r : {run(sup_->start("p")), run(sup_->stop("p", StopSignal::kill)),
                           run(sup_->wait_for("p", {AgentStatus::stopped}, 1s, 10ms))})
              if (r || !names_the_fork(r.error())) return 5;
          } else {
            // The table's lock was free: the views answer, and the failed upsert was undone.
            if (sup_->list().size() != 1 || sup_->get("q")) return 6;
            auto waited = run(sup_->wait_for("p", {AgentStatus::stopped}, 1s, 10ms));
            if (!waited || waited->spec.id != "p") return 7;
          }
          // A supervisor whose locks nobody held at the fork.
          auto own = run((*other)->upsert(spec("o", cmd)));
          if (!own || !(*other)->get("o")) return 8;
          return 0;
        });
    EXPECT_EQ(status, 0);
    // The parent's supervisor goes on: the holder has let go.
    EXPECT_EQ(must(sup_->get("p")).spec.id, "p");
  }
  upsert(spec("q", cmd));
  EXPECT_EQ(sup_->list().size(), 2u);
  run((*other)->stop_all());
}

TEST(LogWindow, CountsBackFromTheNewestLine) {
  gax_testing::TempDir d;
  auto abc = d.write("abc", "a\nb\nc\n");
  struct C {
    std::uint64_t n, offset;
    std::vector<std::string> lines;
    bool more;
  };
  const C cases[] = {{2, 0, {"b", "c"}, true},
                     {3, 0, {"a", "b", "c"}, false},
                     {0, 0, {"a", "b", "c"}, false},
                     {2, 1, {"a", "b"}, false},
                     {2, 5, {}, false},
                     {0, 1, {"a", "b"}, false}};
  for (const auto& c : cases) {
    auto w = read_stream_window_sync(abc, c.n, c.offset);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->lines, c.lines) << c.n << "/" << c.offset;
    EXPECT_EQ(w->total, 3u);
    EXPECT_EQ(w->more, c.more) << c.n << "/" << c.offset;
  }
  EXPECT_EQ(must(read_stream_window_sync(d.write("crlf", "a\r\nb"), 0, 0)).lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(must(read_stream_window_sync(d / "missing", 0, 0)).total, 0u);
  EXPECT_EQ(must(read_stream_window_sync(d.write("bad", "\xff\n"), 0, 0)).lines,
            std::vector<std::string>{"\xEF\xBF\xBD"});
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
