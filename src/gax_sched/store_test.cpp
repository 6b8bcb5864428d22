#include "gax_sched/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "gax_base/private_file.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_sched {
namespace {

namespace fs = std::filesystem;
// When the tasks of these tests were made (any fixed instant).
const gax_base::Timestamp kMade = *gax_base::parse_rfc3339("2025-02-03T04:05:06Z");

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

Task at(const char* name, const char* created) {
  Task t = Task::make(name, "p", kMade);
  t.created_at = *gax_base::parse_rfc3339(created);
  return t;
}

TEST(TaskStore, SaveCreatesAPrivateDirectoryAndListsOldestFirst) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "home/tasks");
  auto none = store.try_list();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->tasks.empty());
  EXPECT_FALSE(fs::exists(tmp / "home"));  // listing creates nothing

  Task late = at("late", "2025-02-01T00:00:00Z"), early = at("early", "2025-01-01T00:00:00Z");
  late.id = "aaaa";
  early.id = "zzzz";
  auto p = store.save(late);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(store.save(early));
  EXPECT_EQ(mode_of(tmp / "home/tasks"), 0700u);
  EXPECT_EQ(mode_of(*p), 0600u);
  EXPECT_EQ(gax_testing::read_file(*p), to_json_pretty(late));
  auto l = store.try_list();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->tasks.size(), 2u);
  EXPECT_EQ(l->tasks[0].name, "early");
  EXPECT_EQ(l->tasks[1].name, "late");

  // Saving the same task again replaces it.
  late.run_count = 7;
  ASSERT_TRUE(store.save(late));
  EXPECT_EQ((*store.load("aaaa"))->run_count, 7u);
}

TEST(TaskStore, BadFilesAreReportedAndLeftInPlace) {
  gax_testing::TempDir tmp;
  const fs::path dir = tmp / "tasks";
  TaskStore store(dir);
  Task a = at("a", "2025-01-01T00:00:00Z");
  a.id = "a";
  ASSERT_TRUE(store.save(a));
  Task b = a;
  b.id = "b";
  b.name = "b";
  b.created_at = *gax_base::parse_rfc3339("2025-01-02T00:00:00Z");
  auto write_private = [&](const char* name, const std::string& text) {
    const fs::path p = dir / name;
    FILE* f = std::fopen(p.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ::chmod(p.c_str(), 0600);
  };
  write_private("b.JSON", to_json_pretty(b));
  write_private("c.json", "not json");
  write_private("d.txt", "x");
  write_private(".json", "x");
  fs::create_directory(dir / "e.json");
  auto l = store.try_list();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->tasks.size(), 1u);
  EXPECT_EQ(l->tasks[0].id, "a");
  ASSERT_EQ(l->problems.size(), 1u);
  EXPECT_NE(l->problems[0].find("c.json: expected ident"), std::string::npos) << l->problems[0];
  EXPECT_TRUE(fs::exists(dir / "c.json"));
  // A file under another task's id is never overwritten.
  Task c = Task::make("c", "p", kMade);
  c.id = "c";
  auto saved = store.save(c);
  ASSERT_FALSE(saved);
  EXPECT_EQ(gax_testing::read_file(dir / "c.json"), "not json");
}

TEST(TaskStore, IdsAreCheckedForCollisionsAndForBeingPlainNames) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  Task first = Task::make("first", "p", kMade);
  first.id = "same";
  ASSERT_TRUE(store.save(first));
  Task second = Task::make("second", "p", kMade);
  second.id = "same";
  second.created_at = first.created_at + std::chrono::seconds(1);
  auto clash = store.save(second);
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().message().find("already used by another task"), std::string::npos);
  ASSERT_TRUE(store.save_new(second));
  EXPECT_NE(second.id, "same");
  EXPECT_EQ((*store.load("same"))->name, "first");

  Task bad = Task::make("x", "p", kMade);
  bad.id = "../x";
  EXPECT_FALSE(store.save(bad));
  EXPECT_FALSE(fs::exists(tmp / "x.json"));
  EXPECT_FALSE(store.remove("../x"));
  EXPECT_FALSE(store.remove("missing"));
  EXPECT_TRUE(store.remove("same"));
  EXPECT_FALSE(fs::exists(tmp / "tasks/same.json"));
}

TEST(TaskStore, NeverFollowsALinkOrFallsBackToASharedDirectory) {
  gax_testing::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  TaskStore linked(tmp / "link");
  EXPECT_FALSE(linked.save(Task::make("x", "p", kMade)));
  EXPECT_TRUE(fs::is_empty(tmp / "real"));

  gax_home::MapEnv env;
  EXPECT_FALSE(TaskStore::default_path(env));
  EXPECT_FALSE(TaskStore::open_default(env));
  env.set("GAX_HOME", tmp.str("gh"));
  EXPECT_EQ(*TaskStore::default_path(env), tmp / "gh/tasks");
}

TEST(TaskStore, AStoreThatCannotBeUsedFailsWithItsOwnReason) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  ASSERT_TRUE(store.save(Task::make("kept", "p", kMade)));
  ::chmod((tmp / "tasks").c_str(), 0777);  // shared with every user: not ours to trust
  Task fresh = Task::make("new", "p", kMade);
  auto saved = store.save_new(fresh);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().find("no free task id"), std::string::npos) << saved.error().message();
  EXPECT_TRUE(saved.error().message().starts_with((tmp / "tasks").string() + ": ")) << saved.error().message();
  EXPECT_FALSE(store.try_list());
}

TaskExecution ran(const char* id, const char* started, TaskStatus status = TaskStatus::completed) {
  TaskExecution e;
  e.execution_id = id;
  e.started_at = *gax_base::parse_rfc3339(started);
  e.status = status;
  return e;
}

TEST(TaskHistory, MergingOnlyAddsWhatTheStoredTaskLacks) {
  Task stored = at("t", "2025-01-01T00:00:00Z");
  for (int i = 0; i < 20; ++i) {
    const std::string when = "2025-01-02T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
    EXPECT_EQ(merge_history(stored, {ran(("e" + std::to_string(i)).c_str(), when.c_str())}), 1u);
  }
  EXPECT_EQ(stored.run_count, 20u);
  // A stale copy that ran once more: its one new execution joins the twenty.
  EXPECT_EQ(merge_history(stored, {ran("late", "2025-01-03T00:00:00Z", TaskStatus::failed)}), 1u);
  EXPECT_EQ(stored.executions.size(), 21u);
  EXPECT_EQ(stored.run_count, 21u);
  EXPECT_EQ(stored.status, TaskStatus::failed);
  EXPECT_EQ(stored.last_run_at, *gax_base::parse_rfc3339("2025-01-03T00:00:00Z"));
  // Recorded twice (a retry of the same write): nothing changes.
  EXPECT_EQ(merge_history(stored, {ran("late", "2025-01-03T00:00:00Z", TaskStatus::failed)}), 0u);
  EXPECT_EQ(stored.run_count, 21u);
  // A run that started before the newest stored one leaves last_run_at and status alone.
  EXPECT_EQ(merge_history(stored, {ran("early", "2025-01-02T12:00:00Z")}), 1u);
  EXPECT_EQ(stored.status, TaskStatus::failed);
  EXPECT_EQ(stored.executions.back().execution_id, "early");
  // The history keeps its most recent entries.
  std::vector<TaskExecution> many;
  for (int i = 0; i < 150; ++i) many.push_back(ran(("m" + std::to_string(i)).c_str(), "2025-02-01T00:00:00Z"));
  merge_history(stored, many);
  EXPECT_EQ(stored.executions.size(), kMaxExecutions);
  EXPECT_EQ(stored.executions.back().execution_id, "m149");
}

// Processes that each record their runs of one stored task: every execution is kept.
TEST(TaskHistory, ConcurrentRecordersUnderTheStoresLockLoseNothing) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  Task task = at("shared", "2025-01-01T00:00:00Z");
  ASSERT_TRUE(store.save(task));
  constexpr int kWriters = 4, kEach = 10;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto ok = store.update(task.id, [&](std::optional<Task>& stored) {
          return stored && merge_history(*stored, {ran(id.c_str(), "2025-01-02T00:00:00Z")}) > 0;
        });
        if (!ok || !*ok) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto stored = store.load(task.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->executions.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ((*stored)->run_count, static_cast<std::uint32_t>(kWriters * kEach));
  EXPECT_EQ(mode_of(tmp / "tasks/.lock"), 0600u);
  // The lock file is not a task.
  EXPECT_TRUE(store.try_list()->problems.empty());
}

// A file system on which another writer renames a new version of `victim` over its name while the
// next `renames` reads of it are between their open and their check of the name: each such read
// fails as the real one does then.
class RenamedWhileReadEnv : public gax_base::FileEnv {
 public:
  RenamedWhileReadEnv(fs::path victim, std::vector<std::string> versions)
      : victim_(std::move(victim)), versions_(std::move(versions)) {}
  gax_base::OsResult<std::optional<std::string>> read_private_file(const fs::path& path) override {
    if (path != victim_ || next_ == versions_.size()) return FileEnv::read_private_file(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(gax_base::OsError::last());
    gax_base::File opened(fd);
    if (auto ok = write_atomically(path, versions_[next_++]); !ok) return std::unexpected(ok.error());
    if (auto ok = gax_base::check_private_path(path, opened); !ok) return std::unexpected(ok.error());
    ADD_FAILURE() << "the name still stands for the file opened before the rename";
    return FileEnv::read_private_file(path);
  }

 private:
  fs::path victim_;
  std::vector<std::string> versions_;
  std::size_t next_ = 0;
};

// A read racing a writer's replacement gives the version now stored, never an error: a caller that
// took the error for "not stored here" would drop the run it was about to record.
TEST(TaskStore, AReadThatAWriterRenamesUnderReadsTheNewVersion) {
  gax_testing::TempDir tmp;
  Task task = at("raced", "2025-01-01T00:00:00Z");
  ASSERT_TRUE(TaskStore(tmp / "tasks").save(task));
  std::vector<std::string> versions;
  Task newer = task;
  for (const char* id : {"first", "second", "third"}) {
    merge_history(newer, {ran(id, "2025-01-02T00:00:00Z")});
    versions.push_back(to_json_pretty(newer));
  }
  const fs::path file = tmp / "tasks" / (task.id + ".json");

  auto env = std::make_shared<RenamedWhileReadEnv>(file, std::vector<std::string>{versions[0]});
  auto loaded = TaskStore(tmp / "tasks", env).load(task.id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  ASSERT_EQ((*loaded)->executions.size(), 1u);
  EXPECT_EQ((*loaded)->executions[0].execution_id, "first");

  // Several renames in a row, during a listing this time.
  env = std::make_shared<RenamedWhileReadEnv>(file, std::vector<std::string>{versions[1], versions[2]});
  auto listed = TaskStore(tmp / "tasks", env).try_list();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->problems.empty()) << listed->problems.front();
  ASSERT_EQ(listed->tasks.size(), 1u);
  EXPECT_EQ(listed->tasks[0].run_count, 3u);

  // A file that is refused for what it is, not for a rename, is still reported.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_FALSE(TaskStore(tmp / "tasks").load(task.id));
}

// Real processes: one records runs of a task while another reads it over and over, as a runner
// does before its run to learn whether the task is stored. Every read finds the task.
TEST(TaskHistory, ReadsDuringRecordingAlwaysFindTheTask) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  Task task = at("busy", "2025-01-01T00:00:00Z");
  ASSERT_TRUE(store.save(task));
  constexpr int kRecords = 250;
  const pid_t writer = ::fork();
  if (writer == 0) {
    int failures = 0;
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = "r" + std::to_string(i);
      auto ok = store.update(task.id, [&](std::optional<Task>& stored) {
        return stored && merge_history(*stored, {ran(id.c_str(), "2025-01-02T00:00:00Z")}) > 0;
      });
      if (!ok || !*ok) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  int reads = 0, status = 0;
  std::vector<std::string> failed;
  // Reads go on until the writer is done; each one races the writer's renames.
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    auto loaded = store.load(task.id);
    ++reads;
    if (!loaded)
      failed.push_back(loaded.error().message());
    else if (!*loaded)
      failed.push_back("no task file");
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << reads << " reads failed, first: " << failed.front();
  auto stored = store.load(task.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->run_count, static_cast<std::uint32_t>(kRecords));
}

TEST(TaskHistory, UpdatesAreRefusedForBadIdsAndWaitBoundedForTheLock) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  Task task = at("t", "2025-01-01T00:00:00Z");
  ASSERT_TRUE(store.save(task));
  auto never = [](std::optional<Task>&) { return true; };
  EXPECT_FALSE(store.update("../x", never));
  // Nothing stored under that id: nothing is written.
  auto none = store.update("missing", never);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(tmp / "tasks/missing.json"));
  auto holder = gax_base::open_private_append(tmp / "tasks/.lock");
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder->fd(), LOCK_EX), 0);
  auto timed_out = store.update(task.id, never, gax_base::LockWait{std::chrono::milliseconds(100), {}});
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().message().find("timed out after 100 ms"), std::string::npos);
  auto stopped = store.update(task.id, never, gax_base::LockWait{std::chrono::seconds(30), [] { return true; }});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(gax_base::is_lock_wait_interrupted(stopped.error()));
}

TEST(TaskStore, DreamTaskIsCreatedOnce) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  EXPECT_TRUE(ensure_dream_task(store, kMade));
  EXPECT_FALSE(ensure_dream_task(store, kMade));
  auto l = store.list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].name, "gax-dream");
  EXPECT_EQ(l[0].created_at, kMade);
  EXPECT_EQ(l[0].prompt, "memory.consolidate");
  EXPECT_EQ(l[0].trigger, TaskTrigger::interval);
  EXPECT_EQ(l[0].schedule, "1h");
  // A disabled dream task still counts.
  l[0].enabled = false;
  ASSERT_TRUE(store.save(l[0]));
  EXPECT_FALSE(ensure_dream_task(store, kMade));
}

TEST(TaskStore, AKilledSaveLeavesTheOldOrTheNewTask) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  Task t = Task::make("t", "p", kMade);
  t.id = "kill";
  t.prompt.assign(1 << 20, 'x');  // a large file, so the kill often lands mid-write
  ASSERT_TRUE(store.save(t));
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Task u = t;
      for (std::uint32_t i = 0;; ++i) {
        u.run_count = i;
        (void)store.save(u);
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + 1500 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto loaded = store.load("kill");
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->prompt.size(), std::size_t{1} << 20);
  }
}

}  // namespace
}  // namespace gax_sched
