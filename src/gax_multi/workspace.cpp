#include "gax_multi/workspace.hpp"

#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "gax_async/coro.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"
#include "gax_peers/git_hardening.hpp"
#include "gax_process/process.hpp"

namespace gax_multi {

namespace fs = std::filesystem;

namespace {

// Git's replies are short; a repository that makes git print without end
// must not fill our memory.
constexpr std::size_t kGitOutputLimit = std::size_t{1} << 20;

struct GitRun {
  bool started = false;
  std::string start_error;
  bool success = false;
  std::string out, err;
};

GitRun git_once(const std::vector<std::string>& args) {
  gax_process::Spec spec;
  spec.argv.push_back("git");
  gax_peers::harden_git_command(spec);
  for (const auto& a : args) spec.argv.push_back(a);
  spec.output_limit = kGitOutputLimit;
  GitRun r;
  // Blocks this (pool) thread on the child; the child is watched by the runtime.
  auto out = gax_async::block_on(gax_process::run(std::move(spec), std::chrono::milliseconds(0)));
  if (!out) {
    r.start_error = out.error();
    return r;
  }
  r.started = true;
  r.success = out->status.success();
  r.out = std::move(out->out);
  r.err = std::move(out->err);
  return r;
}

std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += gax_base::debug_quoted(args[i]);
  }
  return out + "]";
}

// The first path "{base}", "{base}-2", ... that does not exist yet.
fs::path free_path(const fs::path& base) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(base, ec))) return base;
  for (unsigned n = 2;; ++n) {
    fs::path p = base;
    p += "-" + std::to_string(n);
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

}  // namespace

std::string sanitize(const std::string& name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const char32_t c = gax_base::next_code_point(name, pos);
    if (pos == start) ++pos;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '-';
  }
  return out.empty() ? "agent" : out;
}

std::expected<void, std::string> run_git(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-C", repo.string()};
  full.insert(full.end(), args.begin(), args.end());
  for (int attempt = 0;; ++attempt) {
    auto r = git_once(full);
    if (!r.started) return std::unexpected("git " + debug_list(args) + ": " + r.start_error);
    if (r.success) return {};
    const std::string err = gax_base::utf8_lossy(r.err);
    const std::string low = gax_base::ascii_lower(err);
    const bool lock_failure = low.find("could not lock") != std::string::npos ||
                              low.find("is locked") != std::string::npos ||
                              (low.find(".lock") != std::string::npos && low.find("file exists") != std::string::npos);
    if (attempt < 2 && lock_failure) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25 * (attempt + 1)));
      continue;
    }
    return std::unexpected("git " + debug_list(args) + " failed: " + std::string(gax_base::trim_white_space(err)));
  }
}

std::optional<fs::path> git_repo_root(const fs::path& dir) {
  auto r = git_once({"-C", dir.string(), "rev-parse", "--show-toplevel"});
  if (!r.started || !r.success || !gax_base::is_valid_utf8(r.out)) return std::nullopt;
  auto trimmed = gax_base::trim_white_space(r.out);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

std::shared_ptr<std::mutex> repository_worktree_lock(const fs::path& repo) {
  fs::path key;
  std::error_code ec;
  auto r = git_once({"-C", repo.string(), "rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (r.started && r.success) {
    auto c = fs::canonical(fs::path(std::string(gax_base::trim_white_space(r.out))), ec);
    if (!ec) key = c;
  }
  if (key.empty()) {
    auto c = fs::canonical(repo, ec);
    key = ec ? repo : c;
  }
  // The table lives for the process. Its own lock is taken before every fork and let go in both
  // processes. The per-repository locks are not (a worktree change holds one across git): a forked
  // child starts a map of its own and leaves the parent's as it is, since one of its locks may be
  // held by a thread that is not in the child (and they serialise changes within one process only).
  struct Table {
    gax_base::ForkSafeMutex& lock = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
    std::map<fs::path, std::shared_ptr<std::mutex>>* locks = new std::map<fs::path, std::shared_ptr<std::mutex>>();
  };
  static Table* const table = [] {
    auto* t = new Table();
    gax_base::on_fork(
        gax_base::ForkLevel::state,
        {nullptr, nullptr,
         [](void* self) { static_cast<Table*>(self)->locks = new std::map<fs::path, std::shared_ptr<std::mutex>>(); },
         t});
    return t;
  }();
  std::lock_guard g(table->lock);
  auto& m = (*table->locks)[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

AgentWorkspace::AgentWorkspace(AgentWorkspace&& o) noexcept
    : path_(std::move(o.path_)),
      repo_root_(std::move(o.repo_root_)),
      git_worktree_(o.git_worktree_),
      cleanup_(std::exchange(o.cleanup_, false)) {}

AgentWorkspace::~AgentWorkspace() {
  if (!cleanup_) return;
  if (!gax_async::on_runtime_thread()) {
    release();
    return;
  }
  // Dropped on a runtime worker (a run cancelled before its agent's turn):
  // removing a worktree runs git, which must not block a worker, so the
  // removal moves to the blocking pool and finishes there on its own.
  auto moved = std::make_shared<AgentWorkspace>(std::move(*this));
  auto body = [](std::shared_ptr<AgentWorkspace> w) -> gax_async::Task<void> {
    auto job = [w](std::stop_token) { w->release(); };
    co_await gax_async::spawn_blocking(std::move(job));
  };
  gax_async::spawn(body(std::move(moved)));
}

std::expected<AgentWorkspace, std::string> AgentWorkspace::provision(const WorkspaceConfig& config,
                                                                     const std::string& agent_name) {
  const fs::path base = config.root / sanitize(agent_name);
  std::error_code ec;
  if (!config.git_worktree) {
    fs::create_directories(config.root, ec);
    if (ec) return std::unexpected("create workspace dir " + base.string() + ": " + ec.message());
    // create_directory reports whether it made the directory: a path that
    // appears between the look and the creation is not taken over.
    for (;;) {
      fs::path p = free_path(base);
      if (fs::create_directory(p, ec)) {
        AgentWorkspace w;
        w.path_ = std::move(p);
        w.cleanup_ = true;
        return w;
      }
      if (ec) return std::unexpected("create workspace dir " + p.string() + ": " + ec.message());
    }
  }
  const std::string revision = config.revision.value_or("HEAD");
  if (revision.empty() || revision.front() == '-') {
    return std::unexpected("invalid worktree revision " + gax_base::debug_quoted(revision));
  }
  const fs::path dir = config.repo.value_or(config.root);
  auto top = git_repo_root(dir);
  if (!top) return std::unexpected("git_worktree workspace requires " + dir.string() + " to be inside a git repo");
  fs::path repo_root = fs::canonical(*top, ec);
  if (ec) return std::unexpected("canonicalize git worktree repository " + top->string() + ": " + ec.message());
  fs::create_directories(config.root, ec);
  if (ec) return std::unexpected("create workspace base " + config.root.string() + ": " + ec.message());
  auto lock = repository_worktree_lock(repo_root);
  std::lock_guard held(*lock);
  // Whatever is at the path stays, a worktree left by an earlier run (or in
  // use by another process) included: this agent gets a free name beside it.
  // Pruning drops only git's records of worktrees whose folders are gone.
  (void)run_git(repo_root, {"worktree", "prune"});
  fs::path path = free_path(base);
  if (auto r = run_git(repo_root, {"worktree", "add", "--detach", path.string(), revision}); !r) {
    return std::unexpected(r.error());
  }
  AgentWorkspace w;
  w.path_ = std::move(path);
  w.repo_root_ = std::move(repo_root);
  w.git_worktree_ = true;
  w.cleanup_ = true;
  return w;
}

AgentSpec AgentWorkspace::inject(AgentSpec spec) const {
  spec.metadata.insert_or_assign("workspace", gax_json::Value(gax_base::utf8_lossy(path_.string())));
  return spec;
}

void AgentWorkspace::release() {
  if (!std::exchange(cleanup_, false)) return;
  std::error_code ec;
  if (!git_worktree_) {
    fs::remove_all(path_, ec);
    return;
  }
  if (!repo_root_) return;
  auto lock = repository_worktree_lock(*repo_root_);
  std::lock_guard held(*lock);
  (void)run_git(*repo_root_, {"worktree", "remove", "--force", path_.string()});
  fs::remove_all(path_, ec);
}

}  // namespace gax_multi
