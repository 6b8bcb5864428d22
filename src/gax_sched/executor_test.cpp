#include "gax_sched/executor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_sched {
namespace {

using std::chrono::seconds;

// The occurrences' runtimes start real processes.
std::shared_ptr<gax_services::ProcessSpawner> test_processes() {
  static const auto processes = gax_services::test_services({}).processes;
  return processes;
}

gax_base::Timestamp ts(const char* text) { return *gax_base::parse_rfc3339(text); }

// The test's clock at `t` wall time, moving only when the code under test sleeps.
std::shared_ptr<gax_testing::ManualClock> clock_at(gax_base::Timestamp t) {
  auto clock = gax_testing::ManualClock::make();
  clock->set_system(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  clock->set_auto_advance(true);
  return clock;
}

// Answers every agent run, or fails the runs whose number is listed; records what it was given.
class FakeRunner final : public gax_multi::AgentRunner {
 public:
  gax_async::Task<std::expected<gax_multi::AgentOutput, gax_multi::MultiError>> run(const gax_multi::AgentSpec& spec,
                                                                                    std::string task) override {
    const int n = ++runs;
    specs.push_back(gax_json::to_string(spec));
    prompts.push_back(task);
    if (on_run) on_run(n);
    if (fail_runs.contains(n)) co_return std::unexpected(gax_multi::MultiError::agent_failed(spec.name, "boom"));
    gax_multi::AgentOutput out;
    out.name = spec.name;
    out.answer = "answer " + std::to_string(n);
    out.error = error_text;
    co_return out;
  }
  std::atomic<int> runs{0};
  std::vector<std::string> specs, prompts;
  std::set<int> fail_runs;
  std::optional<std::string> error_text;
  std::function<void(int)> on_run;
};

Task task_of(TaskTrigger trigger, std::string schedule, const char* created = "2025-01-01T10:00:00Z") {
  Task t = Task::make("job", "do it", ts(created));
  t.id = "T";
  t.with_trigger(trigger, std::move(schedule));
  return t;
}

TEST(OccurrenceId, NamesEachKindOfOccurrence) {
  const auto now = ts("2025-01-01T10:45:00Z");
  EXPECT_EQ(occurrence_id(task_of(TaskTrigger::once, ""), {}, now), "T:once:0");
  EXPECT_EQ(occurrence_id(task_of(TaskTrigger::interval, "30m"), {}, now), "T:int:1");
  EXPECT_EQ(occurrence_id(task_of(TaskTrigger::interval, "30m"), {}, ts("2025-01-01T10:29:59.999Z")), "T:int:0");
  EXPECT_EQ(occurrence_id(task_of(TaskTrigger::interval, "30m", "2025-01-02T00:00:00Z"), {}, now), "T:int:0");
  EXPECT_EQ(occurrence_id(task_of(TaskTrigger::interval, "0.5s"), {}, ts("2025-01-01T10:00:03.9Z")), "T:int:3");
  EXPECT_EQ(occurrence_id(task_of(TaskTrigger::interval, "-10"), {}, ts("2025-01-01T10:00:03.9Z")), "T:int:3");
  EXPECT_EQ(occurrence_id(task_of(TaskTrigger::cron, "*/5 * * * *"), {}, now), "T:cron:45");  // 60 s buckets
  EXPECT_EQ(occurrence_id(task_of(TaskTrigger::file_watch, ""), 255, now), "T:file:00000000000000ff");
  EXPECT_EQ(occurrence_id(task_of(TaskTrigger::file_watch, ""), std::nullopt, now), "T:file:0000000000000000");
  EXPECT_FALSE(occurrence_id(task_of(TaskTrigger::manual, ""), {}, now));
}

TEST(FileHash, HashesLengthAndBytesWithSipHash13) {
  gax_testing::TempDir tmp;
  // The published SipHash-1-3 value for the empty message under the zero key.
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
  const auto a = tmp.write("a", "same bytes"), b = tmp.write("sub/b", "same bytes"), empty = tmp.write("e", "");
  EXPECT_EQ(file_hash(a), file_hash(b));
  EXPECT_NE(file_hash(a), file_hash(tmp.write("c", "other")));
  EXPECT_EQ(file_hash(empty), siphash13(std::string(8, '\0')));
  EXPECT_FALSE(file_hash(tmp / "missing"));
  EXPECT_FALSE(file_hash(tmp.path()));
}

struct Harness {
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<gax_testing::ManualClock> clock = clock_at(ts("2025-01-01T10:00:00Z"));
  // The zone cron expressions are read in: UTC unless a test sets another.
  UtcOffsetAt zone;
  Executor exec{runner, clock, test_processes(), [this](std::int64_t at) { return zone ? zone(at) : std::int64_t{0}; }};
  // The waits of the loop, in order; each runs `on_sleep` once the clock has moved.
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> on_sleep;

  Harness() {
    clock->set_auto_advance(true, [this](gax_base::Clock::Duration d) {
      sleeps.push_back(d);
      if (on_sleep) on_sleep();
    });
  }
  void set_now(gax_base::Timestamp t) {
    clock->set_system(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  }

  TaskExecution once(Task& t) { return gax_async::block_on(exec.run_occurrence(t, std::nullopt)); }
  std::vector<TaskExecution> loop(Task& t, std::optional<std::uint32_t> max, gax_async::CancellationToken cancel = {}) {
    auto r = gax_async::block_on(exec.run_loop(t, cancel, max));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<TaskExecution>{};
  }
};

TEST(Executor, RunsAnOccurrenceAndRecordsIt) {
  Harness h;
  // The agent's run takes a quarter of a second of the clock's time.
  h.runner->on_run = [&](int) { h.clock->advance(std::chrono::milliseconds(250)); };
  Task t = task_of(TaskTrigger::once, "");
  t.system_prompt = "sys";
  t.max_turns = 3;
  t.agent_metadata["k"] = "v";
  const auto e = h.once(t);
  EXPECT_EQ(e.execution_id, "T:once:0");
  EXPECT_EQ(e.status, TaskStatus::completed);
  EXPECT_EQ(e.answer, "answer 1");
  EXPECT_EQ(e.duration_ms, 250.0);
  EXPECT_EQ(
      h.runner->specs[0],
      R"({"name":"job","system_prompt":"sys","tools":[],"max_turns":3,"metadata":{"k":"v"},"cache_control":false})");
  EXPECT_EQ(h.runner->prompts[0], "do it");
  EXPECT_EQ(t.run_count, 1u);
  EXPECT_EQ(t.status, TaskStatus::completed);
  EXPECT_EQ(t.last_run_at, e.started_at);
  ASSERT_EQ(t.executions.size(), 1u);

  // Serviced: the same execution comes back and nothing changes.
  const Task before = t;
  EXPECT_EQ(h.once(t), e);
  EXPECT_EQ(t, before);
  EXPECT_EQ(h.runner->runs, 1);
}

TEST(Executor, FailuresAreDataAndRunAgain) {
  Harness h;
  h.runner->fail_runs = {1};
  Task t = task_of(TaskTrigger::once, "");
  auto first = h.once(t);
  EXPECT_EQ(first.status, TaskStatus::failed);
  EXPECT_EQ(first.error, "agent 'job' failed: boom");
  EXPECT_EQ(first.answer, "");
  EXPECT_EQ(t.status, TaskStatus::failed);
  auto second = h.once(t);
  EXPECT_EQ(second.status, TaskStatus::completed);
  ASSERT_EQ(t.executions.size(), 2u);
  EXPECT_EQ(t.executions[0].execution_id, t.executions[1].execution_id);

  // An output that carries an error text still completes.
  h.runner->error_text = "partial";
  Task m = task_of(TaskTrigger::manual, "");
  m.enabled = false;  // disabled tasks still run one occurrence
  auto e = h.once(m);
  EXPECT_EQ(e.status, TaskStatus::completed);
  EXPECT_EQ(e.error, "partial");
  EXPECT_EQ(e.execution_id.size(), 10u);
  EXPECT_NE(h.once(m).execution_id, e.execution_id);  // manual tasks never skip
}

TEST(Executor, HistoryKeepsTheMostRecentExecutions) {
  Harness h;
  Task t = task_of(TaskTrigger::manual, "");
  for (std::size_t i = 0; i < kMaxExecutions + 5; ++i) h.once(t);
  EXPECT_EQ(t.executions.size(), kMaxExecutions);
  EXPECT_EQ(t.run_count, kMaxExecutions + 5);
  EXPECT_EQ(t.executions.back().answer, "answer " + std::to_string(kMaxExecutions + 5));
}

// Acts through the runtime it is given: writes "seen" on its first run and
// asserts it on later ones, so a later run fails unless the state is shared.
class StatefulRunner final : public gax_multi::AgentRunner {
 public:
  gax_async::Task<gax_multi::AgentResult> run(const gax_multi::AgentSpec&, std::string) override {
    ADD_FAILURE() << "the executor must hand its runtime and mailbox to the runner";
    co_return std::unexpected(gax_multi::MultiError::no_output());
  }
  gax_async::Task<gax_multi::AgentResult> run_in(const gax_multi::AgentSpec& spec, std::string,
                                                 std::shared_ptr<gax_engine::executor::Runtime> runtime,
                                                 std::shared_ptr<gax_multi::Mailbox> mailbox) override {
    const int n = ++runs;
    if (!runtime || !mailbox) co_return std::unexpected(gax_multi::MultiError::agent_failed(spec.name, "no runtime"));
    runtimes.push_back(runtime.get());
    mailboxes.push_back(mailbox.get());
    const char* action = n == 1 ? R"({"type":"state_write","parameters":{"key":"seen","value":"yes"}})"
                                : R"({"type":"assertion","parameters":{"key":"seen","expected":"yes"}})";
    auto proposal = gax_json::from_str<gax_ir::ActionProposal>(std::string(R"({"actions":[)") + action + "]}");
    auto result = co_await runtime->execute(*proposal);
    gax_multi::AgentOutput out;
    out.name = spec.name;
    out.answer = result.all_succeeded() ? "ok" : "state not shared";
    co_return out;
  }
  int runs = 0;
  std::vector<const void*> runtimes, mailboxes;
};

TEST(Executor, OccurrencesShareTheExecutorsStateThroughFreshRuntimes) {
  auto runner = std::make_shared<StatefulRunner>();
  Executor exec(runner, clock_at(ts("2025-01-01T10:00:00Z")), test_processes());
  Task t = task_of(TaskTrigger::manual, "");
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(gax_async::block_on(exec.run_occurrence(t, std::nullopt)).answer);
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "ok"}));
  // A runner that asserts in a second executor sees none of the first's state.
  Executor other(runner, clock_at(ts("2025-01-01T10:00:00Z")), test_processes());
  EXPECT_EQ(gax_async::block_on(other.run_occurrence(t, std::nullopt)).answer, "state not shared");
  ASSERT_EQ(runner->runtimes.size(), 4u);
  EXPECT_NE(runner->mailboxes[0], nullptr);
}

TEST(TaskLoop, IntervalRunsAtOnceThenWaitsBetweenOccurrences) {
  Harness h;
  Task t = task_of(TaskTrigger::interval, "30s");
  auto runs = h.loop(t, 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].execution_id, "T:int:0");
  EXPECT_EQ(runs[1].execution_id, "T:int:1");
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::nanoseconds>{seconds(30)}));  // no wait after the last
  EXPECT_EQ(t.status, TaskStatus::scheduled);

  Harness none;
  Task z = task_of(TaskTrigger::interval, "30s");
  EXPECT_TRUE(none.loop(z, 0).empty());
  EXPECT_EQ(z.status, TaskStatus::scheduled);
  Task off = task_of(TaskTrigger::interval, "30s");
  off.enabled = false;
  EXPECT_TRUE(none.loop(off, 3).empty());
  EXPECT_EQ(off.status, TaskStatus::completed);
  Task one = task_of(TaskTrigger::once, "");
  EXPECT_EQ(none.loop(one, 0).size(), 1u);
  EXPECT_EQ(none.runner->runs, 1);
}

TEST(TaskLoop, UnusableIntervalsAreRefused) {
  // Unreadable text never becomes a fallback interval; below one second the occurrences (whole
  // seconds apart) would only repeat one another in a busy loop.
  for (const char* s : {"0", "0s", "-5m", "nan", "inf", "1e12", "0.5s", "999e-3", "2d", "500ms", ""}) {
    Harness h;
    Task t = task_of(TaskTrigger::interval, s);
    auto r = gax_async::block_on(h.exec.run_loop(t, {}, 1));
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(r.error().starts_with("interval \"" + std::string(s) + "\" ")) << r.error();
    EXPECT_EQ(h.runner->runs, 0);
  }
  Harness h;
  Task bad = task_of(TaskTrigger::cron, "every day");
  auto r = gax_async::block_on(h.exec.run_loop(bad, {}, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "schedule not expressible: expected a 5-field cron expression, got 2 field(s): \"every day\"");
}

TEST(TaskLoop, CronFiresAtTheExpressionsTimes) {
  Harness h;
  h.set_now(ts("2025-01-03T08:59:30Z"));  // a Friday
  Task t = task_of(TaskTrigger::cron, "0 9 * * 1-5");
  std::vector<std::string> fired;
  h.runner->on_run = [&](int) { fired.push_back(gax_base::format_rfc3339(h.clock->utc_now())); };
  auto runs = h.loop(t, 3);
  EXPECT_EQ(fired, (std::vector<std::string>{"2025-01-03T09:00:00Z", "2025-01-06T09:00:00Z", "2025-01-07T09:00:00Z"}));
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_EQ(h.sleeps.front(), seconds(30));
}

// The loop reads a cron expression in the clock's time zone, as cron reads the crontab in the
// machine's: 09:00 at UTC+2 is 07:00 UTC.
TEST(TaskLoop, CronFiresAtTheExpressionsTimesInTheLocalZone) {
  Harness h;
  h.zone = [](std::int64_t) { return std::int64_t{2 * 3600}; };
  h.set_now(ts("2025-01-03T06:59:30Z"));  // a Friday, 08:59:30 local
  Task t = task_of(TaskTrigger::cron, "0 9 * * 1-5");
  std::vector<std::string> fired;
  h.runner->on_run = [&](int) { fired.push_back(gax_base::format_rfc3339(h.clock->utc_now())); };
  h.loop(t, 2);
  EXPECT_EQ(fired, (std::vector<std::string>{"2025-01-03T07:00:00Z", "2025-01-06T07:00:00Z"}));
}

TEST(TaskLoop, AHistoryThatCannotBeStoredEndsTheLoopWithTheFailure) {
  Harness h;
  Task t = task_of(TaskTrigger::interval, "30s");
  int calls = 0;
  Executor::OnOccurrence hook = [&](const Task&, std::stop_token) -> std::optional<std::string> {
    return ++calls == 2 ? std::optional<std::string>("disk full") : std::nullopt;
  };
  auto r = gax_async::block_on(h.exec.run_loop(t, {}, 5, hook));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
  EXPECT_EQ(h.runner->runs, 2);
  Task once = task_of(TaskTrigger::once, "");
  Executor::OnOccurrence failing = [](const Task&, std::stop_token) -> std::optional<std::string> {
    return "no space";
  };
  auto one = gax_async::block_on(h.exec.run_loop(once, {}, 1, failing));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "no space");
}

TEST(TaskLoop, ALimitThatPassesWhileTheHookWaitsForTheStoresLockWaitsForTheHook) {
  // The shape of storing a run's history: the hook waits for the store's lock (held here by
  // another descriptor, as another process would), then reads the loop's task.
  Harness h;
  gax_testing::TempDir tmp;
  const auto lock_path = tmp.write("tasks.lock", "");
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct Seen {
    gax_async::Event waiting;
    std::atomic<bool> asked_to_stop{false};
    std::atomic<bool> task_there{false};
    std::string name;
  };
  auto seen = std::make_shared<Seen>();
  // Set by the frame that owns the task, until it goes.
  auto task_alive = std::make_shared<std::atomic<bool>>(false);
  Executor::OnOccurrence hook = [seen, task_alive, lock_path](const Task& t,
                                                              std::stop_token stop) -> std::optional<std::string> {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "open failed";
    seen->waiting.set();
    // Ends on a stop request; a hook left behind by a wait that ended at once ends when the task
    // it reads has gone, which it must never see.
    gax_base::LockWait wait{std::chrono::seconds(30), [&] { return stop.stop_requested() || !task_alive->load(); }};
    auto locked = gax_base::lock_file(fd, LOCK_EX, wait, "the task store");
    ::close(fd);
    seen->asked_to_stop = stop.stop_requested();
    seen->task_there = task_alive->load();
    if (seen->task_there) seen->name = t.name;
    return locked ? std::nullopt : std::optional<std::string>(locked.error().message());
  };
  auto owner = [](Executor& exec, Task t, std::shared_ptr<std::atomic<bool>> alive,
                  Executor::OnOccurrence hook) -> gax_async::Task<bool> {
    struct Alive {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Alive() { flag->store(false); }
    } mark{alive};
    alive->store(true);
    auto r = co_await exec.run_loop(t, {}, 1, std::move(hook));
    co_return r.has_value();
  };
  // The limit is a race with a stopper; this one passes once the hook waits for the lock.
  auto r = gax_async::block_on(
      gax_async::until(seen->waiting.wait(), owner(h.exec, task_of(TaskTrigger::once, ""), task_alive, hook)));
  ::close(held);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(seen->asked_to_stop.load());
  EXPECT_TRUE(seen->task_there.load());
  EXPECT_EQ(seen->name, task_of(TaskTrigger::once, "").name);
  EXPECT_FALSE(task_alive->load());
}

TEST(FileHash, StreamsFilesOfAnySizeAndSkipsUnchangedOnes) {
  gax_testing::TempDir tmp;
  // Chunks of the reader and words of the hash both cut the content in odd places.
  std::string content;
  for (int i = 0; content.size() < (1u << 17) + 13; ++i) content += std::to_string(i * 7919) + ",";
  const auto big = tmp.write("big", content);
  std::string message(8, '\0');
  for (int k = 0; k < 8; ++k)
    message[static_cast<std::size_t>(k)] = static_cast<char>((content.size() >> (8 * k)) & 0xff);
  EXPECT_EQ(file_hash(big), siphash13(message + content));

  // A file last changed long ago: its stamp is trusted, and unchanged looks read nothing.
  const auto path = tmp.write("watched", "AAAA");
  auto age = [&](std::int64_t seconds_ago) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  age(3600);
  WatchedFile watched(path);
  const auto first = watched.look();
  ASSERT_TRUE(first);
  EXPECT_EQ(watched.look(), first);
  EXPECT_EQ(watched.look(), first);
  EXPECT_EQ(watched.hashes(), 1u);
  // New content of the same size: the times moved, so it is read again.
  std::ofstream(path, std::ios::trunc) << "BBBB";
  age(1800);
  const auto second = watched.look();
  EXPECT_NE(second, first);
  EXPECT_EQ(watched.hashes(), 2u);
  // A stamp from the last seconds is not trusted: another write could hide in the same tick.
  std::ofstream(path, std::ios::trunc) << "CCCC";
  watched.look();
  watched.look();
  EXPECT_EQ(watched.hashes(), 4u);
  std::filesystem::remove(path);
  EXPECT_FALSE(watched.look());
}

TEST(TaskLoop, FileWatchRunsOnEveryChangeOfContent) {
  gax_testing::TempDir tmp;
  const auto path = tmp.write("watched", "A");
  Harness h;
  Task t = task_of(TaskTrigger::file_watch, "");
  t.watch_path = path.string();
  // What the file holds at each poll: unchanged, B, B again (identical bytes), A, B (serviced), gone.
  std::vector<std::optional<std::string>> script = {"A", "B", "B", "A", "B", std::nullopt};
  std::size_t poll = 0;
  h.on_sleep = [&] {
    if (poll >= script.size()) return;
    const auto& next = script[poll++];
    if (next)
      std::ofstream(path, std::ios::trunc) << *next;
    else
      std::filesystem::remove(path);
  };
  auto runs = h.loop(t, 4);
  EXPECT_EQ(h.runner->runs, 3);  // B, A, gone: the return to B was serviced already
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].execution_id, "T:file:0000000000000000");
  EXPECT_EQ(h.sleeps, std::vector<std::chrono::nanoseconds>(6, seconds(2)));
  EXPECT_EQ(t.status, TaskStatus::completed);
}

TEST(TaskLoop, CancellingDuringAWaitEndsTheLoopAtOnce) {
  auto runner = std::make_shared<FakeRunner>();
  // The real clock, so cancellation has a real timer to cut short.
  Executor exec(runner, gax_base::system_clock(), test_processes());
  Task t = task_of(TaskTrigger::interval, "1h");
  gax_async::CancellationToken cancel;
  std::thread canceller([&] {
    EXPECT_TRUE(gax_testing::eventually([&] { return runner->runs.load() == 1; }));
    cancel.cancel();
  });
  auto r = gax_async::block_on(exec.run_loop(t, cancel, std::nullopt));
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(t.status, TaskStatus::scheduled);
}

}  // namespace
}  // namespace gax_sched
