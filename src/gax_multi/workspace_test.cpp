// Agent workspaces against real git repositories in temporary folders.
#include "gax_multi/workspace.hpp"

#include <gtest/gtest.h>

#include "gax_multi/test_support.hpp"
#include "gax_testing/manual_clock.hpp"

// Swarms are written with aggregate initializers naming only the fields a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <fstream>

#include "gax_async/runtime.hpp"
#include "gax_multi/internal/scripted_runner.hpp"
#include "gax_multi/patterns.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_multi {
namespace {

using testing::test_infra;

namespace fs = std::filesystem;

// Runs a shell command (git set-up of the fixture); fails the test on error.
void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A repository with one commit.
fs::path make_repo(const gax_testing::TempDir& tmp) {
  auto repo = tmp.mkdir("repo");
  sh("git -C " + q(repo) + " init -q && git -C " + q(repo) +
     " -c user.email=t@t -c user.name=t commit -q --allow-empty -m init");
  return repo;
}

TEST(Workspace, SanitizeNames) {
  struct Case {
    const char* name;
    const char* dir;
  } cases[] = {{"", "agent"}, {"Research Bot/1.0", "Research-Bot-1-0"}, {"\xc3\xa9", "-"}, {"a_b-C9", "a_b-C9"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.name), c.dir) << c.name;
}

TEST(Workspace, PlainDirectoryIsFreshAndOnlyItIsRemoved) {
  gax_testing::TempDir tmp;
  WorkspaceConfig cfg{tmp / "ws", std::nullopt, std::nullopt, false};
  // Something already at the agent's path is never taken over or removed.
  auto existing = tmp.write("ws/bot/keep.txt", "mine");
  {
    auto w = AgentWorkspace::provision(cfg, "bot");
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->path(), tmp / "ws" / "bot-2");
    EXPECT_TRUE(fs::is_directory(w->path()));
    auto spec = w->inject(AgentSpec::make("bot", "p"));
    EXPECT_EQ(gax_json::to_string(spec.metadata.at("workspace")), "\"" + (tmp / "ws" / "bot-2").string() + "\"");
  }
  EXPECT_FALSE(fs::exists(tmp / "ws" / "bot-2"));
  EXPECT_TRUE(fs::exists(existing));
}

TEST(Workspace, GitWorktreeIsAddedDetachedAndRemoved) {
  gax_testing::TempDir tmp;
  auto repo = make_repo(tmp);
  WorkspaceConfig cfg{tmp / "trees", repo, std::nullopt, true};
  fs::path path;
  {
    auto w = AgentWorkspace::provision(cfg, "agent one");
    ASSERT_TRUE(w) << w.error();
    path = w->path();
    EXPECT_EQ(path, tmp / "trees" / "agent-one");
    EXPECT_TRUE(fs::exists(path / ".git"));
    EXPECT_EQ(w->repo_root(), fs::canonical(repo));
    // Two workspaces of one repository share one lock.
    EXPECT_EQ(repository_worktree_lock(repo), repository_worktree_lock(path));
  }
  EXPECT_FALSE(fs::exists(path));
  sh("test -z \"$(git -C " + q(repo) + " worktree list --porcelain | grep -F " + q(path) + ")\"");
}

TEST(Workspace, GitModeLeavesForeignFilesAtThePath) {
  gax_testing::TempDir tmp;
  auto repo = make_repo(tmp);
  auto foreign = tmp.write("trees/bot/notes.txt", "not a worktree");
  WorkspaceConfig cfg{tmp / "trees", repo, std::nullopt, true};
  auto w = AgentWorkspace::provision(cfg, "bot");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->path(), tmp / "trees" / "bot-2");
  w->release();
  EXPECT_TRUE(fs::exists(foreign));
  // A worktree left at a path (an earlier run's, or another process's) is not
  // removed either.
  sh("git -C " + q(repo) + " worktree add -q --detach " + q(tmp / "trees" / "left") + " HEAD");
  std::ofstream(tmp / "trees" / "left" / "work.txt") << "uncommitted";
  auto again = AgentWorkspace::provision(cfg, "left");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->path(), tmp / "trees" / "left-2");
  again->release();
  EXPECT_TRUE(fs::exists(tmp / "trees" / "left" / "work.txt"));
  EXPECT_FALSE(fs::exists(tmp / "trees" / "left-2"));
}

TEST(Workspace, GitModeRefusals) {
  gax_testing::TempDir tmp;
  auto repo = make_repo(tmp);
  auto bad = AgentWorkspace::provision(WorkspaceConfig{tmp / "t", repo, "--upload-pack=x", true}, "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid worktree revision \"--upload-pack=x\"");
  auto empty = AgentWorkspace::provision(WorkspaceConfig{tmp / "t", repo, "", true}, "a");
  EXPECT_EQ(empty.error(), "invalid worktree revision \"\"");
  auto outside = tmp.mkdir("plain");
  auto none = AgentWorkspace::provision(WorkspaceConfig{outside, std::nullopt, std::nullopt, true}, "a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "git_worktree workspace requires " + outside.string() + " to be inside a git repo");
  auto rev = AgentWorkspace::provision(WorkspaceConfig{tmp / "t", repo, "no-such-rev", true}, "a");
  ASSERT_FALSE(rev);
  EXPECT_TRUE(rev.error().starts_with("git [\"worktree\", \"add\", \"--detach\", ")) << rev.error();
}

TEST(Workspace, RunGitRetriesOnlyLockFailures) {
  gax_testing::TempDir tmp;
  auto repo = make_repo(tmp);
  // A held index lock makes `git add` fail with "File exists" on
  // index.lock: tried three times, then the third stderr is reported.
  std::ofstream(repo / "f.txt") << "x";
  std::ofstream(repo / ".git" / "index.lock") << "";
  const auto start = std::chrono::steady_clock::now();
  auto r = run_git(repo, {"add", "f.txt"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git [\"add\", \"f.txt\"] failed: ")) << r.error();
  EXPECT_NE(r.error().find("index.lock"), std::string::npos) << r.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(75));  // 25 + 50 ms of pauses
  auto other = run_git(repo, {"no-such-command"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("git [\"no-such-command\"] failed: ")) << other.error();
}

TEST(Workspace, DroppedOnARuntimeWorkerIsRemovedOffTheWorker) {
  gax_testing::TempDir tmp;
  auto repo = make_repo(tmp);
  auto w = AgentWorkspace::provision(WorkspaceConfig{tmp / "trees", repo, std::nullopt, true}, "x");
  ASSERT_TRUE(w) << w.error();
  const fs::path path = w->path();
  auto held = std::make_shared<std::optional<AgentWorkspace>>(std::move(*w));
  auto drop = [](std::shared_ptr<std::optional<AgentWorkspace>> h) -> gax_async::Task<bool> {
    const bool on_worker = gax_async::on_runtime_thread();
    h->reset();  // would run git on this worker if the drop did not hand it off
    co_return on_worker;
  };
  EXPECT_TRUE(gax_async::block_on(drop(std::move(held))));
  EXPECT_TRUE(gax_testing::eventually([&] { return !fs::exists(path); }, std::chrono::seconds(30)));
}

TEST(Workspace, ParallelSwarmGivesEachAgentItsOwnWorktree) {
  gax_testing::TempDir tmp;
  auto repo = make_repo(tmp);
  std::mutex m;
  std::vector<std::pair<std::string, bool>> seen;  // workspace path, existed while the agent ran
  auto runner =
      std::make_shared<testing::ScriptedRunner>([&](const AgentSpec& s, const std::string&, int) -> AgentResult {
        const std::string path(s.metadata.at("workspace").get_string());
        std::lock_guard g(m);
        seen.emplace_back(path, fs::exists(fs::path(path) / ".git"));
        return testing::reply(s.name, "ok");
      });
  Swarm swarm{{AgentSpec::make("a", ""), AgentSpec::make("b", ""), AgentSpec::make("c", "")}};
  swarm.workspace = WorkspaceConfig{tmp / "trees", repo, std::nullopt, true};
  auto infra = test_infra().with_budget(BudgetLimits{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2});
  auto r = gax_async::block_on(swarm.run("T", runner, infra));
  ASSERT_TRUE(r);
  ASSERT_EQ(seen.size(), 2u);  // c was refused by the budget
  for (const auto& [path, existed] : seen) {
    EXPECT_TRUE(existed) << path;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_FALSE(fs::exists(tmp / "trees" / "c"));  // the refused agent's worktree is gone too
  EXPECT_TRUE(r->outputs[2].error->starts_with("coordination budget agent cap reached"));
}

}  // namespace
}  // namespace gax_multi
