#include "gax_sched/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "gax_testing/temp_dir.hpp"

namespace gax_sched {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

Task at(const char* name, const char* created) {
  Task t = Task::make(name, "p");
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
  Task c = Task::make("c", "p");
  c.id = "c";
  auto saved = store.save(c);
  ASSERT_FALSE(saved);
  EXPECT_EQ(gax_testing::read_file(dir / "c.json"), "not json");
}

TEST(TaskStore, IdsAreCheckedForCollisionsAndForBeingPlainNames) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  Task first = Task::make("first", "p");
  first.id = "same";
  ASSERT_TRUE(store.save(first));
  Task second = Task::make("second", "p");
  second.id = "same";
  second.created_at = first.created_at + std::chrono::seconds(1);
  auto clash = store.save(second);
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().message().find("already used by another task"), std::string::npos);
  ASSERT_TRUE(store.save_new(second));
  EXPECT_NE(second.id, "same");
  EXPECT_EQ((*store.load("same"))->name, "first");

  Task bad = Task::make("x", "p");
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
  EXPECT_FALSE(linked.save(Task::make("x", "p")));
  EXPECT_TRUE(fs::is_empty(tmp / "real"));

  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  unsetenv("GAX_HOME");
  unsetenv("HOME");
  unsetenv("USERPROFILE");
  EXPECT_FALSE(TaskStore::default_path());
  EXPECT_FALSE(TaskStore::open_default());
  setenv("GAX_HOME", tmp.str("gh").c_str(), 1);
  EXPECT_EQ(*TaskStore::default_path(), tmp / "gh/tasks");
  unsetenv("GAX_HOME");
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(TaskStore, DreamTaskIsCreatedOnce) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  EXPECT_TRUE(ensure_dream_task(store));
  EXPECT_FALSE(ensure_dream_task(store));
  auto l = store.list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].name, "gax-dream");
  EXPECT_EQ(l[0].prompt, "memory.consolidate");
  EXPECT_EQ(l[0].trigger, TaskTrigger::interval);
  EXPECT_EQ(l[0].schedule, "1h");
  // A disabled dream task still counts.
  l[0].enabled = false;
  ASSERT_TRUE(store.save(l[0]));
  EXPECT_FALSE(ensure_dream_task(store));
}

TEST(TaskStore, AKilledSaveLeavesTheOldOrTheNewTask) {
  gax_testing::TempDir tmp;
  TaskStore store(tmp / "tasks");
  Task t = Task::make("t", "p");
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
