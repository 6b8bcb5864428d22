// Per-agent working directories: a plain directory or a detached git
// worktree, named after the agent, removed when the agent is done.
//
// Everything here is synchronous and blocks the calling thread while git
// runs: the patterns call it on the blocking pool, never on a runtime worker.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gax_multi/types.hpp"

namespace gax_multi {

struct WorkspaceConfig {
  std::filesystem::path root;
  std::optional<std::filesystem::path> repo;
  std::optional<std::string> revision;  // default "HEAD"
  bool git_worktree = false;
};

class AgentWorkspace {
 public:
  AgentWorkspace(const AgentWorkspace&) = delete;
  AgentWorkspace& operator=(const AgentWorkspace&) = delete;
  AgentWorkspace(AgentWorkspace&& o) noexcept;
  AgentWorkspace& operator=(AgentWorkspace&&) = delete;
  // Removes the workspace (see release()).
  ~AgentWorkspace();

  // A fresh workspace for `agent_name` under the configuration's root. An
  // existing path (a leftover worktree included) is never taken over or
  // removed: the workspace gets the first free name "{name}-2", "{name}-3", ...
  static std::expected<AgentWorkspace, std::string> provision(const WorkspaceConfig& config,
                                                              const std::string& agent_name);
  // The agent definition with metadata "workspace" set to the path (replacing any value).
  AgentSpec inject(AgentSpec spec) const;
  // Removes what provision created: the directory, or the worktree (under
  // the repository's lock). Errors are ignored. Idempotent.
  void release();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<std::filesystem::path>& repo_root() const { return repo_root_; }
  bool git_worktree() const { return git_worktree_; }

 private:
  AgentWorkspace() = default;
  std::filesystem::path path_;
  std::optional<std::filesystem::path> repo_root_;
  bool git_worktree_ = false;
  bool cleanup_ = false;
};

// The directory name of an agent: ASCII letters, digits, '-' and '_' kept,
// every other character '-'; "agent" for an empty name.
std::string sanitize(const std::string& agent_name);
// The top-level directory of the repository holding `dir`, or none.
std::optional<std::filesystem::path> git_repo_root(const std::filesystem::path& dir);
// The process-wide lock of a repository (keyed by its common git directory).
std::shared_ptr<std::mutex> repository_worktree_lock(const std::filesystem::path& repo);
// Runs hardened git in `repo`; retried twice (25 ms, 50 ms) on lock-file
// failures. The error: "git {args}: {error}" when git cannot start, else
// "git {args} failed: {stderr}".
std::expected<void, std::string> run_git(const std::filesystem::path& repo, const std::vector<std::string>& args);

}  // namespace gax_multi
