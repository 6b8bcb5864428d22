#include "gax_sched/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>

#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"

namespace gax_sched {

using gax_base::OsError;
namespace fs = std::filesystem;

bool is_storable_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == id.npos && id.find('\0') == id.npos;
}

std::optional<fs::path> TaskStore::default_path(const gax_home::Env& env) {
  auto root = gax_home::root(env);
  if (!root) return std::nullopt;
  return *root / "tasks";
}

std::expected<TaskStore, std::string> TaskStore::open_default(const gax_home::Env& env) {
  auto p = default_path(env);
  if (!p) return std::unexpected(std::string("no product home: set GAX_HOME or HOME to an absolute path"));
  return TaskStore(*p);
}

TaskStore::TaskStore(fs::path dir, std::shared_ptr<gax_base::FileEnv> env)
    : dir_(std::move(dir)), env_(std::move(env)) {}

namespace {

OsError bad_id(std::string_view id) {
  return OsError::invalid_input("task id \"" + std::string(id) + "\" cannot name a file of the task store");
}

// The file a name of the store stands for: device, inode and change time; none when nothing is
// there. The change time tells a new file from an old one whose inode number it was given again
// (a replaced version is freed once its last reader closes it, and the next temporary may get it).
std::optional<std::tuple<dev_t, ino_t, std::int64_t, long>> store_entry_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::tuple{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec};
}

// A task file's text. Writers replace task files by renaming a new version over the name, without
// waiting for readers: a rename that lands between the read's open and its check that the name
// still stands for the opened file fails that read, although nothing is wrong with the store. So
// a read that fails because the file it opened was replaced, or while the name came to stand for
// another file, is made again, on the new version. (The identity alone can miss a replacement: a
// freed inode number comes back within the file system's coarse change-time tick.) Each retry
// means another writer got a version in meanwhile; the bound only keeps a storm of writers from
// holding a reader forever.
gax_base::OsResult<std::optional<std::string>> read_task_text(gax_base::FileEnv& env, const fs::path& path) {
  constexpr int kTries = 64;
  for (int attempt = 1;; ++attempt) {
    const auto before = store_entry_identity(path);
    auto text = env.read_private_file(path);
    if (text || attempt == kTries) return text;
    if (!gax_base::is_replaced_while_open(text.error()) && store_entry_identity(path) == before) return text;
  }
}

}  // namespace

gax_base::OsResult<std::optional<Task>> TaskStore::load(std::string_view id) const {
  if (!is_storable_id(id)) return std::unexpected(bad_id(id));
  const fs::path path = dir_ / (std::string(id) + ".json");
  auto text = read_task_text(*env_, path);
  if (!text) return std::unexpected(text.error().with_prefix(path.string() + ": "));
  if (!*text) return std::optional<Task>{};
  auto task = task_from_json(**text);
  if (!task) return std::unexpected(OsError::invalid_input(path.string() + ": " + task.error().message()));
  return std::optional<Task>(std::move(*task));
}

gax_base::OsResult<fs::path> TaskStore::save(const Task& task) const {
  if (!is_storable_id(task.id)) return std::unexpected(bad_id(task.id));
  auto existing = load(task.id);
  if (!existing) {
    return std::unexpected(OsError::invalid_input("task id " + task.id + " is taken by a file that cannot be read (" +
                                                  existing.error().message() + "); it is left as it is"));
  }
  if (*existing && (*existing)->created_at != task.created_at) {
    return std::unexpected(OsError::invalid_input("task id " + task.id + " is already used by another task (\"" +
                                                  (*existing)->name + "\")"));
  }
  const fs::path path = dir_ / (task.id + ".json");
  if (auto ok = env_->write_atomically(path, to_json_pretty(task)); !ok) return std::unexpected(ok.error());
  return path;
}

gax_base::OsResult<fs::path> TaskStore::save_new(Task& task) const {
  // A store directory that cannot be used fails here with its own reason: every id would
  // otherwise look taken.
  if (auto dir = gax_base::unix_walk_directory(dir_, false, true); !dir && !dir.error().is_not_found()) {
    return std::unexpected(dir.error().with_prefix(dir_.string() + ": "));
  }
  std::optional<OsError> last;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto existing = env_->read_private_file(dir_ / (task.id + ".json"));
    if (existing && !*existing) return save(task);
    if (!existing) last = existing.error();
    task.id = new_task_id();
  }
  return std::unexpected(
      OsError::other("no free task id after 16 tries" + (last ? " (last: " + last->message() + ")" : std::string())));
}

gax_base::OsResult<bool> TaskStore::update(std::string_view id, const std::function<bool(std::optional<Task>&)>& change,
                                           const gax_base::LockWait& wait) const {
  if (!is_storable_id(id)) return std::unexpected(bad_id(id));
  const fs::path lock_path = dir_ / ".lock";
  // Held until `lock` is closed on return.
  auto lock = env_->open_private_append(lock_path);
  if (!lock) return std::unexpected(lock.error().with_prefix(lock_path.string() + ": "));
  if (auto ok = gax_base::lock_file(lock->fd(), LOCK_EX, wait, lock_path.string()); !ok)
    return std::unexpected(ok.error());
  auto stored = load(id);
  if (!stored) return std::unexpected(stored.error());
  if (!change(*stored) || !*stored) return false;
  const fs::path path = dir_ / (std::string(id) + ".json");
  if (auto ok = env_->write_atomically(path, to_json_pretty(**stored)); !ok) return std::unexpected(ok.error());
  return true;
}

std::size_t merge_history(Task& stored, const std::vector<TaskExecution>& fresh) {
  std::size_t added = 0;
  for (const auto& e : fresh) {
    const bool held = std::any_of(stored.executions.begin(), stored.executions.end(), [&](const TaskExecution& x) {
      return x.execution_id == e.execution_id && x.started_at == e.started_at;
    });
    if (held) continue;
    stored.executions.push_back(e);
    stored.run_count += 1;
    ++added;
    if (!stored.last_run_at || *stored.last_run_at <= e.started_at) {
      stored.last_run_at = e.started_at;
      stored.status = e.status;
    }
  }
  if (stored.executions.size() > kMaxExecutions) {
    stored.executions.erase(
        stored.executions.begin(),
        stored.executions.begin() + static_cast<std::ptrdiff_t>(stored.executions.size() - kMaxExecutions));
  }
  return added;
}

gax_base::OsResult<StoreListing> TaskStore::try_list() const {
  StoreListing out;
  auto dir = gax_base::unix_walk_directory(dir_, false, true);
  if (!dir) {
    if (dir.error().is_not_found()) return out;
    return std::unexpected(dir.error());
  }
  const int fd = ::dup(dir->fd());
  if (fd < 0) return std::unexpected(OsError::last());
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::unexpected(OsError::last());
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= 5 || !name.ends_with(".json") || name.starts_with(".")) continue;
    struct stat st {};
    if (::fstatat(dir->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // not a task file at all
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path path = dir_ / name;
    auto text = read_task_text(*env_, path);
    if (!text || !*text) {
      out.problems.push_back(path.string() + ": " +
                             (text ? std::string("vanished while listing") : text.error().message()));
      continue;
    }
    auto task = task_from_json(**text);
    if (!task) {
      out.problems.push_back(path.string() + ": " + task.error().message());
      continue;
    }
    out.tasks.push_back(std::move(*task));
  }
  std::stable_sort(out.tasks.begin(), out.tasks.end(),
                   [](const Task& a, const Task& b) { return a.created_at < b.created_at; });
  auto log = gax_base::logger(gax_base::log_target::sched_store);
  for (const auto& p : out.problems) log->warn("task file skipped, left in place: {}", gax_base::excerpt(p));
  return out;
}

std::vector<Task> TaskStore::list() const {
  auto l = try_list();
  if (!l) {
    gax_base::logger(gax_base::log_target::sched_store)
        ->warn("task store {} cannot be read: {}", dir_.string(), l.error().message());
    return {};
  }
  return std::move(l->tasks);
}

bool TaskStore::remove(std::string_view id) const {
  if (!is_storable_id(id)) return false;
  auto dir = gax_base::unix_walk_directory(dir_, false, true);
  if (!dir) return false;
  const std::string name = std::string(id) + ".json";
  if (::unlinkat(dir->fd(), name.c_str(), 0) != 0) return false;
  (void)dir->sync();
  return true;
}

bool ensure_dream_task(const TaskStore& store, gax_base::Timestamp now) {
  auto listing = store.try_list();
  if (listing) {
    for (const auto& t : listing->tasks)
      if (t.name == "gax-dream") return false;
  }
  Task dream = Task::make("gax-dream", "memory.consolidate", now);
  dream.with_trigger(TaskTrigger::interval, "1h");
  auto log = gax_base::logger(gax_base::log_target::sched_dream);
  auto saved = store.save_new(dream);
  if (!saved) {
    log->warn("failed to create dream task: {}", saved.error().message());
    return false;
  }
  log->info("created dream task (1h interval) path={}", saved->string());
  return true;
}

}  // namespace gax_sched
