// The task store: one owner-private JSON file per task, `{id}.json`, in a private directory
// (tasks/ under the product home by default). Files are replaced atomically (temporary file,
// sync, rename), no symbolic link is followed, and a file that cannot be read as a task is
// reported and left where it is.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/file_env.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_home/env.hpp"
#include "gax_sched/task.hpp"

namespace gax_sched {

struct StoreListing {
  std::vector<Task> tasks;            // oldest created_at first
  std::vector<std::string> problems;  // "{path}: {why}" per task file that could not be read
};

class TaskStore {
 public:
  // tasks/ under the product home; none when no home resolves (never a shared directory).
  static std::optional<std::filesystem::path> default_path(const gax_home::Env& env);
  // The default store, or the error text "no product home: set GAX_HOME or HOME".
  static std::expected<TaskStore, std::string> open_default(const gax_home::Env& env);

  explicit TaskStore(std::filesystem::path dir, std::shared_ptr<gax_base::FileEnv> env = gax_base::FileEnv::real());
  const std::filesystem::path& dir() const { return dir_; }

  // Writes the task's file, replacing an older version of the same task. A file of the same id
  // that holds another task (another creation time) or cannot be read is not overwritten.
  gax_base::OsResult<std::filesystem::path> save(const Task& task) const;
  // Saves a task that is new to the store: while its id is taken, it gets a fresh one.
  gax_base::OsResult<std::filesystem::path> save_new(Task& task) const;
  // The stored task of that id; none when there is no file.
  gax_base::OsResult<std::optional<Task>> load(std::string_view id) const;
  // Changes the stored task of that id under the store's lock file (".lock" in the store,
  // owner-private), so that writers of one task's history wait for one another instead of each
  // writing back its own copy. `change` gets the stored task (none when there is no file) and
  // says whether to write it back. The lock wait is bounded and ended by `wait.stop`. True when
  // the task was written.
  gax_base::OsResult<bool> update(std::string_view id, const std::function<bool(std::optional<Task>&)>& change,
                                  const gax_base::LockWait& wait = {}) const;
  gax_base::OsResult<StoreListing> try_list() const;
  // try_list's tasks; an unreadable store lists as empty (with a warning).
  std::vector<Task> list() const;
  // Removes the task's file; false when there was none or it could not be removed.
  bool remove(std::string_view id) const;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<gax_base::FileEnv> env_;
};

// Records on `stored` the executions a run added to its own copy of the task (`fresh`, oldest
// first) that `stored` does not hold yet (the same execution id and start): each one appended,
// counted in run_count, and the newest giving last_run_at and status. The history only grows (up
// to kMaxExecutions, oldest dropped); nothing of `stored` is replaced by an older copy. Returns
// how many were added.
std::size_t merge_history(Task& stored, const std::vector<TaskExecution>& fresh);

// A plain file name: not empty, not "." or "..", no '/' and no NUL.
bool is_storable_id(std::string_view id);

// Makes sure the store holds the hourly memory-consolidation task "gax-dream"; true only when
// this call created it. `now` is its creation time.
bool ensure_dream_task(const TaskStore& store, gax_base::Timestamp now);

}  // namespace gax_sched
